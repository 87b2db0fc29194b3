/*
 * Runs the image tracker while it is enabled and disabled during its frames, once from a second
 * thread and once from inside an observer's notification. Both tests read the outcome from the
 * events the observer recorded, where a disabling shows as frame -1, the losses and then a stop.
 */
#include "sdk/trackers/image_tracker_internal.h"

#include <gtest/gtest.h>

#include "sdk/trackers/image_tracker_internal_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace image_tracker_internal_test;

class ImageTrackerConcurrencyTest : public ImageTrackerTest {};

TEST_F(ImageTrackerConcurrencyTest, DisablingWhileFramesArrive) {
  configuration_->maxTrackedTargets = 2;
  auto tracker = makeTracker();
  std::atomic<bool> done{false};
  std::thread frames([&] {
    for (int32_t frameId = 1; frameId <= 300; ++frameId) {
      const auto tracked = tracker->processTrackingResults(
          makeFrame(frameId, {makeRecord("a", 0.0f), makeRecord("b", 1.0f)}), sdk::Matrix4(),
          kBack);
      EXPECT_LE(tracked.size(), 2u);
    }
    done = true;
  });
  int toggles = 0;
  while (!done) {
    tracker->setEnabled(false);
    tracker->setEnabled(true);
    ++toggles;
  }
  frames.join();
  const Events events = observer_->take();
  // Each setEnabled(false) must give exactly one stop and setEnabled(true) none, even while a
  // frame is being processed. The count is taken after the join, when the frame thread can add no
  // more events.
  EXPECT_EQ(std::count(events.begin(), events.end(), "stop"), toggles);
}

TEST_F(ImageTrackerConcurrencyTest, AnObserverDisablesItsTrackerFromANotification) {
  auto tracker = makeTracker();
  ImageTrackerInternal* raw = tracker.get();
  observer_->onLose = [raw](sdk::ImageTarget&) { raw->setEnabled(false); };
  step(*tracker, 1, {makeRecord("a", 1.0f)});
  step(*tracker, 2, {makeRecord("a", 1.0f)});
  observer_->take();
  // Lost from an empty frame: the disabling step follows the frame, never inside it.
  step(*tracker, 3, {});
  EXPECT_EQ(observer_->take(), (Events{"frame 3", "lose a", "frame -1", "stop"}));
  EXPECT_FALSE(tracker->isEnabled());
  // Cleared first, so that the loss reported by the later disabling does not call setEnabled
  // again; from here on onTrack does the disabling.
  observer_->onLose = nullptr;

  tracker->setEnabled(true);
  observer_->onTrack = [raw](sdk::ImageTarget&) { raw->setEnabled(false); };
  step(*tracker, 4, {makeRecord("a", 1.0f)});
  const auto tracked = tracker->processTrackingResults(makeFrame(5, {makeRecord("a", 1.0f)}),
                                                       sdk::Matrix4(), kBack);
  EXPECT_EQ(tracked.size(), 1u);  // as the frame left it
  EXPECT_EQ(observer_->take(), (Events{"frame 4", "recognize a", "frame 5", "track a",
                                       "frame -1", "lose a", "stop"}));
}

}  // namespace
}  // namespace zentavio::universal_sdk
