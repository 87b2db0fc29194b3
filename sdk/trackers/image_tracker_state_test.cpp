/*
 * Checks the configuration defaults, the difference reports sent to listeners and the thresholds
 * passed to the constructor. The listener test records each callback as a pair of sets, so the
 * order of calls and their contents can be compared after the whole sequence has run.
 */
#include "sdk/trackers/image_tracker_state.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sdk/trackers/image_tracker_configuration.h"

namespace zentavio::universal_sdk {
namespace {

using Names = std::set<std::string>;

TEST(ImageTrackerConfigurationTest, Defaults) {
  const ImageTrackerConfigurationInternal configuration;
  EXPECT_EQ(configuration.trackerMode, 0);
  EXPECT_EQ(configuration.maxTrackedTargets, 1);
  EXPECT_EQ(configuration.hdRecognitionMode, 2);
  EXPECT_EQ(configuration.distanceChangedThreshold, 10);
  EXPECT_FLOAT_EQ(configuration.rotationChangedThreshold, 1.0f);
  EXPECT_FLOAT_EQ(configuration.translationChangedThreshold, 0.01f);
  EXPECT_TRUE(configuration.extendedTargets.empty());
  EXPECT_TRUE(configuration.physicalTargetHeights.empty());
  EXPECT_TRUE(configuration.enabled);
  EXPECT_EQ(configuration.kind, 2);
}

TEST(ImageTrackerStateTest, ListenersReceiveTheNamesRemovedAndAdded) {
  ImageTrackerState state(10, 1.0f, 0.01f);
  std::vector<std::pair<Names, Names>> calls;
  // Set before any listener exists, so the call made on registration has names to report.
  state.setExtendedTargets({"a", "b"});
  // Only the address of this variable counts: it is the key for adding and later removing the
  // listener.
  int key = 0;
  state.addListener(
      &key, [&](const Names& removed, const Names& added) { calls.emplace_back(removed, added); });
  state.setExtendedTargets({"b", "c"});
  state.setExtendedTargets({});
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::pair<Names, Names>{{}, {"a", "b"}}));  // at once, on adding
  EXPECT_EQ(calls[1], (std::pair<Names, Names>{{"a"}, {"c"}}));
  EXPECT_EQ(calls[2], (std::pair<Names, Names>{{"b", "c"}, {}}));
  EXPECT_FALSE(state.hasExtendedTargets());

  state.removeListener(&key);
  state.setExtendedTargets({"d"});
  // The count stays at three although the set changed again: a removed listener hears nothing,
  // while the state itself keeps updating.
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_TRUE(state.hasExtendedTargets());
  EXPECT_EQ(state.extendedTargets(), Names{"d"});
}

TEST(ImageTrackerStateTest, TakesTheThresholdsItIsGiven) {
  const ImageTrackerConfigurationInternal configuration;
  // The constructor takes rotation before translation. Both are floats, so a swap would compile;
  // the differing defaults 1.0 and 0.01 make the checks below notice it.
  ImageTrackerState state(configuration.distanceChangedThreshold,
                          configuration.rotationChangedThreshold,
                          configuration.translationChangedThreshold);
  EXPECT_EQ(state.distanceChangedThreshold(), 10);
  EXPECT_FLOAT_EQ(state.rotationChangedThreshold(), 1.0f);
  EXPECT_FLOAT_EQ(state.translationChangedThreshold(), 0.01f);
}

}  // namespace
}  // namespace zentavio::universal_sdk
