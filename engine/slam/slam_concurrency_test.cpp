// The window, the re-finding and the mapper's tasks used the way a tracker thread and the
// lane-1 worker use them together; run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "engine/map/map_guards.h"
#include "engine/slam/map_point_refinding.h"
#include "engine/slam/sliding_window.h"
#include "engine/slam/slam_test_support.h"
#include "engine/slam/trevalon.h"

namespace velmar {
namespace {

using slam_test::enginePool;
using slam_test::HandMap;

// Pool tasks carry this number, which lets drain and the checks below tell the mapper's tasks from
// others on the shared pool.
constexpr int kOwner = 4201;

// Spins until lane 1 holds no queued or running task of the owner. The queue is asked first: a
// task that starts between the two calls can still be caught as running, whereas the other order
// could miss it.
void drain(int owner) {
  auto owned = [owner](const PoolTaskData& task) { return task.ownerId == owner; };
  while (enginePool().anyQueuedTask(1, owned) || enginePool().anyUnfinishedCurrentTask(1, owned)) {
    std::this_thread::yield();
  }
}

TEST(SlamConcurrencyTest, TrackerThreadAndWindowTasksShareThePoints) {
  HandMap hand;
  for (int i = 0; i < 20; ++i) hand.addKeyFrame(static_cast<float>(i));
  slam_test::FeatureFrame frame;
  for (int i = 0; i < 20; ++i) {
    const std::vector<unsigned char> descriptor = slam_test::randomDescriptor(hand.random);
    const MapPoint point =
        hand.addPoint(TooN::makeVector(static_cast<float>(i), 0.0f, 5.0f), 1.0f + i, 0);
    // Point i is seen by key frames i to i + 2, cut off at the last one: point 18 has two
    // observations and point 19 has one.
    for (int k = i; k < std::min(i + 3, 20); ++k) hand.observe(hand.keyFrames[k], point, descriptor);
    // The feature sits exactly where the loop below projects its point: the point at x = 5 goes to
    // pixel 20 + 30 * 5 = 170.
    frame.add(20.0f + 30.0f * static_cast<float>(i), 240.0f, descriptor);
  }
  frame.finish();

  SlidingWindow window(&hand.map);
  Trevalon mapper(&hand.map, &window, false, kOwner);
  std::atomic<int> callbacks{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {  // map changes and summaries from another thread meanwhile
    int round = 0;
    while (!done) {
      {
        MapWriter writer(hand.map);
        // Only the depth drifts. The x coordinate stays round % 20, so the projections computed
        // from it on the tracker side keep matching the features.
        hand.points[static_cast<std::size_t>(round % 20)].setWorldPos(
            TooN::makeVector(static_cast<float>(round % 20), 0.0f, 5.0f + 0.001f * round));
      }
      mapper.updateMapInfo();
      ++round;
    }
  });

  for (int frameIndex = 0; frameIndex < 200; ++frameIndex) {
    const float x = static_cast<float>(frameIndex % 20);
    mapper.updateSlidingWindow(HandMap::poseAt(x));
    std::vector<std::shared_ptr<SDTrackingPoint>> points = window.trackingPointList();
    for (const auto& point : points) {
      point->pixProjected = TooN::makeVector(20.0f + 30.0f * point->worldPos[0], 240.0f);
      point->sceneLevel = 0;
    }
    // One frame serves all 200 rounds, so marks left on its features by the round before are
    // cleared first.
    for (const auto& feature : frame.frame->featurePoints) feature->used = false;
    std::array<int, 4> found{};
    refindMapPointsInKeyFrame(found, frame.frame, points, 8, 60, 0.8f, true, true, nullptr);
    for (const auto& point : points) {
      point->isInlier = point->found;
      point->confirmedInlier = point->found;
      point->publish();
    }
    if (frameIndex % 10 == 0) {
      // The callback is replaced while the writer thread keeps calling updateMapInfo, and it may
      // run on a thread other than this one, which is why the counter is atomic.
      mapper.setMapInfoCallback([&callbacks](CachedMapInfo& info) {
        std::lock_guard<std::mutex> lock(info.cloudMutex);
        callbacks += static_cast<int>(info.mapPoints.size() > 0);
      });
    }
    if (frameIndex % 50 == 0) window.resetTrackingPoints();
    if (frameIndex % 4 == 0) drain(kOwner);  // let some window tasks run to the end
  }
  done = true;
  writer.join();
  // The callback refers to callbacks, which is declared after mapper and therefore destroyed
  // before it. The writer is joined and the lane drained so that no work started here still uses
  // the counter.
  drain(kOwner);
  EXPECT_GT(window.rebuildCount(), 1u);
  EXPECT_GT(callbacks, 0);
}

TEST(SlamConcurrencyTest, CallbackSwappedWhileATaskCallsIt) {
  HandMap hand;
  hand.observe(hand.addKeyFrame(0.0f), hand.addPoint(TooN::makeVector(0.0f, 0.0f, 2.0f)),
               slam_test::randomDescriptor(hand.random));
  Trevalon mapper(&hand.map, nullptr, false, kOwner);
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  std::thread caller([&] {
    while (!done) mapper.updateMapInfo();
  });
  for (int i = 0; i < 300; ++i) {
    // Were a callable destroyed while the other thread is inside it, the increment of this counter
    // would touch freed memory, which the sanitizer can report.
    auto counter = std::make_shared<int>(0);  // owned by the callable; dies when replaced
    mapper.setMapInfoCallback([counter, &calls](CachedMapInfo&) {
      ++*counter;
      ++calls;
    });
  }
  done = true;
  caller.join();
  // The last callable refers to calls, which goes out of scope before mapper, so it is taken out
  // first. How many calls happened depends on scheduling and is not checked.
  mapper.setMapInfoCallback(nullptr);
  SUCCEED();
}

TEST(SlamConcurrencyTest, MapperDestroyedDuringItsWindowTasks) {
  HandMap hand;
  for (int i = 0; i < 6; ++i) hand.addKeyFrame(static_cast<float>(i));
  for (int i = 0; i < 6; ++i) {
    hand.observe(hand.keyFrames[i], hand.addPoint(TooN::makeVector(static_cast<float>(i), 0.0f, 4.0f)),
                 slam_test::randomDescriptor(hand.random));
  }
  SlidingWindow window(&hand.map);
  for (int round = 0; round < 20; ++round) {
    // Twenty mappers follow one another on the same map and window, so a task outliving its mapper
    // would overlap with the next one's work.
    auto mapper = std::make_unique<Trevalon>(&hand.map, &window, false, kOwner);
    mapper->setMapInfoCallback([](CachedMapInfo&) {});
    for (int i = 0; i < 5; ++i) {
      mapper->updateSlidingWindow(HandMap::poseAt(static_cast<float>((round + i) % 6)));
      mapper->queueHandleBadPoints();
    }
    mapper.reset();  // waits for a running task, drops the queued ones
    EXPECT_FALSE(enginePool().anyUnfinishedCurrentTask(
        1, [](const PoolTaskData& task) { return task.ownerId == kOwner; }));
  }
}

// An adjustment that finishes while reset waits for the mapper's running task must not leave
// the emptied map marked initialised. The task stands in for that adjustment: it waits until
// reset has begun (the map is disabled first), then sets the flag as the adjustment does.
TEST(SlamConcurrencyTest, ResetClearsTheInitialisedFlagAfterTheRunningTask) {
  Map map;
  // The map must start enabled, because the task below takes the change to disabled as the sign
  // that reset has begun.
  MapWriter(map).setEnabled(true);
  Trevalon mapper(&map, nullptr, false, kOwner);
  std::promise<void> running;
  std::future<void> done = enginePool().enqueue(
      [&] {
        running.set_value();
        while (MapReader(map).isEnabled()) std::this_thread::yield();
        // The pause gives reset time to arrive at its wait. A flag cleared before that wait would
        // be set again by the next line and stay set.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mapper.initialized = true;
      },
      Trevalon::kLane, kOwner);
  // reset may start only once the task is running; a task still in the queue could be dropped and
  // would never set the flag.
  running.get_future().wait();
  mapper.reset();
  done.wait();
  EXPECT_FALSE(mapper.initialized);
  EXPECT_TRUE(MapReader(map).isEnabled());
}

}  // namespace
}  // namespace velmar
