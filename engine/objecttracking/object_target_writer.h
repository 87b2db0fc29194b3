#pragma once

#include <cstddef>
#include <string>

#include "engine/map/edge_model_builder.h"
#include "engine/map/mesh.h"

namespace velmar {

// Makes an object target (".zto") from the object's mesh and a key-frame map of it: the map
// as the engine saves it (a ".zto" whose current map holds key frames and map points), the
// mesh in its stored binary form (a Mesh written by a BinaryOutputStream, see writeMesh) in
// the frame and units the map file stores its key frames in. The edge model built from the
// mesh joins the map (replacing one it held), the map's descriptor forest is rebuilt over its
// points, and the engine's saver writes the file. Used by the collection-writer tool and by
// tests, on one thread.
class ObjectTargetWriter {
 public:
  // Limits of the mesh file, checked before it is read.
  static constexpr std::size_t kMaxMeshFileBytes = std::size_t{256} << 20;

  // What a written target holds, for the tool's summary.
  struct Summary {
    std::size_t edgeSamples = 0;
    std::size_t viewpoints = 0;
    std::size_t keyFrames = 0;
    std::size_t mapPoints = 0;
    double shareOnMesh = 0.0;  // of the measured map points, within fitTolerance of the mesh
  };

  // Reads a mesh file; false with a message when it cannot be opened, is larger than
  // kMaxMeshFileBytes, or is not a readable mesh (damaged stream, indices outside their
  // lists, counts over the mesh's limits).
  static bool readMesh(const std::string& path, Mesh& mesh, std::string& error);
  // Writes the mesh in the form readMesh reads; false with a message when it cannot.
  static bool writeMesh(const std::string& path, const Mesh& mesh, std::string& error);

  // Writes the object target to `outputPath`; false with a message naming the file and the
  // cause (unreadable or damaged mesh or map, a map without key frames or map points, a mesh
  // that makes no edge model, a mesh that does not fit the map, an unwritable output), with
  // the output untouched.
  bool write(const std::string& meshPath, const std::string& mapPath, const std::string& outputPath,
             std::string& error, Summary* summary = nullptr) const;

  // The target's name; empty keeps the map's own name (or, without one, the file's stem).
  std::string name;
  EdgeModelBuildOptions edges;
  // The mesh fits the map when at least minShareOnMesh of the map points lie within
  // fitTolerance (a share of the mesh's bounding-sphere radius) of its surface; a map of a
  // real scene also holds points of the background.
  double fitTolerance = 0.05;
  double minShareOnMesh = 0.3;
};

}  // namespace velmar
