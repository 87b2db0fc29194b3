// The object-target writer from files as a user hands them over: the box's mesh and its
// key-frame map make an object target the loader reads back as one; damaged, absurd or
// mismatched inputs are refused with their cause and no file is written.

#include "engine/objecttracking/object_target_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/map/map.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/resource_loader.h"
#include "engine/service/map_tracking_test_support.h"

namespace velmar {
namespace {

using map_tracking_test::BoxTargetMap;

class ObjectTargetWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BoxTargetMap& box = BoxTargetMap::instance();
    ASSERT_TRUE(box.error.empty()) << box.error;
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("object_target_writer_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    std::string error;
    ASSERT_TRUE(ObjectTargetWriter::writeMesh(path("box.mesh"), *box.box.mesh, error)) << error;
    ASSERT_TRUE(box.saveKeyFrameMap(path("box_map.zto")));
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string path(const std::string& name) const { return (folder_ / name).string(); }
  std::string bytesOf(const std::string& name) const {
    std::ifstream file(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  void writeBytes(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  void writeMesh(const std::string& name, const Mesh& mesh) const {
    std::string error;
    ASSERT_TRUE(ObjectTargetWriter::writeMesh(path(name), mesh, error)) << error;
  }

  std::filesystem::path folder_;
};

// The written file is an object target: it loads only with hybrid support, and holds the key
// frames and points of the map under the given name with the edge model built from the mesh.
// The box's map as the test built it (stored in the box's own frame, turned into the
// engine's unified frame when it loads) and as the engine saves it again after a load (stored
// in that frame) both take the mesh in the frame of their file.
TEST_F(ObjectTargetWriterTest, TheBoxsMeshAndMapMakeAnObjectTarget) {
  {
    std::shared_ptr<DatasetBase> loaded;
    ASSERT_TRUE(DovrelIrResourceLoader::loadBlocking(path("box_map.zto"), loaded, 0));
    ASSERT_TRUE(DovrelIrResourceLoader::saveDataset(loaded, path("resaved_map.zto")));
    Mesh turned = *BoxTargetMap::instance().box.mesh;
    turned.transform(Map::unifiedCoordinateTransform());
    writeMesh("turned.mesh", turned);
  }
  struct Case {
    const char* mesh;
    const char* map;
  };
  for (const Case& c : {Case{"box.mesh", "box_map.zto"}, Case{"turned.mesh", "resaved_map.zto"}}) {
    SCOPED_TRACE(c.map);
    ObjectTargetWriter writer;
    writer.name = "carton";
    ObjectTargetWriter::Summary summary;
    std::string error;
    ASSERT_TRUE(writer.write(path(c.mesh), path(c.map), path("carton.zto"), error, &summary))
        << error;
    EXPECT_EQ(summary.edgeSamples, 260u);
    EXPECT_EQ(summary.viewpoints, 200u);
    EXPECT_EQ(summary.keyFrames, 8u);
    EXPECT_GT(summary.mapPoints, 100u);
    EXPECT_DOUBLE_EQ(summary.shareOnMesh, 1.0);  // every point of this map lies on the box

    std::shared_ptr<DatasetBase> dataset;
    EXPECT_FALSE(DovrelIrResourceLoader::loadBlocking(path("carton.zto"), dataset, 0));
    ASSERT_TRUE(DovrelIrResourceLoader::loadBlocking(path("carton.zto"), dataset, 1));
    const auto collection = std::dynamic_pointer_cast<MapCollection>(dataset);
    ASSERT_NE(collection, nullptr);
    EXPECT_EQ(collection->targetNames(), std::vector<std::string>{"carton"});
    Map& map = collection->currentMap();
    const MapReader reader(map);
    EXPECT_EQ(reader.keyFrames().size(), 8u);
    EXPECT_EQ(reader.mapPoints().size(), summary.mapPoints);
    const std::shared_ptr<EdgeModel> model = map.edgeModel();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->lineCount(), 260u);
    ASSERT_NE(model->edgeVisibilityLut, nullptr);
    EXPECT_EQ(model->edgeVisibilityLut->entries.size(), 200u);
    ASSERT_NE(model->mesh, nullptr);
    EXPECT_EQ(model->mesh->faces.size(), 12u);
    EXPECT_EQ(model->mesh->textures.size(), 2u);
    // Read back, mesh and map points still share one frame.
    std::vector<TooN::Vector<3, float>> points;
    for (const MapPoint& point : reader.mapPoints()) points.push_back(point.worldPos());
    EXPECT_DOUBLE_EQ(EdgeModelBuilder::shareNearSurface(*model->mesh, points, 0.01), 1.0);
    std::filesystem::remove(path("carton.zto"));
  }
}

// Every bad input fails with a message naming its cause, and no output file appears.
TEST_F(ObjectTargetWriterTest, RefusesBadInputWithItsCause) {
  const Mesh& box = *BoxTargetMap::instance().box.mesh;
  struct Case {
    const char* name;
    std::string mesh = "box.mesh";
    std::string map = "box_map.zto";
    std::function<void()> prepare = [] {};
    const char* message = "";
    std::string output = "out.zto";
  };
  const std::vector<Case> cases = {
      {.name = "no mesh file", .mesh = "missing.mesh", .message = "cannot read the mesh file"},
      {.name = "mesh cut short",
       .mesh = "cut.mesh",
       .prepare =
           [&] {
             writeBytes("cut.mesh", bytesOf("box.mesh").substr(0, bytesOf("box.mesh").size() / 2));
           },
       .message = "is damaged"},
      {.name = "mesh of noise",
       .mesh = "noise.mesh",
       .prepare = [&] { writeBytes("noise.mesh", std::string(4000, '\x5a')); },
       .message = "is damaged"},
      {.name = "a map given as the mesh", .mesh = "box_map.zto", .message = "is damaged"},
      {.name = "mesh naming a vertex it lacks",
       .mesh = "index.mesh",
       .prepare =
           [&] {
             Mesh spoilt = box;
             spoilt.faces[4].vertexIndices[2] = 1000;
             writeMesh("index.mesh", spoilt);
           },
       .message = "is damaged"},
      {.name = "mesh of too many triangles",
       .mesh = "huge.mesh",
       .prepare =
           [&] {
             Mesh spoilt = box;
             spoilt.subMeshes.clear();
             spoilt.faces.resize(70000, box.faces.front());
             writeMesh("huge.mesh", spoilt);
           },
       .message = "more than 65536 triangles"},
      {.name = "mesh without faces",
       .mesh = "empty.mesh",
       .prepare =
           [&] {
             Mesh spoilt;
             spoilt.vertices = box.vertices;
             writeMesh("empty.mesh", spoilt);
           },
       .message = "the mesh has no faces"},
      {.name = "no map file", .map = "missing.zto", .message = "cannot read the map file"},
      {.name = "map of noise",
       .map = "noise.zto",
       .prepare = [&] { writeBytes("noise.zto", std::string(4000, '\x17')); },
       .message = "cannot read the map file"},
      {.name = "a mesh given as the map", .map = "box.mesh", .message = "cannot read the map file"},
      {.name = "map without key frames",
       .map = "edges_only.zto",
       .prepare =
           [&] {
             auto collection = std::make_shared<MapCollection>();
             Map& map = collection->mapAt(static_cast<std::size_t>(collection->addMap()));
             auto model = std::make_shared<EdgeModel>();
             std::string error;
             ASSERT_TRUE(EdgeModelBuilder::build(box, {}, *model, error)) << error;
             map.setEdgeModel(model);
             ASSERT_TRUE(DovrelIrResourceLoader::saveDataset(collection, path("edges_only.zto")));
           },
       .message = "holds no key frames"},
      {.name = "mesh twice the size of the map's object",
       .mesh = "large.mesh",
       .prepare =
           [&] {
             Mesh spoilt = box;
             spoilt.scale(2.0);
             writeMesh("large.mesh", spoilt);
           },
       .message = "the mesh does not fit the map: 0 % of the map points"},
      {.name = "mesh beside the map's object",
       .mesh = "moved.mesh",
       .prepare =
           [&] {
             Mesh spoilt = box;
             spoilt.transform(
                 TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.5f, 0.0f, 0.0f)));
             writeMesh("moved.mesh", spoilt);
           },
       .message = "the mesh does not fit the map"},
      {.name = "output in a missing folder",
       .message = "cannot write",
       .output = "missing/out.zto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    std::string error;
    EXPECT_FALSE(ObjectTargetWriter().write(path(c.mesh), path(c.map), path(c.output), error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(path(c.output)));
  }
}

}  // namespace
}  // namespace velmar
