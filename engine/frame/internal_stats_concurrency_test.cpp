/*
 * Four threads look up and add the same names in one shared StatsCollection, and after they finish
 * the test checks that each name has exactly one entry. The asserts before it make the build fail
 * if a listed record type could throw while being moved.
 */
#include "engine/frame/internal_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>

#include "engine/foundation/serialization/binary_stream.h"

namespace velmar::InternalStats {
namespace {

using Kind = Variant::Kind;

// Vectors of records grow by moving them.
static_assert(std::is_nothrow_move_constructible_v<TargetStats_2d>);
static_assert(std::is_nothrow_move_constructible_v<TargetStats_3d>);
static_assert(std::is_nothrow_move_constructible_v<TargetStats_Hybrid>);
static_assert(std::is_nothrow_move_constructible_v<RefInfoEntry>);
static_assert(std::is_nothrow_move_constructible_v<KeyFrameStat>);
static_assert(std::is_nothrow_move_constructible_v<PlanesStat>);
static_assert(std::is_nothrow_move_constructible_v<PointCloudEvolutionEntry>);

TEST(InternalStatsTest, ConcurrentFindOrAddMakesOneEntryPerName) {
  StatsCollection stats;
  constexpr int kThreads = 4;
  constexpr int kNames = 16;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stats, t] {
      for (int i = 0; i < kNames; ++i) {
        // Offsetting by t makes the threads meet the 16 names in different orders: thread 3 starts
        // at target_3 and wraps from target_15 to target_0.
        stats.findOrAddRefInfoEntry("target_" + std::to_string((i + t) % kNames));
        int index = -1;
        stats.findRefInfoEntry("target_" + std::to_string(i), index);
      }
    });
  }
  // The entries are read directly below, so the writers must have ended first.
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(stats.refInfoEntries.size(), static_cast<std::size_t>(kNames));
  std::set<std::string> names;
  for (const RefInfoEntry& entry : stats.refInfoEntries) names.insert(entry.idString);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kNames));
}

}  // namespace
}  // namespace velmar::InternalStats
