#include "sdk/runtime/universal_sdk_service_manager_worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sdk/core/camera_service.h"
#include "sdk/core/platform_runtime_interface.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/plugin_test_support.h"
#include "sdk/core/sdk_interface.h"
#include "sdk/core/service_manager.h"
#include "sdk/core/universal_camera_interface.h"
#include "sdk/core/version_number.h"
#include "sdk/network/network_manager.h"

namespace zentavio::universal_sdk {
namespace {

// The SDK object's parts the worker reaches, over the fake platform.
class FakeSDK : public SDKInterface {
 public:
  FakeSDK() : runtime_(&platform_, nullptr), worker_(this), services_(&worker_) {
    platform_.camera().attachInterface(camera_.get());
    platform_.connect(runtime_, *camera_);
  }
  ~FakeSDK() override {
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
    return nullptr;
  }
  const VersionNumberInternal& getVersionNumber() const override { return versionNumber(); }
  void lock() override {}
  bool unlock() override { return false; }

  UniversalSDKServiceManagerWorker& worker() { return worker_; }
  sdk::testing::FakePlatformComponent& platform() { return platform_; }

 private:
  sdk::testing::FakePlatformComponent platform_;
  PlatformRuntimeInterface runtime_;
  std::shared_ptr<UniversalCameraInterface> camera_ =
      std::make_shared<UniversalCameraInterface>(&platform_);
  sdk::testing::TestPluginDelegate delegate_;
  PluginManagerInternal plugins_{&delegate_, 0};
  common_code::NetworkManager network_;
  UniversalSDKServiceManagerWorker worker_;
  ServiceManager services_;
};

TEST(UniversalSDKServiceManagerWorkerTest, NamesWithoutAServiceGiveNull) {
  FakeSDK sdk;
  // "computer_vision", "device_motion" and "scheduling" come with their services.
  for (const char* name : {"html", "location", "", "Camera", "x", "camera ", "computer_vision",
                           "device_motion", "scheduling"}) {
    EXPECT_EQ(sdk.worker().createService(name, sdk.getServiceManager()), nullptr) << name;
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
  EXPECT_EQ(camera->getState(), Service::kStateDisabled);
  EXPECT_TRUE(camera->isCameraAvailable());
  EXPECT_EQ(camera->getCameraState(), CameraService::kCameraStopped);
  EXPECT_EQ(sdk.platform().log().count("camera.serviceAttached"), 1);
  EXPECT_EQ(sdk.platform().log().count("camera.setup"), 1);
  // It watches the SDK's plugin manager.
  EXPECT_EQ(sdk.getPluginManager().observerCount(), 1u);
  services.unregisterService("camera");
  EXPECT_EQ(sdk.getPluginManager().observerCount(), 0u);
  EXPECT_EQ(sdk.platform().log().count("camera.serviceDetached"), 1);
}

}  // namespace
}  // namespace zentavio::universal_sdk
