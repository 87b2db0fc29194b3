/*
 * Runs one writer thread that refills a list against the test thread copying it, and counts copies
 * that mix two refills. Every point of a refill carries its generation as index, which makes a
 * mixture visible.
 */
#include "engine/frame/debug_point_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmar {
namespace {

DebugPoint pointAt(int32_t index, float x, int32_t stage) {
  DebugPoint point;
  point.index = index;
  point.x = x;
  point.y = 2.0f * x;
  point.stage = stage;
  point.found = true;
  return point;
}

// A reader on another thread sees a list either before or after a refill, never in between.
TEST(DebugPointRegistryTest, ConcurrentReaderSeesWholeLists) {
  DebugPointRegistry registry;
  constexpr int kRefills = 300;
  constexpr std::size_t kPoints = 64;
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    for (int generation = 0; generation < kRefills; ++generation) {
      // Holds the registry's lock until the iteration ends, so the clear and all 64 appends are
      // one step to the reader.
      auto list = registry.listFor("poster1");
      list->clear();
      for (std::size_t i = 0; i < kPoints; ++i) list->push_back(pointAt(generation, 1.0f, 0));
    }
    writerDone = true;
  });
  int torn = 0;
  int copies = 0;
  // Copies at least once, even if the writer finishes first.
  while (!writerDone || copies == 0) {
    const std::vector<DebugPoint> copy = registry.copyOf("poster1");
    ++copies;
    // The key may not exist until the writer's first refill.
    if (copy.empty()) continue;
    if (copy.size() != kPoints) ++torn;
    for (const DebugPoint& point : copy) {
      if (point.index != copy.front().index) ++torn;
    }
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(registry.copyOf("poster1").front().index, kRefills - 1);
}

}  // namespace
}  // namespace velmar
