// The mapper's tasks on the engine's pool: what it queues, what waits for what, and what a
// synchronous mapper runs inline while the worker is held.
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
#include "engine/slam/mapper_lane_test_support.h"
#include "engine/slam/slam_test_support.h"

namespace velmar {
namespace {

using mapper_lane_test::drain;
using mapper_lane_test::queued;
using mapper_lane_test::queuedCount;
using slam_test::HandMap;
using slam_test::LaneBlocker;
using slam_test::queueForeignTask;

constexpr int kOwner = 4101;
constexpr int kOtherOwner = 4102;

// The last three lines check the status text: this mapper has queued nothing, so its "Tasks: 2"
// counts work that belongs to two other owners.
TEST(TrevalonTest, ConstructionSettingsAndFreshStatus) {
  Map map;
  Trevalon mapper(&map, nullptr, false, kOwner);
  EXPECT_EQ(mapper.bundleAdjuster.robustLossKind, 2);
  EXPECT_EQ(mapper.bundleAdjuster.robustLossScale, 9.0);
  EXPECT_EQ(mapper.bundleAdjuster.squaredOutlierThreshold, 5.991 * 5.991);
  EXPECT_EQ(mapper.avoidPointsRadius, static_cast<float>(5.3333333333));
  EXPECT_FALSE(mapper.initialized);
  EXPECT_EQ(mapper.initializedPointThreshold, 50);
  EXPECT_EQ(mapper.maxKeyFrames, 999);
  EXPECT_EQ(mapper.info.mapRevision, -1);
  EXPECT_EQ(mapper.info.ownerId, -1);

  // Holds the worker so both foreign tasks are still queued when writeStatistics takes its count.
  LaneBlocker blocker;
  queueForeignTask(1, kOtherOwner);
  queueForeignTask(1, kOtherOwner + 1);
  InternalStats::StatsCollection statistics;
  mapper.writeStatistics(statistics);
  EXPECT_EQ(mapStatusText(), "pts: 0 kfs: 0 | Tasks: 2 initialized: 0 mean depth: 0");
}

// One enqueuing call and the task it must leave in the queue. The name serves as the expected task
// name, the printed value and, without its spaces, the test suffix.
struct EnqueuerCase {
  const char* name;
  int priority;
  std::function<void(Trevalon&)> call;
};

std::ostream& operator<<(std::ostream& out, const EnqueuerCase& c) { return out << c.name; }

class TrevalonEnqueuerTest : public ::testing::TestWithParam<EnqueuerCase> {};

// Checks name, priority and owner together; the count of one shows that the call queues no second
// task.
TEST_P(TrevalonEnqueuerTest, QueuesItsNamedTaskOnLaneOne) {
  const EnqueuerCase c = GetParam();
  Map map;
  SlidingWindow window(&map);
  Trevalon mapper(&map, &window, false, kOwner);
  {
    // The inner scope ends before drain, so the worker is free again and the task finishes while
    // the mapper, window and map it uses still exist.
    LaneBlocker blocker;
    c.call(mapper);
    EXPECT_TRUE(queued(kOwner, c.name, c.priority));
    EXPECT_EQ(queuedCount(kOwner), 1u);
  }
  drain(kOwner);
}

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
      // googletest rejects spaces in parameterised test names, so "ADD KEYFRAME" becomes
      // "ADDKEYFRAME".
      std::string name;
      for (const char* c = info.param.name; *c != '\0'; ++c) {
        if (*c != ' ') name += *c;
      }
      return name;
    });

// The single flag is expected twice: from isReadyForKeyFrame and from whether addKeyFrame queues
// anything at all.
struct ReadinessCase {
  int priority;
  bool expectReady;
};

std::ostream& operator<<(std::ostream& out, const ReadinessCase& c) {
  return out << "priority " << c.priority;
}

class TrevalonReadinessTest : public ::testing::TestWithParam<ReadinessCase> {};

