#include "engine/frame/frame_timer.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmar {
namespace {

// The budget question for a kind: its mean over the recorded runtimes (-1 = empty slot), or
// 15 ms without any, plus the time spent so far must stay below the budget. The timer has
// just started, so budgets far from the means keep the answers clear of timing noise.
TEST(FrameTimer, KindFitsWhenItsMeanRuntimeStaysWithinTheBudget) {
  struct Case {
    const char* name;
    float budget;
    std::vector<float> runtimes;
    bool within;
  };
  const Case cases[] = {
      {"no budget", -1.0f, {500.0f}, true},
      {"no history, budget below 15 ms", 10.0f, {}, false},
      {"no history, budget above 15 ms", 500.0f, {}, true},
      {"short history", 10.0f, {1.0f, 2.0f}, true},
      {"long history", 10.0f, {20.0f, 30.0f}, false},
      {"newest five only", 10.0f, {100.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameTimer timer;
    timer.setBudget(c.budget);
    for (const float runtime : c.runtimes) timer.recordKindRuntime(0, runtime);
    timer.start();
    EXPECT_EQ(timer.withinTimeBudget(0), c.within);
  }
}

TEST(FrameTimer, KindsKeepSeparateHistories) {
  FrameTimer timer;
  timer.setBudget(10.0f);
  timer.recordKindRuntime(0, 1.0f);
  timer.start();
  EXPECT_TRUE(timer.withinTimeBudget(0));
  EXPECT_FALSE(timer.withinTimeBudget(4));  // no history of its own
  EXPECT_EQ(timer.kindRuntimes.at(4).samples, std::vector<float>(5, -1.0f));
}

TEST(FrameTimer, UpdateDurationsFillFiveSlotsInTurn) {
  FrameTimer timer;
  EXPECT_EQ(timer.samples, std::vector<float>(5, -1.0f));
  for (int update = 0; update < 6; ++update) {
    timer.start();
    timer.stopAndRecord();
  }
  EXPECT_EQ(timer.next, 1);
  for (const float sample : timer.samples) EXPECT_GE(sample, 0.0f);
}

}  // namespace
}  // namespace velmar
