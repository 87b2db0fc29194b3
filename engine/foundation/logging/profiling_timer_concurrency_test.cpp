/*
 * Checks that named timers stopped on several threads at once all reach the process-wide record
 * list, with none lost.
 */
#include "engine/foundation/logging/profiling_timer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "engine/foundation/logging/high_resolution_counter.h"

namespace velmar {
namespace {

class ProfilingTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { clearProfilingRecords(); }
  void TearDown() override { clearProfilingRecords(); }
};

using ProfilingTimerConcurrencyTest = ProfilingTimerTest;

TEST_F(ProfilingTimerConcurrencyTest, ConcurrentStopsAllRecord) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      // Each temporary is stopped explicitly, so its destructor adds no second record; 4 threads
      // times 250 gives the 1000 expected below.
      for (int i = 0; i < 250; ++i) ProfilingTimer("worker").stop();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(profilingRecords().size(), 1000u);
}

}  // namespace
}  // namespace velmar
