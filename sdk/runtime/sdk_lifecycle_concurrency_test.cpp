// The SDK object's trackers and services coming and going while frames flow: the fake camera
// waits for the frame in progress on stop, as the platform's does, and every delivery ends in a
// tick (the SDK's update) on the camera thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_system.h"
#include "sdk/core/camera_frame_input_plugin_module.h"
#include "sdk/core/computer_vision_service_interface.h"
#include "sdk/core/plugin.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/service_manager.h"
#include "sdk/core/service_names.h"
#include "sdk/runtime/computer_vision_service.h"
#include "sdk/runtime/zentavio_universal_sdk.h"

namespace zentavio::universal_sdk {
namespace {

using namespace std::chrono_literals;
using sdk::testing::Completion;
using sdk::testing::FakePlatformComponent;

// Runs work on its own thread and aborts the process when it does not return within the
// bound: a deadlock ends the test with this message (and the sanitizer's report) instead of a
// hang.
void runBounded(const char* what, std::function<void()> work,
                std::chrono::seconds bound = std::chrono::seconds(60)) {
  std::packaged_task<void()> task(std::move(work));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %lld s: deadlock\n", what,
                 static_cast<long long>(bound.count()));
    std::abort();
  }
  runner.join();
  done.get();
}

// An SDK object over the fake platform whose camera thread delivers frames, each followed by a
// tick, for as long as the camera runs.
struct SdkLifecycleConcurrency : ::testing::Test {
  SdkLifecycleConcurrency() {
    char pattern[] = "/tmp/velmar_sdk_XXXXXX";
    storage = mkdtemp(pattern);
    platform->metadata().setDirectories(storage, storage + "/");
    platform->camera().setCompletion(Completion::Immediately);
    sdk = std::make_unique<ZentavioUniversalSDKInternal>(platform, 0);
  }
  ~SdkLifecycleConcurrency() override {
    stopFrames();
    sdk.reset();
    common_code::removePath(storage + "/plugins");
    common_code::removePath(storage);
  }

