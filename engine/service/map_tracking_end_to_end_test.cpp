// End to end for maps: a saved map goes through a file and the service's dataset commands, and
// frames rendered at known poses reach the service as the camera service delivers them. With
// no other tracker running, the recogniser relocalises the map and the service's own update
// turns that into a tracker.
#include <gtest/gtest.h>

#include <TooN/TooN.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/resource_loader.h"
#include "engine/service/dataset_commands.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "engine/service/engine_service_test_support.h"
#include "engine/tracking/slam_tracker_base.h"

namespace velmar {
namespace {

using engine_service_test::deliver;
using engine_service_test::RecordingCallback;
using rendered_scene_test::PreparedFrame;
using rendered_scene_test::Scene;
using rendered_scene_test::Vector3d;
using TooN::makeVector;

constexpr int kMapDataset = 9;
constexpr float kFocal = 500.0f;

CameraModel_<float> vgaCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {kFocal, kFocal, 320.0f, 240.0f}, 0);
  return camera;
}

// The key frames' path along the room's back wall, i in [0, 29].
Vector3d pathCentre(double i) {
  const double s = i / 29.0;
  return makeVector(-1.45 + 2.9 * s, -0.1 + 0.1 * std::sin(6.0 * s),
                    -0.6 + 0.15 * std::cos(5.0 * s));
}

TooN::SE3<float> lookingFrom(const Vector3d& centre) {
  return rendered_scene_test::lookAtPose(centre, makeVector(0.6 * centre[0], 0.3, 3.0), 0.0,
                                         makeVector(0.0, -1.0, 0.0));
}

TooN::Vector<3, float> centreOf(const TooN::SE3<float>& pose) {
  return -(pose.get_rotation().inverse() * pose.get_translation());
}

// The room, its map saved to a file and read back as the SDK's loader reads it, and the
// transform from the map's frame to the room's.
class SavedRoomMap {
 public:
  static SavedRoomMap& instance() {
    static SavedRoomMap* room = new SavedRoomMap;  // rendered once for the whole executable
    return *room;
  }

  std::string error;
  Scene scene;
  std::shared_ptr<MapCollection> loaded;
  TooN::SE3<float> truthFromMap;

  // A pose of the room's frame in the map's frame.
  TooN::SE3<float> inMap(const TooN::SE3<float>& pose) const {
    return pose * truthFromMap.inverse();
  }

 private:
  SavedRoomMap() {
    if (!rendered_scene_test::addRoom(scene, error)) return;
    std::vector<TooN::SE3<float>> poses;
    for (int i = 0; i < 30; ++i) poses.push_back(lookingFrom(pathCentre(i)));
    auto built = std::make_shared<MapCollection>();
    Map& map = built->mapAt(static_cast<std::size_t>(built->addMap()));
    std::vector<PreparedFrame> frames;
    rendered_scene_test::buildGroundTruthMap(scene, vgaCamera(), poses, map, frames);
    {
      MapWriter writer(map);
      writer.setName("room");
      writer.buildForest(writer.mapPoints(), Map::kForestTrees, -1);
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("map_tracking_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "room.zto").string();
    std::shared_ptr<DatasetBase> dataset;
    if (!DovrelIrResourceLoader::saveDataset(built, path) ||
        !DovrelIrResourceLoader::loadBlocking(path, dataset, 0)) {
      error = "the room's map did not round-trip through a file";
    }
    std::filesystem::remove_all(folder);
    loaded = std::dynamic_pointer_cast<MapCollection>(dataset);
    if (loaded == nullptr || loaded->isEmpty()) {
      error = "the room's file holds no map";
      return;
    }
    const MapReader reader(loaded->mapAt(0));
    truthFromMap = reader.keyFrames().front().camFromWorld().inverse() * poses.front();
  }
};

// Registers and activates `dataset` through the commands the SDK's modules send.
void registerDataset(DovrelIr3dService& service, int32_t id, std::shared_ptr<DatasetBase> dataset) {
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
TooN::SE3<float> walkPose(int i) { return lookingFrom(pathCentre(8.0 + 0.3 * i)); }

// Measured: the tracker starts on the first frame and stays within 3 mm and 0.1 degrees.
constexpr int kWalkFrames = 20;
constexpr int kStartFrames = 3;
constexpr double kCentreBound = 0.02;  // metres; the key frames are 10 cm apart
constexpr double kRotationBoundDegrees = 0.5;

TEST(MapTrackingEndToEnd, SavedMapIsRelocalisedAndTrackedByAnIdleService) {
  SavedRoomMap& room = SavedRoomMap::instance();
  ASSERT_TRUE(room.error.empty()) << room.error;
  engineRandomEngine().seed(5);
  DovrelIr3dService service(true);
  RecordingCallback callback;
  service.setUpdateCallback(&callback);
  registerDataset(service, kMapDataset, room.loaded);

  int firstTracked = -1;
  for (int i = 0; i < kWalkFrames; ++i) {
    SCOPED_TRACE(i);
    const TooN::SE3<float> truth = walkPose(i);
    const Layer<unsigned char> image = rendered_scene_test::render(room.scene, vgaCamera(), truth);
    deliver(service, image, 200 + i, camera_frame_test::kGrey, kFocal);
    service.update();
    const std::vector<std::shared_ptr<TrackerBase>> trackers =
        service.trackerManager().trackersOfTarget(kMapDataset);
    if (trackers.empty()) {
      EXPECT_EQ(firstTracked, -1) << "the tracker went after frame " << firstTracked;
      continue;
    }
    ASSERT_EQ(trackers.size(), 1u);
    ASSERT_EQ(trackers.front()->kind, kSlamDescriptorTracker);
    auto& tracker = static_cast<SlamTrackerBase&>(*trackers.front());
    if (firstTracked < 0) firstTracked = i;
    if (i == firstTracked) continue;  // started on this frame's recognition, tracks the next
    ASSERT_TRUE(tracker.isTracking());
    const TooN::SE3<float> estimate = tracker.currentPose();
    const TooN::SE3<float> expected = room.inMap(truth);
    const TooN::Vector<3, float> d = centreOf(estimate) - centreOf(expected);
    EXPECT_LT(std::sqrt(d * d), kCentreBound);
    EXPECT_LT(rendered_scene_test::rotationAngleDeg(estimate.get_rotation() *
                                                    expected.get_rotation().inverse()),
              kRotationBoundDegrees);
    EXPECT_EQ(callback.results.back().trackingResults.count(kMapDataset), 1u);
  }
  EXPECT_GE(firstTracked, 0) << "the map was never tracked";
  EXPECT_LT(firstTracked, kStartFrames);
  service.setUpdateCallback(nullptr);
}

}  // namespace
}  // namespace velmar
