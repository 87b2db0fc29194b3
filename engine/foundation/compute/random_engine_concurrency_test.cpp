#include "engine/foundation/compute/random_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace velmar {
namespace {

std::vector<int> drawMany(int count) {
  std::vector<int> values(static_cast<std::size_t>(count));
  for (int& value : values) value = engineRandomEngine().draw();
  return values;
}

TEST(EngineRandomEngineTest, ConcurrentDrawsAreSerialised) {
  // Under a lock every thread's draws are values of one sequence: together they are exactly
  // the first threads x draws values of a single-threaded run from the same seed.
  constexpr int kThreads = 4;
  constexpr int kDraws = 5000;
  engineRandomEngine().seed(99);
  std::vector<int> expected = drawMany(kThreads * kDraws);
  engineRandomEngine().seed(99);
  std::vector<std::vector<int>> perThread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&perThread, t] {
      for (int i = 0; i < kDraws; ++i) perThread[t].push_back(engineRandomEngine().draw());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<int> all;
  for (const auto& values : perThread) all.insert(all.end(), values.begin(), values.end());
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace velmar
