// The SLAM descriptor tracker made through the factory's hook, on small hand-made maps and
// frames: start, the lifecycle slots, key-frame hand-over, the pose stages, the tracking
// decisions, the external-pose bridge, the target offset, pose smoothing and the results.

#include <gtest/gtest.h>

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/estimators/pose_layout.h"
#include "engine/frame/status_text.h"
#include "engine/initialization/initializer_factory.h"
#include "engine/map/map_guards.h"
#include "engine/slam/slam_descriptor_tracker.h"
#include "engine/slam/slam_hooks.h"
#include "engine/slam/slam_test_support.h"
#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar {
namespace {

using slam_test::FeatureFrame;
using slam_test::HandMap;
using slam_test::LaneBlocker;
using TooN::makeVector;

CameraModel_<float> camera(int width = 640, int height = 480) {
  return patch_tracker_test::pinholeCamera(width, height, 500.0f);
}

// The instant initialiser of a start-map command, running (an application pose is optional).
std::shared_ptr<Initializer> createInitializerForTest(int datasetId,
                                                      const std::shared_ptr<MapCollection>& collection) {
  std::shared_ptr<Initializer> initializer = createInitializer(2, datasetId, "", true, collection);
  if (initializer != nullptr) initializer->restart();
  return initializer;
}

struct TrackerSpec {
  int32_t kind = kSlamTrackerAfterInitialization;
  int32_t mode = 2;
  bool extended = true;
  bool synchronous = true;
  int32_t number = 7;
  bool highResolution = false;
  bool lowPower = false;
};

// A factory with the real hook, as the engine service installs it.
class TrackerFixture : public ::testing::Test {
 protected:
  TrackerFixture() : factory(settings, mapManager, feed) { installSlamTrackerHook(factory); }

  std::shared_ptr<SlamDescriptorTracker> make(Map* map, const TrackerSpec& spec = {}) {
    SlamTrackerRequest request;
    request.kind = spec.kind;
    request.datasetId = 3;
    request.map = map;
    request.synchronous = spec.synchronous;
    request.extended = spec.extended;
    request.lowPower = spec.lowPower;
    request.mode = spec.mode;
    request.number = spec.number;
    request.highResolution = spec.highResolution;
    return std::dynamic_pointer_cast<SlamDescriptorTracker>(factory.slamTrackerHook(request));
  }

  // A plane start (status 1) from a frame with no features.
  static InitResult planeStart(const TooN::SE3<float>& pose = TooN::SE3<float>()) {
    InitResult init;
    init.mode = kInitInstant;
    init.pose = pose;
    init.firstKeyFrame.setCameraModel(camera());
    init.firstKeyFrame->levels.resize(1);
    init.firstKeyFrame->levels[0].im = Layer<unsigned char>(640, 480);
    return init;
  }

  ServiceSettings settings{true};
  std::shared_ptr<MapManager> mapManager;
  std::shared_ptr<ReconstructionFeed> feed;
  TrackerFactory factory;
};

// Points on the plane z = 4 seen by a camera at the origin; one tracking point per point with
// its exact projection as the found pixel.
struct PointScene {
  HandMap hand;
  FeatureFrame frame;
  std::vector<std::shared_ptr<SDTrackingPoint>> points;

  explicit PointScene(int count, int level = 0, const TooN::SE3<float>& truth = TooN::SE3<float>()) {
    const CameraModel_<float> cam = camera();
    for (int i = 0; i < count; ++i) {
      const float x = -1.2f + 2.4f * static_cast<float>(i % 8) / 7.0f;
      const float y = -0.9f + 1.8f * static_cast<float>(i / 8 % 8) / 7.0f;
      const float z = 4.0f + 0.3f * static_cast<float>(i / 64);
      const MapPoint point = hand.addPoint(makeVector(x, y, z));
      auto tracked = std::make_shared<SDTrackingPoint>(point);
      tracked->worldPos = point.worldPos();
      tracked->sceneLevel = level;
      EXPECT_TRUE(tracked->project(truth, cam));
      tracked->pixFound = tracked->pixProjected;
      tracked->found = true;
      points.push_back(tracked);
    }
  }

