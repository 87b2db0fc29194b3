/*
 * Checks when a ProfilingTimer writes a record, what the record holds, and how stop, restart and
 * destruction affect it. Records go to one process-wide list, so the fixture empties it around
 * each test and the exact counts hold.
 */
#include "engine/foundation/logging/profiling_timer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "engine/foundation/logging/high_resolution_counter.h"

namespace velmar {
namespace {

// A named timer with static storage, made before any record exists: it outlives anything
// the first record creates, and its destructor stops it (and records) during exit.
ProfilingTimer exitTimer("stopped at exit");

// The static exitTimer is still running during the tests, so it adds nothing to these counts.
class ProfilingTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { clearProfilingRecords(); }
  void TearDown() override { clearProfilingRecords(); }
};

TEST_F(ProfilingTimerTest, OnlyNamedTimersRecord) {
  ProfilingTimer unnamed;
  unnamed.stop();
  EXPECT_TRUE(profilingRecords().empty());

  ProfilingTimer named("frame");
  named.tag = 42;
  named.firstLabel = "tracker";
  named.secondLabel = "patch";
  named.stop();
  const std::vector<ProfilingRecord> records = profilingRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "frame");
  EXPECT_EQ(records[0].tag, 42u);
  EXPECT_EQ(records[0].firstLabel, "tracker");
  EXPECT_EQ(records[0].secondLabel, "patch");
  // The id is that of the thread that calls stop(), here the test's own.
  EXPECT_EQ(records[0].threadId, std::to_string(currentThreadId()));
  EXPECT_EQ(records[0].start, named.startNanoseconds());
  EXPECT_EQ(records[0].duration, named.endNanoseconds() - named.startNanoseconds());
  EXPECT_GE(records[0].duration, 0);
}

TEST_F(ProfilingTimerTest, ElapsedStopsARunningTimerOnce) {
  ProfilingTimer timer("elapsed");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double first = timer.elapsedMilliseconds();
  EXPECT_TRUE(timer.isStopped());
  // sleep_for waits at least the time asked, so a lower bound is sound where an upper one would
  // depend on the machine's load.
  EXPECT_GE(first, 2.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(timer.elapsedMilliseconds(), first);
  EXPECT_EQ(profilingRecords().size(), 1u);  // the second call did not stop again
  // This reading uses the current time instead of the stored end, so it goes on growing after the
  // stop.
  EXPECT_GE(timer.millisecondsSinceStart(), first);
}

TEST_F(ProfilingTimerTest, RestartMeasuresFromTheRestartAndKeepsTheOldEnd) {
  ProfilingTimer timer;
  timer.stop();
  const int64_t firstEnd = timer.endNanoseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  timer.restart();
  EXPECT_FALSE(timer.isStopped());
  // The sleep separates the two readings, which allows a strict comparison.
  EXPECT_GT(timer.startNanoseconds(), firstEnd);
  EXPECT_EQ(timer.endNanoseconds(), firstEnd);
  timer.stop();
  EXPECT_GE(timer.endNanoseconds(), timer.startNanoseconds());
}

// Covers both paths of the destructor: a running timer is stopped and recorded, a stopped one is
// not recorded again, hence two records.
TEST_F(ProfilingTimerTest, DestroyingARunningNamedTimerRecordsIt) {
  { ProfilingTimer running("scoped"); }
  {
    ProfilingTimer stopped("stopped");
    stopped.stop();
  }
  const std::vector<ProfilingRecord> records = profilingRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "scoped");
  EXPECT_EQ(records[1].name, "stopped");
}

// std::exit runs in a child process. There the list is created after exitTimer, whose destructor
// still has to append to it, so exit code 0 shows that the list outlives static destruction.
TEST(ProfilingTimerExitTest, NamedStaticTimersMayStopDuringExit) {
  EXPECT_EXIT(
      {
        ProfilingTimer("before exit").stop();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmar
