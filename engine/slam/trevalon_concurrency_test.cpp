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
constexpr int kOtherOwner = 4102;

bool queued(const std::string& name, int priority, int owner) {
  return enginePool().anyQueuedTask(1, [&](const PoolTaskData& task) {
    return task.name == name && task.priority == priority && task.ownerId == owner;
  });
}

std::size_t queuedOf(int owner) {
  std::size_t count = 0;
  enginePool().anyQueuedTask(1, [&](const PoolTaskData& task) {
    if (task.ownerId == owner) ++count;
    return false;
  });
  return count;
}

// Waits until no task of the owner is queued or running.
void drain(int owner) {
  auto owned = [owner](const PoolTaskData& task) { return task.ownerId == owner; };
  while (enginePool().anyQueuedTask(1, owned) || enginePool().anyUnfinishedCurrentTask(1, owned)) {
    std::this_thread::yield();
  }
}

struct EnqueuerCase {
  const char* name;
  int priority;
  std::function<void(Trevalon&)> call;
};

std::ostream& operator<<(std::ostream& out, const EnqueuerCase& c) { return out << c.name; }

class TrevalonEnqueuerTest : public ::testing::TestWithParam<EnqueuerCase> {};

INSTANTIATE_TEST_SUITE_P(
    Tasks, TrevalonEnqueuerTest,
    ::testing::Values(
        EnqueuerCase{"ADD KEYFRAME", 6, [](Trevalon& m) { m.addKeyFrame(KeyFrame()); }},
        EnqueuerCase{"BUNDLE ADJUST LOCAL", 5,
                     [](Trevalon& m) { m.queueBundleAdjustLocal(KeyFrame()); }},
        EnqueuerCase{"HANDLE BAD POINTS", 4, [](Trevalon& m) { m.queueHandleBadPoints(); }},
        EnqueuerCase{"UPDATE SLIDING WINDOW", 3,
                     [](Trevalon& m) { m.updateSlidingWindow(TooN::SE3<float>()); }},
        EnqueuerCase{"REMOVE REDUNDANT KEYFRAMES", 2,
                     [](Trevalon& m) { m.queueRemoveRedundantKeyFrames(); }}),
    [](const ::testing::TestParamInfo<EnqueuerCase>& info) {
      std::string name;
      for (const char* c = info.param.name; *c != '\0'; ++c) {
        if (*c != ' ') name += *c;
      }
      return name;
    });

struct ReadinessCase {
  int priority;
  bool expectReady;
};

std::ostream& operator<<(std::ostream& out, const ReadinessCase& c) {
  return out << "priority " << c.priority;
}

class TrevalonReadinessTest : public ::testing::TestWithParam<ReadinessCase> {};

INSTANTIATE_TEST_SUITE_P(Priorities, TrevalonReadinessTest,
                         ::testing::Values(ReadinessCase{2, true}, ReadinessCase{3, true},
                                           ReadinessCase{4, false}, ReadinessCase{5, false},
                                           ReadinessCase{6, false}),
                         [](const ::testing::TestParamInfo<ReadinessCase>& info) {
                           return "Priority" + std::to_string(info.param.priority);
                         });

TEST(TrevalonTest, ResetWaitsForTheRunningTaskAndEmptiesTheMap) {
  HandMap hand;
  const KeyFrame keyFrame = hand.addKeyFrame(0.0f);
  hand.observe(keyFrame, hand.addPoint(TooN::makeVector(0.0f, 0.0f, 3.0f)),
               slam_test::randomDescriptor(hand.random));
  Trevalon mapper(&hand.map, nullptr, false, kOwner);
  mapper.initialized = true;

  std::atomic<bool> taskEnded{false};
  std::promise<void> gate;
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
  ASSERT_EQ(queuedOf(kOwner), 2u);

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
  std::future<void> destroyed = std::async(std::launch::async, [&] { mapper.reset(); });
  gate.set_value();
  destroyed.get();
  EXPECT_EQ(running->state, TaskState::Finished);
  EXPECT_LE(calls, 1);
}

// Key frame 0 sees depths 1..4, key frame 1 depths 1..12, key frame 2 nothing.
class TrevalonMapInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const KeyFrame first = hand.addKeyFrame(0.0f);
    const KeyFrame second = hand.addKeyFrame(0.0f);
    hand.addKeyFrame(0.0f);
    for (int depth = 1; depth <= 12; ++depth) {
      const MapPoint point = hand.addPoint(
          TooN::makeVector(0.01f * static_cast<float>(depth), 0.0f, static_cast<float>(depth)));
      if (depth <= 4) hand.observe(first, point, slam_test::randomDescriptor(hand.random));
      hand.observe(second, point, slam_test::randomDescriptor(hand.random));
      point->maxParallax = static_cast<float>(depth);
    }
    hand.points[11]->bad = true;
    hand.points[10]->isInitialized = false;
    for (int i = 0; i < 20; ++i) hand.addPoint(TooN::makeVector(0.0f, 0.0f, 5.0f));
    hand.addPoint(TooN::makeVector(100.0f, 0.0f, 5.0f));  // stretches the plain scales
    MapWriter(hand.map).updateScales();
  }

  HandMap hand;
};


}  // namespace
}  // namespace velmar