// Tries a foreign task of the given priority first as queued, then as running, because work the
// worker has already taken must still hold back key frames.
TEST_P(TrevalonReadinessTest, PendingInsertionOrAdjustmentOfAnyOwnerBlocksKeyFrames) {
  const ReadinessCase c = GetParam();
  Map map;
  Trevalon mapper(&map, nullptr, false, kOwner);
  {
    LaneBlocker blocker;  // the worker is busy: the foreign task stays queued
    queueForeignTask(c.priority, kOtherOwner);
    EXPECT_EQ(mapper.isReadyForKeyFrame(), c.expectReady);
    mapper.addKeyFrame(KeyFrame());
    // A mapper that is not ready drops the key frame instead of postponing it: with priority 4
    // nothing is queued, with priority 3 the task is there.
    EXPECT_EQ(queued(kOwner, "ADD KEYFRAME", 6), c.expectReady);
  }
  // For priorities 2 and 3 the block above left an ADD KEYFRAME of priority 6, which would itself
  // make the mapper unready. Both owners are emptied so that only the blocker's priority decides
  // the next checks.
  drain(kOwner);
  drain(kOtherOwner);
  {
    LaneBlocker running(c.priority, kOtherOwner);  // now running and not finished
    EXPECT_EQ(mapper.isReadyForKeyFrame(), c.expectReady);
    mapper.addKeyFrame(KeyFrame());
    EXPECT_EQ(queued(kOwner, "ADD KEYFRAME", 6), c.expectReady);
  }
  drain(kOwner);
  EXPECT_TRUE(mapper.isReadyForKeyFrame());
}

// The boundary lies between 3 and 4: tasks of priority 2 and 3 leave the mapper ready, 4 to 6 do
// not.
INSTANTIATE_TEST_SUITE_P(Priorities, TrevalonReadinessTest,
                         ::testing::Values(ReadinessCase{2, true}, ReadinessCase{3, true},
                                           ReadinessCase{4, false}, ReadinessCase{5, false},
                                           ReadinessCase{6, false}),
                         [](const ::testing::TestParamInfo<ReadinessCase>& info) {
                           return "Priority" + std::to_string(info.param.priority);
                         });

// Queues each of three request kinds twice, so six calls must leave three tasks, then lets them
// run to see which request survived.
TEST(TrevalonTest, NewerRequestsReplaceOnlyThisMappersQueuedOnes) {
  HandMap hand;
  for (int i = 0; i < 8; ++i) hand.addKeyFrame(static_cast<float>(i));
  SlidingWindow window(&hand.map);
  Trevalon mapper(&hand.map, &window, false, kOwner);
  std::atomic<int> foreignRuns{0};
  {
    LaneBlocker blocker;
    // These use the same priorities as the mapper's three requests, so a replacement that matched
    // on priority without the owner would drop them and foreignRuns would end below 3.
    for (int priority : {2, 3, 4}) queueForeignTask(priority, kOtherOwner, &foreignRuns);
    mapper.updateSlidingWindow(HandMap::poseAt(0.0f));
    mapper.updateSlidingWindow(HandMap::poseAt(7.0f));
    mapper.queueHandleBadPoints();
    mapper.queueHandleBadPoints();
    mapper.queueRemoveRedundantKeyFrames();
    mapper.queueRemoveRedundantKeyFrames();
    EXPECT_EQ(queuedCount(kOwner), 3u);
    EXPECT_EQ(queuedCount(kOtherOwner), 3u);  // another owner's work is never dropped
  }
  drain(kOwner);
  drain(kOtherOwner);
  EXPECT_EQ(foreignRuns, 3);
  // The first request, at 0, would have left a translation of 0; -7 shows that the later one
  // replaced it.
  EXPECT_EQ(window.referencePose().get_translation()[0], -7.0f);  // the second pose
  EXPECT_TRUE(window.keyFrameSet().count(hand.keyFrames[7]));
}

// Repeats the window update with the synchronous flag set; its effect must be visible as soon as
// the call returns, with no drain in between.
TEST(TrevalonTest, SynchronousMapperRunsTasksInline) {
  HandMap hand;
  for (int i = 0; i < 8; ++i) hand.addKeyFrame(static_cast<float>(i));
  SlidingWindow window(&hand.map);
  Trevalon mapper(&hand.map, &window, true, kOwner);
  LaneBlocker blocker;  // the worker is held: only inline running can do the work
  mapper.updateSlidingWindow(HandMap::poseAt(7.0f));
  EXPECT_TRUE(window.keyFrameSet().count(hand.keyFrames[7]));
  EXPECT_EQ(queuedCount(kOwner), 0u);
  mapper.queueHandleBadPoints();
  // An empty queue here shows that the synchronous flag also covers key frame insertion.
  mapper.addKeyFrame(KeyFrame());
  EXPECT_EQ(queuedCount(kOwner), 0u);
}

}  // namespace
}  // namespace velmar
