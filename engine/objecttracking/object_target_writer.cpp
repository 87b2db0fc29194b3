/*
 * Joins a stored mesh and a stored map collection into one output file, in which the collection's
 * current map carries an edge model built from the mesh. The order matters: the mesh is read, the
 * collection loaded, the mesh brought into the map's frame, the model built and compared with the
 * map points, and only then attached and saved. A failure before the save fills error and returns
 * false with outputPath not yet touched. The mesh reader and writer share one binary object
 * format, so either can handle the other's files.
 */
#include "engine/objecttracking/object_target_writer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "engine/foundation/serialization/binary_stream.h"
#include "engine/map/map.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/resource_loader.h"

namespace velmar {

// Decodes into a local mesh from a copy of the file in memory, so the caller's mesh changes only
// on success.
bool ObjectTargetWriter::readMesh(const std::string& path, Mesh& mesh, std::string& error) {
  std::error_code code;
  const std::uintmax_t size = std::filesystem::file_size(path, code);
  if (code) {
    error = "cannot read the mesh file " + path + ": " + code.message();
    return false;
  }
  // Checked before the contents are loaded, so an oversized file costs no memory.
  if (size > kMaxMeshFileBytes) {
    error = "the mesh file " + path + " has " + std::to_string(size) + " bytes, more than " +
            std::to_string(kMaxMeshFileBytes);
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  // Inserting a buffer that yields no characters sets the fail bit, so an empty file also ends
  // here.
  if (!file || !(bytes << file.rdbuf())) {
    error = "cannot read the mesh file " + path;
    return false;
  }
  std::istringstream in(bytes.str());
  BinaryInputStream input(in);
  Mesh read;
  try {
    input.readObject(read);
  } catch (const std::exception& damage) {
    error = "the mesh file " + path + " is damaged: " + damage.what();
    return false;
  }
  // Damage can show as an exception or only as the stream's state, so both are checked.
  if (!input.isValid()) {
    error = "the mesh file " + path + " is damaged or not a mesh";
    return false;
  }
  mesh = std::move(read);
  return true;
}

bool ObjectTargetWriter::writeMesh(const std::string& path, const Mesh& mesh, std::string& error) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    error = "cannot write the mesh file " + path;
    return false;
  }
  BinaryOutputStream output(file);
  const WriteResult written = output.writeObject(mesh);
  // Closing flushes the buffered bytes; a failure there shows in the file's state, which is why
  // the test comes after it.
  file.close();
  if (!written || !file) {
    error = "cannot write the mesh file " + path + (written ? "" : ": " + written.message);
    return false;
  }
  return true;
}

bool ObjectTargetWriter::write(const std::string& meshPath, const std::string& mapPath,
                               const std::string& outputPath, std::string& error,
                               Summary* summary) const {
  Mesh mesh;
  if (!readMesh(meshPath, mesh, error)) return false;
  // The map as the engine's loader reads it (an earlier edge model in it is replaced).
  std::shared_ptr<DatasetBase> dataset;
  // This text stands when the load reports no message but gives no usable collection.
  std::string loadError = "it is not a map collection";
  {
    // The callbacks write to dataset and loadError by reference, so the handle must go out of
    // scope before either is read.
    DovrelIrResourceLoader::LoadHandle handle;
    DovrelIrResourceLoader::loadAsync(
        handle, mapPath,
        [&](std::shared_ptr<DatasetBase> loaded, bool) { dataset = std::move(loaded); },
        [&](int, const std::string& message) { loadError = message; }, 1);
  }  // joins the loader thread
  const auto collection = std::dynamic_pointer_cast<MapCollection>(dataset);
  if (collection == nullptr || collection->isEmpty()) {
    error = "cannot read the map file " + mapPath + ": " + loadError;
    return false;
  }
  // A map stored before the engine's unified frame is turned into it as it loads; the mesh,
  // given in the frame the file stores, turns with it.
  const auto index = static_cast<std::size_t>(collection->currentMapIndex());
  // An index past the end of infoList leaves the mesh as it was given.
  if (index < collection->infoList.size() && !collection->infoList[index].useUnifiedCoordSystem) {
    mesh.transform(Map::unifiedCoordinateTransform());
  }
  auto model = std::make_shared<EdgeModel>();
  if (!EdgeModelBuilder::build(mesh, edges, *model, error)) {
    error = "the mesh file " + meshPath + " makes no edge model: " + error;
    return false;
  }
  Map& map = collection->currentMap();
  {
    MapWriter writer(map);
    if (writer.keyFrames().empty()) {
      error = "the map file " + mapPath + " holds no key frames";
      return false;
    }
    if (writer.mapPoints().empty()) {
      error = "the map file " + mapPath + " holds no map points";
      return false;
    }
    std::vector<TooN::Vector<3, float>> points;
    points.reserve(writer.mapPoints().size());
    for (const MapPoint& point : writer.mapPoints()) points.push_back(point.worldPos());
    // The tolerance grows with the model: a fitTolerance of 0.01 and a radius of 200 would accept
    // points within 2 units.
    const double tolerance = fitTolerance * model->mesh->meshScale.bSphereRadius;
    const double share = EdgeModelBuilder::shareNearSurface(*model->mesh, points, tolerance);
    // The share is a fraction, and one equal to the minimum passes. With a minimum of 0.6, a share
    // of 0.45 is refused and reported as 45 % against 60 %.
    if (share < minShareOnMesh) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "the mesh does not fit the map: %.0f %% of the map points lie within %g of "
                    "its surface, at least %.0f %% must (give the mesh in the map's frame and "
                    "units)",
                    100.0 * share, tolerance, 100.0 * minShareOnMesh);
      error = text;
      return false;
    }

    // The map is changed only from here on, after every check has passed.
    map.setEdgeModel(model);
    if (!name.empty()) writer.setName(name);
    writer.buildForest(writer.mapPoints(), Map::kForestTrees, -1);
    // Filled before the save, so a caller may find it set even when write returns false.
    if (summary != nullptr) {
      *summary = {model->lineCount(), model->edgeVisibilityLut->entries.size(),
                  writer.keyFrames().size(), writer.mapPoints().size(), share};
    }
  }
  if (!DovrelIrResourceLoader::saveDataset(collection, outputPath)) {
    error = "cannot write " + outputPath;
    return false;
  }
  return true;
}

}  // namespace velmar
