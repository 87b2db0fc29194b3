/*
 * Drives the scheduling service on a clock the tests step by hand and checks when tasks run, how
 * much time they have left and what happens when they are removed, replaced or throw. Tasks are
 * keyed by the addresses of the fixture's two owner members and count their runs in locals
 * captured by reference. Time moves only when a test advances it, so the remaining times can be
 * compared exactly.
 */
#include "sdk/core/scheduling_service.h"

#include <gtest/gtest.h>

#include "sdk/core/scheduling_service_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace scheduling_service_test;

TEST_F(SchedulingServiceTest, SetupLeavesTheServiceEnabled) {
  EXPECT_EQ(service_.getState(), Service::kStateEnabled);
  EXPECT_EQ(service_.getName(), "scheduling");
}

TEST_F(SchedulingServiceTest, RunsWhenThePeriodHasRunOutAndCarriesTheOverrun) {
  int runs = 0;
  service_.scheduleTask(&ownerA_, [&] { ++runs; }, 1000);
  advanceAndUpdate(400);
  advanceAndUpdate(400);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(service_.remainingMs(&ownerA_), 200);
  advanceAndUpdate(400);
  EXPECT_EQ(runs, 1);
  // 200 - 400 leaves -200, and adding the period of 1000 gives 800: the overrun shortens the next
  // period.
  EXPECT_EQ(service_.remainingMs(&ownerA_), 800);
}

TEST_F(SchedulingServiceTest, AnOverdueTaskRunsOncePerUpdate) {
  int runs = 0;
  service_.scheduleTask(&ownerA_, [&] { ++runs; }, 100);
  advanceAndUpdate(1000);
  EXPECT_EQ(runs, 1);
  // 100 - 1000 + 100 = -800 is raised to 0, so the missed periods are dropped and the task is due
  // again even when no time passes.
  EXPECT_EQ(service_.remainingMs(&ownerA_), 0);
  advanceAndUpdate(0);
  EXPECT_EQ(runs, 2);
}

TEST_F(SchedulingServiceTest, NonPositiveIntervalsRunOnEveryUpdate) {
  for (const int64_t interval : {int64_t{0}, int64_t{-1}}) {
    SCOPED_TRACE(interval);
    int runs = 0;
    service_.scheduleTask(&ownerA_, [&] { ++runs; }, interval);
    for (int i = 0; i < 3; ++i) advanceAndUpdate(i == 0 ? 0 : 16);
    EXPECT_EQ(runs, 3);
    // The task refers to this iteration's runs, so it has to be gone before the iteration ends;
    // the update below carries out the removal.
    service_.removeTask(&ownerA_);
    advanceAndUpdate(0);
    EXPECT_FALSE(service_.hasTask(&ownerA_));
  }
}

TEST_F(SchedulingServiceTest, APauseIsLeftOutOfTheNextUpdate) {
  int runs = 0;
  service_.scheduleTask(&ownerA_, [&] { ++runs; }, 1000);
  advanceAndUpdate(300);
  service_.disable();
  nowNs_ += 5000 * kMs;
  service_.enable();
  advanceAndUpdate(200);
  EXPECT_EQ(runs, 0);
  // The clock moved 5200 ms since the last update; less the pause of 5000 that is 200, and 700 -
  // 200 = 500.
  EXPECT_EQ(service_.remainingMs(&ownerA_), 500);
  // Only the one update after the pause leaves it out.
  advanceAndUpdate(500);
  EXPECT_EQ(runs, 1);
}

