/*
 * Races registration against the render loop's work: one thread adds and removes 32 trackers for
 * 20 rounds while the test's own thread calls update without pause, and the registration list must
 * end up empty.
 */
#include "sdk/runtime/computer_vision_service.h"

#include <gtest/gtest.h>

#include "sdk/runtime/computer_vision_service_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace computer_vision_service_test;

class ComputerVisionServiceConcurrency : public ComputerVisionServiceTest {};

TEST_F(ComputerVisionServiceConcurrency, AddsAndRemovesWaitForTheUpdate) {
  auto plugin = std::make_shared<EnginePlugin>(log_);
  ComputerVisionService& service = start(plugin);
  std::vector<std::unique_ptr<TestTracker>> trackers;
  for (int i = 0; i < 32; ++i) trackers.push_back(std::make_unique<TestTracker>(kImageId));
  // Set by the worker after its last round, so updates keep overlapping with the adds and removes
  // until none are left.
  std::atomic<bool> done{false};
  std::thread application([&] {
    for (int round = 0; round < 20; ++round) {
      for (auto& tracker : trackers) EXPECT_TRUE(service.addImageTracker(tracker.get()).succeeded());
      for (auto& tracker : trackers) service.removeImageTracker(tracker.get());
    }
    done = true;
  });
  while (!done.load()) service.update();
  application.join();
  EXPECT_EQ(service.registeredTrackerCount(), 0u);
}

}  // namespace
}  // namespace zentavio::universal_sdk
