// End to end for maps: a saved map goes through a file and the service's dataset commands, and
// frames rendered at known poses reach the service as the camera service delivers them. With
// no other tracker running, the recogniser relocalises the map and the service's own update
// turns that into a tracker.
#include <gtest/gtest.h>

#include <TooN/TooN.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/objecttracking/hybrid_tracker.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/resource_loader.h"
#include "engine/service/dataset_commands.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "engine/service/engine_service_test_support.h"
#include "engine/service/map_tracking_test_support.h"
#include "engine/tracking/slam_tracker_base.h"

namespace velmar {
namespace {

using engine_service_test::deliver;
using engine_service_test::RecordingCallback;
using namespace map_tracking_test;

// Measured: a tracker from frame 1 on, within 4.1 mm and 0.06 degrees of the truth.
constexpr int kWalkFrames = 20;
constexpr int kStartFrames = 3;
constexpr double kCentreBound = 0.02;  // metres; the key frames are 10 cm apart
constexpr double kRotationBoundDegrees = 0.5;

TEST(MapTrackingEndToEnd, SavedMapIsRelocalisedAndTrackedByAnIdleService) {
  SavedRoomMap& room = SavedRoomMap::instance();
  ASSERT_TRUE(room.error.empty()) << room.error;
  std::shared_ptr<MapCollection> loaded = room.load();
  ASSERT_NE(loaded, nullptr);
  engineRandomEngine().seed(5);
  DovrelIr3dService service(true);
  RecordingCallback callback;
  service.setUpdateCallback(&callback);
  registerDataset(service, kMapDataset, std::move(loaded));

  int firstTracked = -1;
  double worstCentre = 0.0;
  double worstDegrees = 0.0;
  for (int i = 0; i < kWalkFrames; ++i) {
    SCOPED_TRACE(i);
    const TooN::SE3<float> truth = walkPose(i);
    const Layer<unsigned char> image = rendered_scene_test::render(room.scene, vgaCamera(), truth, nullptr);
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
    const double degrees = rendered_scene_test::rotationAngleDeg(
        estimate.get_rotation() * expected.get_rotation().inverse());
    worstCentre = std::max(worstCentre, static_cast<double>(std::sqrt(d * d)));
    worstDegrees = std::max(worstDegrees, degrees);
    EXPECT_LT(std::sqrt(d * d), kCentreBound);
    EXPECT_LT(degrees, kRotationBoundDegrees);
    EXPECT_EQ(callback.results.back().trackingResults.count(kMapDataset), 1u);
  }
  EXPECT_GE(firstTracked, 0) << "the map was never tracked";
  EXPECT_LT(firstTracked, kStartFrames);
  std::printf("room map: tracked from frame %d, worst %.4f m and %.3f degrees\n", firstTracked,
              worstCentre, worstDegrees);
  service.setUpdateCallback(nullptr);
}

// The object target: saved and loaded with hybrid support, registered by the commands (its
// edge model gives it mode 16), recognised by the idle service and followed by the hybrid
// tracker. Registered before any frame, the recognition precedes the service's first update
// and the tracker starts with the camera of the delivery it was recognised on; with frames
// before the dataset, as a camera runs while an application's file loads, with the camera of
// the last update. Either way its first frame matches the map's feature points.
// Measured: a tracker from frame 0 on, within 0.0019 units and 0.13 degrees either way
// (0.0042 and 0.34 when the first started without a camera).
constexpr int kBoxFrames = 10;
constexpr double kBoxCentreBound = 0.03;  // the camera is 0.8 from the box centre
constexpr double kBoxRotationBoundDegrees = 2.0;

class SavedObjectTargetTest : public ::testing::TestWithParam<bool> {};

TEST_P(SavedObjectTargetTest, IsRecognisedAndTrackedByTheHybridTracker) {
  const bool framesFirst = GetParam();
  BoxTargetMap& target = BoxTargetMap::instance();
  ASSERT_TRUE(target.error.empty()) << target.error;
  std::shared_ptr<MapCollection> loaded = target.load();
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(loaded->mapAt(0).edgeModel(), nullptr);
  engineRandomEngine().seed(7);
  DovrelIr3dService service(true);
  RecordingCallback callback;
  service.setUpdateCallback(&callback);
  const CameraModel_<float> camera = boxCamera();
  if (framesFirst) {
    for (int i = 0; i < 2; ++i) {
      Layer<unsigned char> image;
      std::string error;
      ASSERT_TRUE(target.box.render(camera, ringPose(-23.0 + 1.5 * i), image, nullptr, error))
          << error;
      deliver(service, image, 290 + i, camera_frame_test::kGrey, camera.focalLength[0]);
      service.update();
      service.postProcessTrackers();
    }
  }
  registerDataset(service, kMapDataset, std::move(loaded));
  EXPECT_EQ(service.trackerManager().targetModes.at(kMapDataset), 16);

  int firstTracked = -1;
  int firstFrameMatches = 0;  // feature points matched on the tracker's first frame
  double worstCentre = 0.0;
  double worstDegrees = 0.0;
  for (int i = 0; i < kBoxFrames; ++i) {
    SCOPED_TRACE(i);
    const TooN::SE3<float> truth = ringPose(-20.0 + 1.5 * i);
    Layer<unsigned char> image;
    std::string error;
    ASSERT_TRUE(target.box.render(camera, truth, image, nullptr, error)) << error;
    deliver(service, image, 300 + i, camera_frame_test::kGrey, camera.focalLength[0]);
    service.update();
    service.postProcessTrackers();
    const std::vector<std::shared_ptr<TrackerBase>> trackers =
        service.trackerManager().trackersOfTarget(kMapDataset);
    if (trackers.empty()) {
      EXPECT_EQ(firstTracked, -1) << "the tracker went after frame " << firstTracked;
      continue;
    }
    ASSERT_EQ(trackers.size(), 1u);
    ASSERT_EQ(trackers.front()->kind, kHybridTracker);
    if (firstTracked < 0) firstTracked = i;
    if (i == firstTracked) continue;
    auto& tracker = static_cast<HybridTracker&>(*trackers.front());
    ASSERT_TRUE(tracker.isTracking());
    if (i == firstTracked + 1) {
      for (int count : tracker.matchCounters) firstFrameMatches += count;
    }
    const TooN::SE3<float> expected = target.inMap(truth);
    const TooN::Vector<3, float> d = centreOf(tracker.currentPose) - centreOf(expected);
    const double degrees = rendered_scene_test::rotationAngleDeg(
        tracker.currentPose.get_rotation() * expected.get_rotation().inverse());
    worstCentre = std::max(worstCentre, static_cast<double>(std::sqrt(d * d)));
    worstDegrees = std::max(worstDegrees, degrees);
    EXPECT_LT(std::sqrt(d * d), kBoxCentreBound);
    EXPECT_LT(degrees, kBoxRotationBoundDegrees);
  }
  EXPECT_GE(firstTracked, 0) << "the box was never tracked";
  EXPECT_LT(firstTracked, kStartFrames);
  // Either way the tracker starts with the frames' camera and matches the map's feature
  // points on its first frame.
  EXPECT_GT(firstFrameMatches, 0);
  std::printf("box%s: tracked from frame %d, worst %.4f and %.3f degrees\n",
              framesFirst ? " (frames first)" : "", firstTracked, worstCentre, worstDegrees);
  service.setUpdateCallback(nullptr);
}

INSTANTIATE_TEST_SUITE_P(MapTrackingEndToEnd, SavedObjectTargetTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FramesBeforeTheDataset" : "DatasetBeforeFrames";
                         });

// A destroyed dataset's map lives as long as a tracker that followed it: a stopped tracker's
// mapper task may still be running when the command returns.
TEST(MapTrackingEndToEnd, DestroyedDatasetKeepsItsMapUntilItsStoppedTrackerIsGone) {
  SavedRoomMap& room = SavedRoomMap::instance();
  ASSERT_TRUE(room.error.empty()) << room.error;
  std::shared_ptr<MapCollection> loaded = room.load();
  ASSERT_NE(loaded, nullptr);
  const std::weak_ptr<MapCollection> watched = loaded;
  DovrelIr3dService service(true);
  registerDataset(service, kMapDataset, std::move(loaded));
  std::shared_ptr<TrackerBase> tracker;
  for (int i = 0; i < kStartFrames && tracker == nullptr; ++i) {
    deliver(service, rendered_scene_test::render(room.scene, vgaCamera(), walkPose(i), nullptr), 400 + i,
            camera_frame_test::kGrey, kFocal);
    service.update();
    const auto trackers = service.trackerManager().trackersOfTarget(kMapDataset);
    if (!trackers.empty()) tracker = trackers.front();
  }
  ASSERT_NE(tracker, nullptr) << "the map was never tracked";

  bool destroyed = false;
  service.executeCommand(std::make_unique<DestroyDatasetCommand>(
      kMapDataset, [&destroyed](const ReturnStatus& status) { destroyed = status.success; },
      &service, service.mapManager().get()));
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(service.trackerManager().trackersOfTarget(kMapDataset).empty());
  EXPECT_EQ(service.mapManager()->dataset(kMapDataset), nullptr);
  EXPECT_FALSE(watched.expired()) << "the map went while its tracker lives";
  tracker.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace velmar
