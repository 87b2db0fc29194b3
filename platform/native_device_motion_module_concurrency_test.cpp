#include "platform/native_device_motion_module_internal.h"

#include <gtest/gtest.h>

#include "platform/native_device_motion_module_test_support.h"

namespace zentavio::platform {
namespace {

using namespace native_device_motion_module_test;

class NativeDeviceMotionModuleConcurrency : public NativeDeviceMotionModuleTest {};

TEST_F(NativeDeviceMotionModuleConcurrency, PlayingKeepsOrderAndTheReportInterval) {
  auto sensor = install(20);
  std::vector<OrientationSensorSample> series;
  for (int i = 0; i < 6; ++i) {
    series.push_back(sample(i, {static_cast<float>(i), 0, 0, 0, 1, 0, 0, 0, 1}));
  }
  sensor->setSeries(series);
  auto module = connectedModule();
  std::vector<std::chrono::steady_clock::time_point> times;
  motion_.setRotationEventHandler([&](sdk::DeviceRotationEvent event) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event.getMatrix(), event.getMatrix() + 16);
    times.push_back(std::chrono::steady_clock::now());
  });
  motion_.setupRotationSensor();
  ASSERT_EQ(start(), 1);
  const auto played = std::chrono::steady_clock::now();
  sensor->play();
  ASSERT_TRUE(sensor->waitUntilPlayed(20000));
  // Stopping from this thread while readings may still arrive waits for the one in progress.
  motion_.stopRotationSensor([](bool) {});
  const auto got = events();
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i][0], static_cast<float>(i));
  // The sensor keeps the interval between its own raises; the handler hears each one a
  // little later by a delay that varies with the load, so only the whole span is checked:
  // the sixth reading cannot arrive before five intervals have passed.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(times.size(), 6u);
  EXPECT_GE(times.back() - played, std::chrono::milliseconds(5 * 20));
}

// With the SDK running over a platform that has this module, a replayed series reaches a
// plugin's deviceMotionEvent through the interface, the service and the plugin manager.
class MotionPlatform : public sdk::testing::FakePlatformComponent {
 public:
  sdk::PlatformDeviceMotionModule* getDeviceMotionModule() override { return &motion_; }
  void connect(universal_sdk::PlatformRuntimeInterface& runtime,
               universal_sdk::UniversalCameraInterface& camera) override {
    FakePlatformComponent::connect(runtime, camera);
    motion_.connect();
  }
  void disconnect(universal_sdk::PlatformRuntimeInterface& runtime) override {
    motion_.disconnect();
    FakePlatformComponent::disconnect(runtime);
  }

 private:
  NativeDeviceMotionModuleInternal motion_;
};

class RotationPlugin : public sdk::Plugin {
 public:
  RotationPlugin() : sdk::Plugin("com.example.rotation") {}
  void deviceMotionEvent(const sdk::DeviceRotationEvent& event) override {
    std::lock_guard lock(mutex);
    firstElements.push_back(event.getMatrix()[0]);
  }
  std::mutex mutex;
  std::vector<float> firstElements;
};

TEST_F(NativeDeviceMotionModuleConcurrency, AReplayedSeriesReachesTheRunningSdksPlugins) {
  auto sensor = install();
  std::vector<OrientationSensorSample> series;
  for (int i = 1; i <= 5; ++i) {
    series.push_back(sample(i * 16, {static_cast<float>(i), 0, 0, 0, 1, 0, 0, 0, 1}));
  }
  sensor->setSeries(series);
  char pattern[] = "/tmp/velmar_sdk_XXXXXX";
  const std::string storage = mkdtemp(pattern);
  auto platform = std::make_shared<MotionPlatform>();
  platform->metadata().setDirectories(storage, storage + "/");
  {
    universal_sdk::ZentavioUniversalSDKInternal sdkObject(platform, 0);
    auto plugin = std::make_shared<RotationPlugin>();
    ASSERT_TRUE(sdkObject.getPluginManager().registerPlugin(plugin).succeeded());
    sdkObject.start(nullptr, nullptr);
    ASSERT_TRUE(sdkObject.isRunning());
    universal_sdk::ServiceManager& services = sdkObject.getServiceManager();
    ASSERT_TRUE(services.registerService(universal_sdk::kDeviceMotionServiceName));
    auto* motion = dynamic_cast<universal_sdk::DeviceMotionService*>(
        services.getService(universal_sdk::kDeviceMotionServiceName));
    ASSERT_NE(motion, nullptr);
    motion->acquireRotationSensor(true);
    sensor->play();
    ASSERT_TRUE(sensor->waitUntilPlayed(20000));
    {
      std::lock_guard lock(plugin->mutex);
      EXPECT_EQ(plugin->firstElements, (std::vector<float>{1, 2, 3, 4, 5}));
    }
    sdkObject.stop();
  }
  EXPECT_FALSE(sensor->hasReadingHandlers());
  common_code::removePath(storage + "/plugins");
  common_code::removePath(storage);
}

}  // namespace
}  // namespace zentavio::platform
