#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/core/build_information.h"
#include "sdk/core/calibration_manager_internal.h"
#include "sdk/core/geo_location_manager_internal.h"
#include "sdk/core/platform_runtime_interface.h"
#include "sdk/core/platform_tracking_interface.h"
#include "sdk/core/plugin_manager.h"
#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/runtime_module_interface.h"
#include "sdk/core/sdk_interface.h"
#include "sdk/core/service_manager.h"
#include "sdk/core/types/error.h"
#include "sdk/core/universal_camera_interface.h"
#include "sdk/core/universal_device_motion_interface.h"
#include "sdk/core/universal_sdk_resource_manager_worker.h"
#include "sdk/network/network_manager.h"
#include "sdk/network/resource_manager.h"
#include "sdk/runtime/startup_configuration.h"
#include "sdk/runtime/universal_sdk_service_manager_worker.h"
#include "sdk/trackers/tracker_manager_internal.h"

namespace zentavio::sdk {
class ZentavioPlatformComponent;
}

namespace zentavio::universal_sdk {

// The storage path followed by "plugins", with a "/" between unless the path ends in one ("" gives
// "/plugins").
std::string makePluginDirectory(const std::string& storageDirectory);

// The display calibration's file in the application's data folder ("" without a folder).
std::string makeCalibrationFilePath(const std::string& applicationDataDirectory);

// The root of the SDK core: creates, wires, owns and tears down the platform interfaces, the
// service manager and the plugin manager over a platform component; starts and stops them; runs
// the per-frame passes the platform runtime forwards.
//
// Threads: construction, start, stop and destruction on the application's thread (the caller
// serialises them); update, render and surfaceSizeChanged on the render loop; lock/unlock from
// any thread. Neither copyable nor movable: its parts hold its address.
class ZentavioUniversalSDKInternal : public SDKInterface,
                                     public sdk::RuntimeModuleInterface,
                                     public PluginManagerInternalDelegate,
                                     public sdk::PluginManagerObserver {
 public:
  using ConfigureCallable = std::function<void(sdk::StartupConfiguration&)>;
  using CompletionCallable = std::function<void(bool, std::unique_ptr<sdk::Error>)>;

  ZentavioUniversalSDKInternal(std::shared_ptr<sdk::ZentavioPlatformComponent> component,
                               int option);
  // Stops a running SDK first, then tears down in reverse order of construction.
  ~ZentavioUniversalSDKInternal() override;
  ZentavioUniversalSDKInternal(const ZentavioUniversalSDKInternal&) = delete;
  ZentavioUniversalSDKInternal& operator=(const ZentavioUniversalSDKInternal&) = delete;

  // Runs the start sequence unless running (or starting): neither callable is called then. The
  // completion of a successful start runs before the running flag is set; a start made inside
  // it does nothing, a stop made inside it runs right after the flag is set. Both callables are
  // destroyed before start returns.
  void start(ConfigureCallable configure, CompletionCallable completion);
  void stop();
  bool isRunning() override { return running_.load(); }

  // SDKInterface
  PluginManagerInternal& getPluginManager() override { return pluginManager_; }
  common_code::NetworkManager& getNetworkManager() override { return networkManager_; }
  // Fetches target collections and other resources for the trackers.
  ResourceManager& getResourceManager() { return resourceManager_; }
  ServiceManager& getServiceManager() override { return serviceManager_; }
  const ServiceManager& getServiceManager() const override { return serviceManager_; }
  sdk::ZentavioPlatformComponent* getPlatformComponent() override {
    return platformComponent_.get();
  }
  std::shared_ptr<UniversalCameraInterface> getCameraInterface() override {
    return cameraInterface_;
  }
  std::shared_ptr<PlatformTrackingInterface> getPlatformTrackingInterface() override {
    return trackingInterface_;
  }
  std::shared_ptr<UniversalDeviceMotionInterface> getDeviceMotionInterface() override {
    return deviceMotionInterface_;
  }
  const VersionNumberInternal& getVersionNumber() const override;
  sdk::TrackerManager* getTrackerManager() override { return trackerManager_.get(); }
  // The display calibration, loaded at construction from the application's data folder and
  // kept current with the surface size.
  CalibrationManagerInternal& getCalibrationManager() { return calibrationManager_; }
  GeoLocationManagerInternal& getGeoLocationManager() { return geoLocationManager_; }
  // Waits for another thread's hold; throws std::system_error (resource_deadlock_would_occur)
  // when the calling thread already holds it.
  void lock() override;
  // False when the calling thread does not hold the lock.
  bool unlock() override;

  // RuntimeModuleInterface: the per-frame passes, whether or not the SDK runs.
  void update() override;
  void render() override;
  void surfaceSizeChanged(sdk::Size<int> size) override;
  void cameraToSurfaceAngleChanged(float /*degrees*/) override {}

  // PluginManagerInternalDelegate; a plugin with an enabled camera-frame input module brings the
  // "camera" service as it registers.
  std::string getPluginDirectory() override { return pluginDirectory_; }
  void pluginRegistering(sdk::Plugin& plugin) override;
  PluginParameterCollectionInternal createPluginParameterCollection() override;

  // PluginManagerObserver: every change is passed to the platform component.
  void pluginAdded(sdk::Plugin& plugin) override;
  void pluginRemoved(sdk::Plugin& plugin) override;
  void pluginEnabled(sdk::Plugin& plugin) override;
  void pluginDisabled(sdk::Plugin& plugin) override;

 private:
  void applyLogging(const StartupConfigurationInternal& configuration);

  std::atomic<bool> running_{false};
  bool starting_ = false;       // inside start; application thread only
  bool stopRequested_ = false;  // a stop made inside the start's completion
  std::mutex sdkMutex_;
  std::atomic<std::thread::id> sdkMutexHolder_{};
  std::shared_ptr<sdk::ZentavioPlatformComponent> platformComponent_;
  sdk::UniversalSDKResourceManagerWorker resourceWorker_;
  // After the worker it asks for the cache folder; joins its loader when destroyed.
  ResourceManager resourceManager_;
  std::shared_ptr<PlatformRuntimeInterface> runtimeInterface_;
  std::shared_ptr<UniversalCameraInterface> cameraInterface_;
  std::shared_ptr<PlatformTrackingInterface> trackingInterface_;
  std::shared_ptr<UniversalDeviceMotionInterface> deviceMotionInterface_;
  UniversalSDKServiceManagerWorker serviceWorker_;
  ServiceManager serviceManager_;
  PluginManagerInternal pluginManager_;
  CalibrationManagerInternal calibrationManager_;
  GeoLocationManagerInternal geoLocationManager_{&serviceManager_};
  // Destroyed before the plugin manager: closes the sessions still listed and joins its thread.
  common_code::NetworkManager networkManager_;
  std::string pluginDirectory_;
  // Made once the plugin and service managers exist; its trackers may outlive it.
  std::unique_ptr<TrackerManagerInternal> trackerManager_;
};

// The facade the public layer keeps: holds the core object and forwards to it.
class ZentavioUniversalSDK {
 public:
  ZentavioUniversalSDK(std::shared_ptr<sdk::ZentavioPlatformComponent> component, int option)
      : sdk_(std::make_shared<ZentavioUniversalSDKInternal>(std::move(component), option)) {}
  virtual ~ZentavioUniversalSDK() = default;

  void start(ZentavioUniversalSDKInternal::ConfigureCallable configure,
             ZentavioUniversalSDKInternal::CompletionCallable completion) {
    sdk_->start(std::move(configure), std::move(completion));
  }
  void stop() { sdk_->stop(); }
  bool isRunning() const { return sdk_->isRunning(); }
  PluginManagerInternal& getPluginManager() { return sdk_->getPluginManager(); }
  sdk::TrackerManager* getTrackerManager() { return sdk_->getTrackerManager(); }
  CalibrationManagerInternal& getCalibrationManager() { return sdk_->getCalibrationManager(); }
  GeoLocationManagerInternal& getGeoLocationManager() { return sdk_->getGeoLocationManager(); }
  // The process-wide build record; it does not need the core object.
  static const sdk::BuildInformation& getBuildInformation() { return buildInformation(); }

 private:
  std::shared_ptr<ZentavioUniversalSDKInternal> sdk_;
};

}  // namespace zentavio::universal_sdk
