/*
 * Closes a public tracker while a second thread is still sending it notifications, and checks that
 * Close succeeds and leaves the target table empty of a key that thread kept refilling. Each round
 * delays Close by 50 microseconds more, from 0 to 950, so it meets the notifications at different
 * points.
 */
#include <gtest/gtest.h>

#include "api/image_tracking_test_support.h"

namespace zentavio::sdk::api {
namespace {

using namespace image_tracking_test;

class PublicTrackingConcurrencyTest : public PublicTrackingFixture {};

TEST_F(PublicTrackingConcurrencyTest, CloseDuringNotificationsIsSound) {
  for (int round = 0; round < 20; ++round) {
    auto tracker = createTracker();
    // The engine thread calls through this shared pointer, so the bridge stays alive for
    // notifications that arrive after Close.
    std::shared_ptr<sdk::ImageTrackerObserver> bridge = core.lastObserver;
    std::atomic<int> reads{0};
    EventToken token = 0;
    ASSERT_EQ(tracker->add_TrackedTarget(
                  makeDelegate<ImageTrackerTrackedTargetEventHandler>(
                      [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals* target) {
                        if (target == nullptr) return;
                        int32_t value = 0;
                        target->get_SecondMillimeterValue(&value);
                        ++reads;
                      })
                      .get(),
                  &token),
              S_OK);
    std::thread engine([&] {
      for (int i = 0; i < 200; ++i) {
        ImageTargetInternal target(nullptr, makeRecord("t" + std::to_string(i % 4), 1, 0.1f, 50),
                                   kBack);
        target.updateDistanceToCamera();
        bridge->didRecognizeTarget(target);
        bridge->didTrackTarget(target);
        if (i % 3 == 0) bridge->didLoseTarget(target);
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    EXPECT_EQ(tracker.as<component::IClosable>()->Close(), S_OK);
    engine.join();
    // Name "t0" with id 1 gives this key. Checking after the join also covers recognitions that
    // arrived after Close.
    EXPECT_FALSE(static_cast<ImageTracker*>(tracker.get())->findTarget("t01"));
  }
}

}  // namespace
}  // namespace zentavio::sdk::api
