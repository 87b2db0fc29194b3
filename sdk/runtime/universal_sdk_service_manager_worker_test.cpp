/*
 * Checks which names the worker turns into services, and what registering and unregistering them
 * does to the parts around them. A fake SDK object joins a real plugin manager, service manager
 * and worker to a fake platform. Registration goes through the service manager, which reaches the
 * worker, which in turn asks the fake for its parts. The tests then read the outcome from service
 * types and states, the platform's call log and the plugin manager's observer count.
 */
#include "sdk/runtime/universal_sdk_service_manager_worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sdk/core/camera_service.h"
#include "sdk/core/device_motion_service.h"
#include "sdk/core/scheduling_service.h"
#include "sdk/core/platform_runtime_interface.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/platform_tracking_interface.h"
#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/plugin_test_support.h"
#include "sdk/core/sdk_interface.h"
#include "sdk/core/service_manager.h"
#include "sdk/core/universal_camera_interface.h"
#include "sdk/core/universal_device_motion_interface.h"
#include "sdk/core/version_number.h"
#include "sdk/network/network_manager.h"
#include "sdk/runtime/computer_vision_service.h"

namespace zentavio::universal_sdk {
namespace {

// The SDK object's parts the worker reaches, over the fake platform.
class FakeSDK : public SDKInterface {
 public:
  // Handing out `this` before construction ends is harmless here, as the worker's constructor only
  // stores the pointer. The body runs after the member initializers, so `camera_` already exists
  // when it is attached.
  FakeSDK() : runtime_(&platform_, nullptr), worker_(this), services_(&worker_) {
    platform_.camera().attachInterface(camera_.get());
    platform_.connect(runtime_, *camera_);
  }
  ~FakeSDK() override {
    // Services go first, while the platform is still connected and the plugin manager, camera and
    // motion parts they were built over are still alive; only then is the runtime disconnected.
    services_.deleteAllServices();
    platform_.disconnect(runtime_);
  }

  PluginManagerInternal& getPluginManager() override { return plugins_; }
  common_code::NetworkManager& getNetworkManager() override { return network_; }
  ServiceManager& getServiceManager() override { return services_; }
  const ServiceManager& getServiceManager() const override { return services_; }
  sdk::ZentavioPlatformComponent* getPlatformComponent() override { return &platform_; }
  std::shared_ptr<UniversalCameraInterface> getCameraInterface() override { return camera_; }
  std::shared_ptr<PlatformTrackingInterface> getPlatformTrackingInterface() override {
    return tracking_;
  }
  std::shared_ptr<UniversalDeviceMotionInterface> getDeviceMotionInterface() override {
    return motion_;
  }
  const VersionNumberInternal& getVersionNumber() const override { return versionNumber(); }
  // Locking does nothing, so this fake suits only tests that use it from one thread.
  void lock() override {}
  bool unlock() override { return false; }

  UniversalSDKServiceManagerWorker& worker() { return worker_; }
  sdk::testing::FakePlatformComponent& platform() { return platform_; }