  void startFrames() {
    cameraThread = std::thread([this] {
      const std::vector<unsigned char> pixels(16 * 16 * 3 / 2, 128);
      while (!stopping.load()) {
        if (!platform->camera().isCameraRunning()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        sdk::CameraFrame frame = sdk::testing::makeTestFrame(1, {16, 16}, 60.0f, pixels);
        platform->camera().deliverFrame(frame, [this] { sdk->update(); });
        delivered.fetch_add(1);
      }
    });
  }
  void stopFrames() {
    stopping.store(true);
    if (cameraThread.joinable()) cameraThread.join();
  }
  // True when `count` more frames were delivered within the bound.
  bool framesKeepComing(int count) {
    const int64_t from = delivered.load();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (delivered.load() < from + count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::string storage;
  std::shared_ptr<FakePlatformComponent> platform = std::make_shared<FakePlatformComponent>();
  std::unique_ptr<ZentavioUniversalSDKInternal> sdk;
  std::thread cameraThread;
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> delivered{0};
};

// The application's order: a tracker made before Start with the camera, released while the
// frames flow. The release neither waits for the frame in progress under a lock the frame's
// tick needs, nor stops the camera the application's start asked for. Before the mend 50 of 50
// rounds hung here (the release held the registry while the camera's stop waited for the tick).
TEST_F(SdkLifecycleConcurrency, ReleasingTheTrackerMadeBeforeStartKeepsTheCamera) {
  startFrames();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto [tracker, status] =
        sdk->getTrackerManager()->createImageTracker(nullptr, nullptr, nullptr);
    ASSERT_TRUE(status.succeeded());
    if (round == 0) {
      sdk->start([](sdk::StartupConfiguration& c) { c.setCameraServiceEnabled(true); }, nullptr);
      ASSERT_TRUE(sdk->isRunning());
    }
    ASSERT_TRUE(framesKeepComing(3));
    runBounded("Releasing the last image tracker", [&tracker] { tracker.reset(); });
    EXPECT_FALSE(sdk->getServiceManager().hasService(kComputerVisionServiceName));
    EXPECT_TRUE(sdk->getServiceManager().hasService(kCameraServiceName));
    EXPECT_TRUE(platform->camera().isCameraRunning());
    EXPECT_TRUE(framesKeepComing(3));
    EXPECT_TRUE(sdk->isRunning());
  }
  // The SDK's own stop holds the registry while it stops the camera: the platform holds the
  // ticks off around it, as the frames end here first.
  stopFrames();
  sdk->stop();
}

// A plugin that only supplies camera frames (its module is never asked for one here).
class CameraInputPlugin : public sdk::Plugin {
 public:
  explicit CameraInputPlugin(std::string identifier) : sdk::Plugin(std::move(identifier)) {
    setCameraFrameInputPluginModule(std::make_unique<sdk::CameraFrameInputPluginModule>());
  }
};

// Camera-input plugins registered, switched off and on, and removed while the camera's frames
// flow and tick: the camera service answers a registration by stopping the platform camera,
// which waits for the frame in progress, so no lock that tick needs may be held meanwhile.
// Before the mend the registration hung here within a few rounds (it notified under the plugin
// lock the tick's plugin update takes).
TEST_F(SdkLifecycleConcurrency, CameraInputPluginsComeAndGoWhileFramesTick) {
  startFrames();
  sdk->start([](sdk::StartupConfiguration& c) { c.setCameraServiceEnabled(true); }, nullptr);
  ASSERT_TRUE(sdk->isRunning());
  sdk::PluginManager& plugins = sdk->getPluginManager();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(framesKeepComing(2));
    auto plugin = std::make_shared<CameraInputPlugin>("input" + std::to_string(round));
    runBounded("Registering a camera-input plugin",
               [&] { EXPECT_TRUE(plugins.registerPlugin(plugin).succeeded()); });
    plugin->setEnabled(false);
    std::this_thread::sleep_for(2ms);
    plugin->setEnabled(true);
    runBounded("Removing a camera-input plugin", [&] {
      EXPECT_TRUE(plugins.removePlugin(plugin->getIdentifier()).succeeded());
    });
    // Without the plugin the service goes back to the platform camera.
    sdk->getServiceManager().unregisterService(kCameraServiceName);
    sdk->getServiceManager().registerService(kCameraServiceName);
  }
  stopFrames();
  sdk->stop();
}

// The number of trackers the computer-vision service holds; -1 without the service.
int registeredTrackers(ServiceManager& services) {
  int count = -1;
  services.performOnComputerVisionService([&](ComputerVisionServiceInterface& service) {
    count = static_cast<int>(static_cast<ComputerVisionService&>(service).registeredTrackerCount());
  });
  return count;
}

// Two application threads make and release the last image tracker over and over: a creation
// never finds the service going between its check and its registration, and a tracker never
// loses its service while it lives. Before the mend about one round in three refused a
// creation or left a live tracker without its service.
TEST_F(SdkLifecycleConcurrency, CreatingAndReleasingTheLastTrackerDoNotInterleave) {
  constexpr int kRounds = 400;
  std::atomic<int> refused{0};
  std::atomic<int> orphaned{0};
  auto churn = [&] {
    for (int round = 0; round < kRounds; ++round) {
      auto [tracker, status] =
          sdk->getTrackerManager()->createImageTracker(nullptr, nullptr, nullptr);
      if (!status.succeeded() || !tracker) {
        refused.fetch_add(1);
        continue;
      }
      if (registeredTrackers(sdk->getServiceManager()) < 1) orphaned.fetch_add(1);
      tracker.reset();
    }
  };
  runBounded("Creating and releasing trackers on two threads", [&] {
    std::thread other(churn);
    churn();
    other.join();
  });
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(orphaned.load(), 0);
  EXPECT_FALSE(sdk->getServiceManager().hasService(kComputerVisionServiceName));
}

}  // namespace
}  // namespace zentavio::universal_sdk
