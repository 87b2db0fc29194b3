/*
 * Checks that the constructor arguments reach the members at their positions and that empty ones
 * stay empty.
 */
#include "sdk/trackers/image_tracker_internal_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentavio::universal_sdk {
namespace {

TEST(ImageTrackerInternalHandlersTest, EachArgumentLandsAtItsPosition) {
  std::vector<std::string> calls;
  // Positions 4 and 6 get a callable and the other four get nullptr, which makes an empty
  // std::function that tests false. Swapping the two callables would reverse the recorded order.
  ImageTrackerInternalHandlers handlers(
      nullptr, nullptr, nullptr, [&] { calls.push_back("empty"); }, nullptr,
      [&] { calls.push_back("stop"); });
  EXPECT_FALSE(handlers.loadTargetCollection);
  EXPECT_FALSE(handlers.removeDataset);
  EXPECT_FALSE(handlers.trackerEnabledChanged);
  EXPECT_FALSE(handlers.cloudRecognitionTargetConflict);
  ASSERT_TRUE(handlers.emptyOperation);
  ASSERT_TRUE(handlers.stopExtendedTracking);
  handlers.emptyOperation();
  handlers.stopExtendedTracking();
  EXPECT_EQ(calls, (std::vector<std::string>{"empty", "stop"}));
  EXPECT_FALSE(ImageTrackerInternalHandlers().stopExtendedTracking);
}

}  // namespace
}  // namespace zentavio::universal_sdk
