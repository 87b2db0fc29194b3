/*
 * Checks that a tracker dropped on the updating thread is queued until endUpdate, while a drop on
 * another thread is carried out at once.
 */
#include "sdk/trackers/tracker_manager_internal.h"

#include <gtest/gtest.h>

#include "sdk/trackers/tracker_manager_internal_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace tracker_manager_internal_test;

using TrackerManagerConcurrencyTest = TrackerManagerTest;

TEST_F(TrackerManagerConcurrencyTest, ATrackerReleasedDuringTheUpdateGoesAfterIt) {
  auto [tracker, status] = manager_->createImageTracker(nullptr, nullptr, nullptr);
  ASSERT_TRUE(status.succeeded());
  manager_->beginUpdate();
  tracker.reset();
  EXPECT_EQ(sdk_->worker.log, (std::vector<std::string>{"add"}));
  EXPECT_TRUE(hasComputerVision());
  manager_->endUpdate();
  EXPECT_EQ(sdk_->worker.log, (std::vector<std::string>{"add", "remove"}));
  EXPECT_FALSE(hasComputerVision());

  // Another thread's release during the pass is not held back.
  auto [other, otherStatus] = manager_->createImageTracker(nullptr, nullptr, nullptr);
  manager_->beginUpdate();
  // beginUpdate stored this test's thread id, so the new thread does not match it and removes the
  // tracker directly; the join makes sure that is finished before the check.
  std::thread([&other = other] { other.reset(); }).join();
  EXPECT_FALSE(hasComputerVision());
  manager_->endUpdate();
}

}  // namespace
}  // namespace zentavio::universal_sdk