  // Points whose world position lies behind the camera: outliers that do not steer the fit.
  void addBehind(int count) {
    for (int i = 0; i < count; ++i) {
      const MapPoint point = hand.addPoint(makeVector(0.1f * i, 0.0f, -3.0f));
      auto tracked = std::make_shared<SDTrackingPoint>(point);
      tracked->worldPos = point.worldPos();
      tracked->pixFound = makeVector(320.0f, 240.0f);
      tracked->found = true;
      points.push_back(tracked);
    }
  }
};

using TrackerFixtureConcurrency = TrackerFixture;

// stop drops this owner's queued tasks from every lane without waiting for a running one.
TEST_F(TrackerFixtureConcurrency, StopDropsQueuedTasksAndLeavesTheRunningOne) {
  HandMap map;
  auto tracker = make(&map.map, {kSlamTrackerAfterInitialization, 2, true, false, 31});
  tracker->start(camera(), planeStart());
  ThreadPool& pool = slam_test::enginePool();
  auto ownTask = [](const PoolTaskData& task) { return task.ownerId == 31; };
  {
    LaneBlocker running(0, 31);  // a task of this owner running on lane 1
    tracker->mapper.updateSlidingWindow(TooN::SE3<float>());
    ASSERT_TRUE(pool.anyQueuedTask(Trevalon::kLane, ownTask));
    tracker->stop();
    EXPECT_FALSE(pool.anyQueuedTask(Trevalon::kLane, ownTask));
    EXPECT_TRUE(pool.anyUnfinishedCurrentTask(Trevalon::kLane, ownTask));
    EXPECT_FALSE(tracker->isTracking());
  }
}

// Key-frame hand-over after a frame: which tasks postProcess queues.
TEST_F(TrackerFixtureConcurrency, ObjectTargetWithoutExtensionOnlyMovesTheWindow) {
  HandMap map;
  map.addKeyFrame(0.0f);
  auto tracker = make(&map.map, {kSlamDescriptorTracker, 11, false, false, 41});
  InitResult init = planeStart();
  init.mode = kInitRecognition3d;
  tracker->start(camera(), init);
  tracker->started = false;
  ThreadPool& pool = slam_test::enginePool();
  auto named = [](const char* name) {
    return [name](const PoolTaskData& task) { return task.ownerId == 41 && task.name == name; };
  };
  LaneBlocker blocker;
  for (int frame = 0; frame < 8; ++frame) {
    tracker->postProcess(Layer<unsigned char>());
    EXPECT_TRUE(pool.anyQueuedTask(Trevalon::kLane, named(Trevalon::kUpdateSlidingWindowName)));
    EXPECT_FALSE(pool.anyQueuedTask(Trevalon::kLane, named(Trevalon::kAddKeyFrameName)));
    pool.removeQueuedTasks(Trevalon::kLane, named(Trevalon::kUpdateSlidingWindowName));
  }
}

TEST_F(TrackerFixtureConcurrency, ExtendedObjectTargetDecidesEverySixthFrameWhileTheMapperIsReady) {
  HandMap map;
  map.addKeyFrame(0.0f);
  auto tracker = make(&map.map, {kSlamDescriptorTracker, 11, true, false, 42});
  InitResult init = planeStart();
  init.mode = kInitRecognition3d;
  tracker->start(camera(), init);
  tracker->started = false;
  ThreadPool& pool = slam_test::enginePool();
  LaneBlocker blocker;
  for (int frame = 1; frame <= 6; ++frame) {
    tracker->postProcess(Layer<unsigned char>());
    EXPECT_EQ(tracker->framesSinceKeyFrame, frame == 6 ? 0 : frame) << frame;
  }
  // A key-frame task of any owner waiting: the decision waits too.
  auto foreign = slam_test::queueForeignTask(Trevalon::kAddKeyFramePriority, -5);
  for (int frame = 1; frame <= 8; ++frame) tracker->postProcess(Layer<unsigned char>());
  EXPECT_EQ(tracker->framesSinceKeyFrame, 8);
  pool.removeQueuedTasks(Trevalon::kLane, [](const PoolTaskData& task) {
    return task.ownerId == -5 || task.ownerId == 42;
  });
}

// The manager releases a replaced tracker through its disposal task on the pool while the
// tracker's mapper may still be working on lane 1; the destructor waits for that work.
TEST(SlamTrackerConcurrencyTest, ManagerDisposesATrackerWhileItsMapperWorks) {
  using namespace tracker_manager_test;
  ManagerFixture fixture;
  fixture.settings.synchronous = false;
  installSlamTrackerHook(fixture.manager.factory);
  constexpr int kDataset = 13;
  auto collection = std::make_shared<MapCollection>();
  collection->addMap();
  fixture.fakeMapManager->collections[kDataset] = collection;
  fixture.activate(kDataset, collection);
  fixture.manager.targetModes[kDataset] = 2;
  fixture.manager.initializer = createInitializerForTest(kDataset, collection);
  ASSERT_NE(fixture.manager.initializer, nullptr);
  uint32_t seed = 21;
  fixture.makeFrame = [&seed] {
    KeyFrame frame = keyFrameWith(tracking_test::randomImage(320, 240, seed++));
    frame.setCameraModel(patch_tracker_test::pinholeCamera(320, 240, 300.0f));
    return frame;
  };
  fixture.update();
  ASSERT_EQ(fixture.manager.trackersOfTarget(kDataset).size(), 1u);
  std::weak_ptr<TrackerBase> made = fixture.manager.trackersOfTarget(kDataset)[0];
  for (int frame = 0; frame < 3; ++frame) {
    fixture.update();
    fixture.manager.postProcess(Layer<unsigned char>());
  }
  // A new start of the dataset replaces the tracker; the old one goes to the disposal task.
  fixture.manager.initializer = createInitializerForTest(kDataset, collection);
  fixture.update();
  ASSERT_EQ(fixture.manager.trackersOfTarget(kDataset).size(), 1u);
  EXPECT_NE(fixture.manager.trackersOfTarget(kDataset)[0], made.lock());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!made.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(made.expired());
}

}  // namespace
}  // namespace velmar