 private:
  // Declaration order matters: members are built top to bottom and destroyed in reverse. The
  // platform precedes the runtime and camera that take its address, the delegate precedes the
  // plugin manager, and the worker precedes the service manager that points to it.
  sdk::testing::FakePlatformComponent platform_;
  PlatformRuntimeInterface runtime_;
  std::shared_ptr<UniversalCameraInterface> camera_ =
      std::make_shared<UniversalCameraInterface>(&platform_);
  std::shared_ptr<PlatformTrackingInterface> tracking_ =
      std::make_shared<PlatformTrackingInterface>();
  std::shared_ptr<UniversalDeviceMotionInterface> motion_ =
      std::make_shared<UniversalDeviceMotionInterface>();
  sdk::testing::TestPluginDelegate delegate_;
  PluginManagerInternal plugins_{&delegate_, 0};
  common_code::NetworkManager network_;
  UniversalSDKServiceManagerWorker worker_;
  ServiceManager services_;
};

TEST(UniversalSDKServiceManagerWorkerTest, NamesWithoutAServiceGiveNull) {
  FakeSDK sdk;
  // Besides unknown names, the list holds near misses: "Camera" and "Scheduling" differ in case
  // and "camera " has a trailing space, so matching has to be exact.
  for (const char* name : {"html", "location", "", "Camera", "x", "camera ", "Scheduling"}) {
    EXPECT_EQ(sdk.worker().createService(name, sdk.getServiceManager()), nullptr) << name;
    // A null from the worker must surface as a failed registration.
    EXPECT_FALSE(sdk.getServiceManager().registerService(name)) << name;
  }
  EXPECT_EQ(sdk.platform().log().count("camera.serviceAttached"), 0);
}

TEST(UniversalSDKServiceManagerWorkerTest, CameraIsACameraServiceOverTheSDKParts) {
  FakeSDK sdk;
  ServiceManager& services = sdk.getServiceManager();
  ASSERT_TRUE(services.registerService("camera"));
  auto* camera = dynamic_cast<CameraService*>(services.getService("camera"));
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->getName(), "camera");
  // Registering only creates the service: it stays disabled with its camera stopped, although a
  // camera is available.
  EXPECT_EQ(camera->getState(), Service::kStateDisabled);
  EXPECT_TRUE(camera->isCameraAvailable());
  EXPECT_EQ(camera->getCameraState(), CameraService::kCameraStopped);
  // Exactly one attach shows that a single camera service reached the platform; the detach count
  // below must match it.
  EXPECT_EQ(sdk.platform().log().count("camera.serviceAttached"), 1);
  EXPECT_EQ(sdk.platform().log().count("camera.setup"), 1);
  // It watches the SDK's plugin manager.
  EXPECT_EQ(sdk.getPluginManager().observerCount(), 1u);
  services.unregisterService("camera");
  // The count returning from 1 to 0 shows that the removed service no longer observes the plugin
  // manager, which outlives it.
  EXPECT_EQ(sdk.getPluginManager().observerCount(), 0u);
  EXPECT_EQ(sdk.platform().log().count("camera.serviceDetached"), 1);
}

TEST(UniversalSDKServiceManagerWorkerTest, TheOtherServiceNamesGiveTheirServices) {
  FakeSDK sdk;
  ServiceManager& services = sdk.getServiceManager();
  ASSERT_TRUE(services.registerService("scheduling"));
  EXPECT_NE(dynamic_cast<SchedulingService*>(services.getService("scheduling")), nullptr);
  // Scheduling is enabled as soon as it is registered, whereas device motion below starts
  // disabled.
  EXPECT_EQ(services.getService("scheduling")->getState(), Service::kStateEnabled);
  ASSERT_TRUE(services.registerService("device_motion"));
  EXPECT_NE(dynamic_cast<DeviceMotionService*>(services.getService("device_motion")), nullptr);
  EXPECT_EQ(services.getService("device_motion")->getState(), Service::kStateDisabled);
  // The computer-vision service brings the camera service it needs.
  ASSERT_TRUE(services.registerService("computer_vision"));
  EXPECT_NE(dynamic_cast<ComputerVisionService*>(services.getService("computer_vision")),
            nullptr);
  EXPECT_TRUE(services.hasService("camera"));
  // Counts runs of the callable: one while the service exists, and still one after the second
  // attempt, which must return false without calling it.
  int calls = 0;
  EXPECT_TRUE(services.performOnComputerVisionService(
      [&](ComputerVisionServiceInterface&) { ++calls; }));
  EXPECT_EQ(calls, 1);
  // Without trackers the camera it registered goes with it.
  services.unregisterService("computer_vision");
  EXPECT_FALSE(services.hasService("computer_vision"));
  EXPECT_FALSE(services.hasService("camera"));
  EXPECT_FALSE(services.performOnComputerVisionService(
      [&](ComputerVisionServiceInterface&) { ++calls; }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zentavio::universal_sdk
