/*
 * Checks that dataset identifiers drawn by several threads at once are neither repeated nor
 * skipped.
 */
#include "sdk/trackers/dovrel_ir_plugin.h"

#include <gtest/gtest.h>

#include "sdk/trackers/dovrel_ir_plugin_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace dovrel_ir_plugin_test;

TEST(DovrelIrPluginConcurrency, DatasetIdentifiersAreUniqueAcrossThreads) {
  CallLog log;
  DovrelIrPlugin plugin(std::make_unique<RecordingEngine>(log));
  EXPECT_EQ(plugin.peekNextDatasetId(), 1);
  constexpr int kThreads = 3;
  constexpr int kPerThread = 200;
  // Each thread appends to its own vector, so the plugin's counter is the only thing they share.
  std::vector<std::vector<int32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) taken[t].push_back(plugin.nextDatasetId());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int32_t> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  // 3 threads taking 200 each must give 600 different values. With 1 as the smallest and 600 as
  // the largest, there can be no gap either, and the next identifier is 601.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kPerThread);
  EXPECT_EQ(plugin.peekNextDatasetId(), kThreads * kPerThread + 1);
  EXPECT_EQ(plugin.nextDatasetId(), kThreads * kPerThread + 1);
}

}  // namespace
}  // namespace zentavio::universal_sdk
