// The SLAM descriptor tracker made through the factory's hook, on small hand-made maps and
// frames: start, the lifecycle slots, key-frame hand-over, the pose stages, the tracking
// decisions, the external-pose bridge, the target offset, pose smoothing and the results.

#include <gtest/gtest.h>

#include "engine/slam/slam_descriptor_tracker_test_support.h"

namespace velmar {
namespace {

using namespace slam_descriptor_tracker_test;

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
