#pragma once

// Maps through the engine service as the SDK drives it: a room and its map saved to a file and
// read back, the box object target with its edge model, frames rendered at known poses, and
// the dataset commands the SDK's modules send.

#include <gtest/gtest.h>

#include <TooN/TooN.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/map/object_model_test_support.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/resource_loader.h"
#include "engine/service/dataset_commands.h"
#include "engine/service/dovrel_ir3d_service.h"

namespace velmar::map_tracking_test {

using rendered_scene_test::PreparedFrame;
using rendered_scene_test::Scene;
using rendered_scene_test::Vector3d;
using TooN::makeVector;

constexpr int kMapDataset = 9;
constexpr float kFocal = 500.0f;

inline CameraModel_<float> vgaCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {kFocal, kFocal, 320.0f, 240.0f}, 0);
  return camera;
}

// The key frames' path along the room's back wall, i in [0, 29].
inline Vector3d pathCentre(double i) {
  const double s = i / 29.0;
  return makeVector(-1.45 + 2.9 * s, -0.1 + 0.1 * std::sin(6.0 * s),
                    -0.6 + 0.15 * std::cos(5.0 * s));
}

inline TooN::SE3<float> lookingFrom(const Vector3d& centre) {
  return rendered_scene_test::lookAtPose(centre, makeVector(0.6 * centre[0], 0.3, 3.0), 0.0,
                                         makeVector(0.0, -1.0, 0.0));
}

inline TooN::Vector<3, float> centreOf(const TooN::SE3<float>& pose) {
  return -(pose.get_rotation().inverse() * pose.get_translation());
}

// A map collection written to a file and read back as the SDK's loader reads it (with hybrid
// support when asked); null on failure.
inline std::shared_ptr<MapCollection> throughAFile(const std::shared_ptr<MapCollection>& built,
                                                   const std::string& name, int hybridSupported) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("map_tracking_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / (name + ".zto")).string();
  std::shared_ptr<DatasetBase> dataset;
  const bool ok = DovrelIrResourceLoader::saveDataset(built, path) &&
                  DovrelIrResourceLoader::loadBlocking(path, dataset, hybridSupported);
  std::filesystem::remove_all(folder);
  if (!ok) return nullptr;
  auto loaded = std::dynamic_pointer_cast<MapCollection>(dataset);
  return loaded != nullptr && !loaded->isEmpty() ? loaded : nullptr;
}

// The room and its map from 30 key frames along the back wall; `load` gives a fresh copy
// read from a file, and the transform from the map's frame to the room's.
class SavedRoomMap {
 public:
  static SavedRoomMap& instance() {
    static SavedRoomMap* room = new SavedRoomMap;  // rendered once for the whole executable
    return *room;
  }

  std::shared_ptr<MapCollection> load() {
    std::shared_ptr<MapCollection> loaded = throughAFile(built_, "room", 0);
    if (loaded == nullptr) {
      ADD_FAILURE() << "the room's map did not round-trip through a file";
      return nullptr;
    }
    const MapReader reader(loaded->mapAt(0));
    truthFromMap = reader.keyFrames().front().camFromWorld().inverse() * firstPose_;
    return loaded;
  }

  // A pose of the room's frame in the frame of the last loaded map.
  TooN::SE3<float> inMap(const TooN::SE3<float>& pose) const {
    return pose * truthFromMap.inverse();
  }

  std::string error;
  Scene scene;
  TooN::SE3<float> truthFromMap;

 private:
  SavedRoomMap() {
    if (!rendered_scene_test::addRoom(scene, error)) return;
    std::vector<TooN::SE3<float>> poses;
    for (int i = 0; i < 30; ++i) poses.push_back(lookingFrom(pathCentre(i)));
    firstPose_ = poses.front();
    built_ = std::make_shared<MapCollection>();
    Map& map = built_->mapAt(static_cast<std::size_t>(built_->addMap()));
    std::vector<PreparedFrame> frames;
    rendered_scene_test::buildGroundTruthMap(scene, vgaCamera(), poses, map, frames);
    MapWriter writer(map);
    writer.setName("room");
    writer.buildForest(writer.mapPoints(), Map::kForestTrees, -1);
  }

  std::shared_ptr<MapCollection> built_;
  TooN::SE3<float> firstPose_;
};

