/*
 * Checks that a mapper does not reset or go away while one of its pool tasks is still running.
 * Each test enqueues a hand-made task under the mapper's owner id and holds it at a gate. It then
 * starts the reset or destruction on another thread, opens the gate and inspects what is left.
 */
#include "engine/slam/trevalon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/frame/status_text.h"
#include "engine/map/map_guards.h"
#include "engine/slam/slam_test_support.h"

namespace velmar {
namespace {

using slam_test::enginePool;
using slam_test::HandMap;
using slam_test::LaneBlocker;
using slam_test::queueForeignTask;

constexpr int kOwner = 4101;

// The predicate returns false for each task, so the search never stops at a match and visits the
// whole queue.
std::size_t queuedOf(int owner) {
  std::size_t count = 0;
  enginePool().anyQueuedTask(1, [&](const PoolTaskData& task) {
    if (task.ownerId == owner) ++count;
    return false;
  });
  return count;
}

TEST(TrevalonTest, ResetWaitsForTheRunningTaskAndEmptiesTheMap) {
  HandMap hand;
  const KeyFrame keyFrame = hand.addKeyFrame(0.0f);
  hand.observe(keyFrame, hand.addPoint(TooN::makeVector(0.0f, 0.0f, 3.0f)),
               slam_test::randomDescriptor(hand.random));
  Trevalon mapper(&hand.map, nullptr, false, kOwner);
  mapper.initialized = true;

  std::atomic<bool> taskEnded{false};
  std::promise<void> gate;
  // A shared future can be copied into the task's closure, which then owns its own handle on the
  // gate.
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> started{false};
  auto running = std::make_shared<PoolTaskData>();
  running->work = std::packaged_task<void()>([&, opened]() {
    started = true;
    opened.wait();
    taskEnded = true;
  });
  running->state = TaskState::Queued;
  running->priority = 5;
  running->ownerId = kOwner;
  running->name = "BUNDLE ADJUST LOCAL";
  enginePool().enqueue(running, 1);
  while (!started) std::this_thread::yield();
  mapper.queueRemoveRedundantKeyFrames();
  mapper.queueHandleBadPoints();
  // The held task has left the queue, so just the two maintenance tasks are counted.
  ASSERT_EQ(queuedOf(kOwner), 2u);

  // Run on another thread, since reset blocks until the task ends and this thread has to open the
  // gate.
  std::future<void> reset = std::async(std::launch::async, [&] { mapper.reset(); });
  gate.set_value();
  reset.get();
  EXPECT_TRUE(taskEnded);
  EXPECT_EQ(queuedOf(kOwner), 0u);
  EXPECT_FALSE(mapper.initialized);
  MapReader reader(hand.map);
  EXPECT_TRUE(reader.isEnabled());
  EXPECT_TRUE(reader.keyFrames().empty());
  EXPECT_TRUE(reader.mapPoints().empty());
  EXPECT_EQ(mapper.info.nKeyFrames, 0);
}

TEST(TrevalonTest, DestructionWaitsForItsRunningTask) {
  Map map;
  auto mapper = std::make_unique<Trevalon>(&map, nullptr, false, kOwner);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<int> calls{0};
  mapper->setMapInfoCallback([&](CachedMapInfo&) { ++calls; });
  // The task needs a plain pointer, because the unique_ptr gives up its own before the destructor
  // runs.
  Trevalon* raw = mapper.get();
  auto running = std::make_shared<PoolTaskData>();
  running->work = std::packaged_task<void()>([raw, opened, &started]() {
    started = true;
    opened.wait();
    raw->updateMapInfo();  // uses the mapper after its destructor began
    raw->initializedPointThreshold = 1;
  });
  running->state = TaskState::Queued;
  running->ownerId = kOwner;
  enginePool().enqueue(running, 1);
  while (!started) std::this_thread::yield();
  // This is the reset of the unique_ptr, which destroys the mapper, not Trevalon::reset.
  std::future<void> destroyed = std::async(std::launch::async, [&] { mapper.reset(); });
  gate.set_value();
  destroyed.get();
  EXPECT_EQ(running->state, TaskState::Finished);
  // The task's update may or may not still reach the callback; more than one call would be wrong.
  EXPECT_LE(calls, 1);
}

}  // namespace
}  // namespace velmar