TEST_F(SchedulingServiceTest, ASecondScheduleKeepsTheFirstTask) {
  int first = 0;
  int second = 0;
  service_.scheduleTask(&ownerA_, [&] { ++first; }, 100);
  service_.scheduleTask(&ownerA_, [&] { ++second; }, 10);
  advanceAndUpdate(50);
  // 100 - 50 = 50 shows the first interval still counting; the second task, with its 10 ms, would
  // have run by now.
  EXPECT_EQ(service_.remainingMs(&ownerA_), 50);
  advanceAndUpdate(50);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST_F(SchedulingServiceTest, RemovalTakesEffectAtTheNextUpdate) {
  int runs = 0;
  service_.scheduleTask(&ownerA_, [&] { ++runs; }, 0);
  service_.removeTask(&ownerA_);
  EXPECT_TRUE(service_.hasTask(&ownerA_));
  advanceAndUpdate(10);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(service_.hasTask(&ownerA_));
  // An owner without a task: nothing happens.
  service_.removeTask(&ownerB_);
  advanceAndUpdate(10);
}

// A client that stops and restarts between two updates must keep running with its new task.
TEST_F(SchedulingServiceTest, ScheduleAfterRemoveBeforeAnUpdateRunsTheNewTask) {
  int oldRuns = 0;
  int newRuns = 0;
  service_.scheduleTask(&ownerA_, [&] { ++oldRuns; }, 1000);
  advanceAndUpdate(700);
  service_.removeTask(&ownerA_);
  service_.scheduleTask(&ownerA_, [&] { ++newRuns; }, 200);
  // The 300 ms left of the old task are not carried over; the replacement starts with its full
  // interval.
  EXPECT_EQ(service_.remainingMs(&ownerA_), 200);
  advanceAndUpdate(300);
  EXPECT_EQ(oldRuns, 0);
  EXPECT_EQ(newRuns, 1);
  EXPECT_TRUE(service_.hasTask(&ownerA_));
}

TEST_F(SchedulingServiceTest, TasksMayScheduleAndRemoveDuringATick) {
  int selfRuns = 0;
  int otherRuns = 0;
  service_.scheduleTask(&ownerA_, [&] {
    ++selfRuns;
    service_.scheduleTask(&ownerB_, [&] { ++otherRuns; }, 0);
    service_.removeTask(&ownerA_);
  }, 0);
  advanceAndUpdate(10);
  EXPECT_EQ(selfRuns, 1);
  advanceAndUpdate(10);
  EXPECT_EQ(selfRuns, 1);
  EXPECT_FALSE(service_.hasTask(&ownerA_));
  // B was added after the first update took its list of owners, so its first run comes in the
  // second update.
  EXPECT_GE(otherRuns, 1);

  // A task that replaces itself keeps the replacement's period.
  int replacementRuns = 0;
  service_.scheduleTask(&ownerA_, [&] {
    service_.removeTask(&ownerA_);
    service_.scheduleTask(&ownerA_, [&] { ++replacementRuns; }, 500);
  }, 0);
  advanceAndUpdate(10);
  // The replacement has a new serial, so the update does not add a period to it; otherwise 1000
  // would be left.
  EXPECT_EQ(service_.remainingMs(&ownerA_), 500);
  advanceAndUpdate(500);
  EXPECT_EQ(replacementRuns, 1);
}

TEST_F(SchedulingServiceTest, AThrowingTaskStopsTheTicksAndKeepsTheClock) {
  service_.scheduleTask(&ownerA_, [] { throw std::runtime_error("task failed"); }, 0);
  service_.scheduleTask(&ownerB_, [] {}, 1000);
  nowNs_ += 300 * kMs;
  // The exception leaves update before it stores the new clock reading, so the next update still
  // measures from time 0.
  EXPECT_THROW(service_.update(), std::runtime_error);
  service_.removeTask(&ownerA_);
  nowNs_ += 100 * kMs;
  service_.update();
  // Whether or not B was ticked before A threw, the clock kept its reading: the second update
  // charges the whole 400 ms once, or 300 + 400 when B had its tick.
  const int64_t remaining = service_.remainingMs(&ownerB_);
  EXPECT_TRUE(remaining == 600 || remaining == 300) << remaining;
}

TEST_F(SchedulingServiceTest, AnEmptyDueTaskThrows) {
  service_.scheduleTask(&ownerA_, std::function<void()>(), 0);
  EXPECT_THROW(advanceAndUpdate(1), std::bad_function_call);
}

}  // namespace
}  // namespace zentavio::universal_sdk