// Registers and activates `dataset` through the commands the SDK's modules send.
inline void registerDataset(DovrelIr3dService& service, int32_t id,
                            std::shared_ptr<DatasetBase> dataset) {
  bool added = false;
  bool activated = false;
  service.executeCommand(std::make_unique<SetDatasetCommand>(
      id, std::move(dataset), [&added](const ReturnStatus& status) { added = status.success; },
      &service, service.mapManager().get()));
  service.executeCommand(std::make_unique<ActivateDatasetCommand>(
      id, [&activated](const ReturnStatus& status) { activated = status.success; }, &service,
      service.mapManager().get()));
  EXPECT_TRUE(added);
  EXPECT_TRUE(activated);
}

// Frame i of a walk between key frames 8 and 14, 3 cm a frame.
inline TooN::SE3<float> walkPose(int i) { return lookingFrom(pathCentre(8.0 + 0.3 * i)); }

// The box of the object-model tests as an object target: its map from 8 key frames 45 degrees
// apart on a ring round it (every face feature a point), named "box", with its edge samples
// and their visibility table as the edge model.
inline CameraModel_<float> boxCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {554.0f, 554.0f, 320.0f, 240.0f}, 0);
  return camera;
}

// The camera on the ring at `azimuthDegrees`, 0.8 from the box centre, 30 degrees up.
inline TooN::SE3<float> ringPose(double azimuthDegrees) {
  const double azimuth = azimuthDegrees * std::numbers::pi / 180.0;
  const double elevation = 30.0 * std::numbers::pi / 180.0;
  const Vector3d centre =
      makeVector(0.8 * std::cos(elevation) * std::cos(azimuth),
                 0.8 * std::cos(elevation) * std::sin(azimuth), -0.8 * std::sin(elevation));
  return object_model_test::lookAtOrigin(centre);
}

class BoxTargetMap {
 public:
  static BoxTargetMap& instance() {
    static BoxTargetMap* box = new BoxTargetMap;  // built once for the whole executable
    return *box;
  }

  // A fresh copy read from a file with hybrid support; sets truthFromMap.
  std::shared_ptr<MapCollection> load() {
    std::shared_ptr<MapCollection> loaded = throughAFile(built_, "box", 1);
    if (loaded == nullptr) {
      ADD_FAILURE() << "the box's map did not round-trip through a file";
      return nullptr;
    }
    const MapReader reader(loaded->mapAt(0));
    truthFromMap = reader.keyFrames().front().camFromWorld().inverse() * firstPose_;
    return loaded;
  }
  TooN::SE3<float> inMap(const TooN::SE3<float>& pose) const {
    return pose * truthFromMap.inverse();
  }
  // Writes the object target to `path` as a user's file holds it (load() gives the frame it
  // is read back in); false when it cannot be written.
  bool save(const std::string& path) const {
    return DovrelIrResourceLoader::saveDataset(built_, path);
  }
  // Writes the key-frame map alone, without the edge model, as tracking saves a map of the
  // box (the object-target writer's input).
  bool saveKeyFrameMap(const std::string& path) const {
    Map& map = built_->mapAt(0);
    const std::shared_ptr<EdgeModel> model = map.edgeModel();
    map.setEdgeModel(nullptr);
    const bool saved = DovrelIrResourceLoader::saveDataset(built_, path);
    map.setEdgeModel(model);
    return saved;
  }

  std::string error;
  object_model_test::BoxObject box;
  TooN::SE3<float> truthFromMap;

 private:
  BoxTargetMap() {
    Scene faces;
    if (!object_model_test::makeBox(box, error)) return;
    if (!box.scene(ringPose(0.0), 1.0, faces, error)) return;
    faces.rectangles.resize(6);  // the box alone
    std::vector<TooN::SE3<float>> poses;
    for (int i = 0; i < 8; ++i) poses.push_back(ringPose(45.0 * i - 20.0));
    firstPose_ = poses.front();
    built_ = std::make_shared<MapCollection>();
    Map& map = built_->mapAt(static_cast<std::size_t>(built_->addMap()));
    std::vector<PreparedFrame> frames;
    rendered_scene_test::buildGroundTruthMap(faces, boxCamera(), poses, map, frames, 1);
    auto model = std::make_shared<EdgeModel>();
    for (const auto& sample : box.samples) {
      model->lineModel.push_back(std::make_shared<EdgeTrackingPoint>(*sample));
    }
    model->updateScale();
    model->edgeVisibilityLut = std::make_shared<EdgeVisibilityLut>(
        object_model_test::analyticTable(box, object_model_test::sphereViewpoints(100, 0.8)));
    map.setEdgeModel(model);
    map.setName("box");
    MapWriter writer(map);
    writer.buildForest(writer.mapPoints(), Map::kForestTrees, -1);
  }

  std::shared_ptr<MapCollection> built_;
  TooN::SE3<float> firstPose_;
};

}  // namespace velmar::map_tracking_test
