/*
 * Checks on a single thread that lists are kept apart by key, keep their points until cleared, and
 * are shared through the process-wide functions. Each ListAccess is confined to a block or a
 * single statement, because copyOf takes the same non-recursive mutex and would otherwise block.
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

TEST(DebugPointRegistryTest, EachKeyIsReplacedAndFilledOnItsOwn) {
  DebugPointRegistry registry;
  EXPECT_TRUE(registry.copyOf("poster1").empty());
  {
    auto list = registry.listFor("poster1");
    EXPECT_TRUE(list->empty());  // created empty on first use
    list->push_back(pointAt(0, 1.0f, 1));
    list->push_back(pointAt(1, 2.0f, 0));
  }
  registry.listFor("poster2")->push_back(pointAt(7, 3.0f, 1));
  {
    auto list = registry.listFor("poster1");
    ASSERT_EQ(list->size(), 2u);  // the previous frame's points until the owner empties them
    list->clear();
    list->push_back(pointAt(5, 9.0f, 0));
  }
  const std::vector<DebugPoint> first = registry.copyOf("poster1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].index, 5);
  // pointAt sets y to twice x, so 9 gives 18; it leaves worldZ at its default of 0.
  EXPECT_EQ(first[0].y, 18.0f);
  EXPECT_EQ(first[0].worldZ, 0.0f);
  const std::vector<DebugPoint> second = registry.copyOf("poster2");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].index, 7);
  EXPECT_EQ(second[0].stage, 1);
}

TEST(DebugPointRegistryTest, ProcessWideListsAreOneRegistry) {
  const std::string key = "DebugPointRegistryTest.ProcessWide0";
  {
    auto list = debugPointListFor(key);
    // The process-wide registry outlives the test, so a repeated run in the same process would
    // find the earlier point here.
    list->clear();
    list->push_back(pointAt(3, 1.0f, 1));
  }
  ASSERT_EQ(debugPointRegistry().copyOf(key).size(), 1u);
  EXPECT_EQ(debugPointRegistry().copyOf(key)[0].index, 3);
}

}  // namespace
}  // namespace velmar
