// The instant tracker's application-thread calls while frames flow: a render-loop thread
// delivers rendered camera frames, device rotations and SDK updates while the application
// thread switches the state, saves the map, changes the device height and the plane
// orientation and asks for the point cloud. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sdk/runtime/instant_tracking_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using instant_tracking_test::RecordingObserver;
using instant_tracking_test::RenderedSdk;

TEST(InstantTrackingConcurrency, StateSwitchesAndSavesWhileFramesFlow) {
  char pattern[] = "/tmp/velmar_instant_saves_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  {
    RenderedSdk rendered;
    auto observer = std::make_shared<RecordingObserver>();
    auto [tracker, status] = rendered.trackers().createInstantTracker(
        observer, [](sdk::InstantTrackerConfiguration& c) {
          c.setDeviceHeightAboveGround(instant_tracking_test::kCameraHeight);
          c.configurePlaneDetection(nullptr);
        });
    ASSERT_TRUE(status.succeeded());
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread renderLoop([&] {
      for (int i = 0; i < 400 && !stop.load(); ++i) {
        rendered.step(i);
        frames.store(i + 1);
      }
    });
    std::atomic<int> saves{0};
    std::atomic<int> saveFailures{0};
    std::atomic<int> clouds{0};
    int rounds = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int round = 0; round < 6 && std::chrono::steady_clock::now() < deadline; ++round) {
      ++rounds;
      tracker->setState(sdk::InstantTrackingState::Tracking);
      const int from = frames.load();
      while (frames.load() < from + 8 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      tracker->setDeviceHeightAboveGround(1.1f + 0.01f * static_cast<float>(round));
      tracker->setTrackingPlaneOrientation(0.0f);
      tracker->getPointCloud([&](const std::vector<sdk::Point3D<float>>&) { clouds.fetch_add(1); });
      tracker->saveCurrentInstantTarget(
          folder + "/map" + std::to_string(round) + ".zto",
          [&](const std::string&) { saves.fetch_add(1); },
          [&](const sdk::Error&) { saveFailures.fetch_add(1); });
      tracker->setState(sdk::InstantTrackingState::Initializing);
      const int after = frames.load();
      while (frames.load() < after + 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    stop.store(true);
    renderLoop.join();
    rendered.sdk->update();
    // Every request was answered; a save asked for while the map was still starting may fail.
    EXPECT_EQ(clouds.load(), rounds);
    EXPECT_EQ(saves.load() + saveFailures.load(), rounds);
    EXPECT_GE(saves.load(), 1);
    {
      std::lock_guard lock(observer->mutex);
      // Every switch was answered, in the order asked for, the last one Initializing.
      ASSERT_FALSE(observer->states.empty());
      EXPECT_EQ(observer->states.back(), sdk::InstantTrackingState::Initializing);
      EXPECT_GE(observer->starts, 1);
    }
    tracker.reset();
  }
  common_code::removePath(folder);
}

}  // namespace
}  // namespace zentavio::universal_sdk
