// The tracker manager's AR bridges: creation, release and the one-at-a-time rule.
#include <iostream>

#include "sdk/core/platform_component.h"
#include "sdk/core/platform_tracking_module.h"
#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/sdk_interface.h"
#include "sdk/trackers/ar_bridge_internal.h"
#include "sdk/trackers/tracker_manager_internal.h"

namespace zentavio::sdk {

// Answers with a null handle and error 1, and uses neither the listener nor the configure
// function.
CreationResult<ARBridge> TrackerManager::createARBridge(
    std::shared_ptr<ARBridgeErrorListener> /*errorListener*/,
    std::function<void(ARBridgeConfiguration&)> /*configure*/) {
  return {nullptr,
          CallStatus(0, Error(1, "com.zentavio.tracker_manager",
                              "This tracker manager does not create AR bridges", nullptr))};
}

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

namespace {

constexpr const char* kARKitPlugin = "com.zentavio.arkit";
constexpr const char* kARCorePlugin = "com.zentavio.arcore";

bool platformTrackingPluginRegistered(PluginManagerInternal& plugins) {
  return plugins.getPlugin(kARKitPlugin) != nullptr || plugins.getPlugin(kARCorePlugin) != nullptr;
}

}  // namespace

// Reads the atomic without registrationMutex, so the number may be out of date as soon as it is
// returned.
int TrackerManagerInternal::arBridgeCount() const { return shared_->arBridges.load(); }

sdk::CreationResult<sdk::ARBridge> TrackerManagerInternal::createARBridge(
    std::shared_ptr<sdk::ARBridgeErrorListener> errorListener,
    std::function<void(sdk::ARBridgeConfiguration&)> configure) {
  // Platform-assisted instant tracking is not available here, so no instant tracker excludes a
  // bridge (1009).
  std::unique_lock registration(shared_->registrationMutex);
  // The check and the increment below happen under one hold of registrationMutex, so two threads
  // cannot both see 0 and each create a bridge. With one bridge alive, the call ends here and
  // configure is not run.
  if (shared_->arBridges.load() >= 1) {
    return {nullptr, sdk::CallStatus(0, sdk::Error(1008, kErrorDomain,
                                                   "Creating an additional AR Bridge is not "
                                                   "allowed",
                                                   nullptr))};
  }
  auto configuration = std::make_shared<ARBridgeConfigurationInternal>();
  // Runs with registrationMutex held and before the plugin check, so it is called even when
  // creation then ends in 1006.
  if (configure) configure(*configuration);

  PluginManagerInternal& plugins = sdk_->getPluginManager();
  // With neither plugin present at this point, one found under these names at release was
  // registered later, so removing it does not take away an earlier registration.
  if (platformTrackingPluginRegistered(plugins)) {
    return {nullptr, sdk::CallStatus(
                         0, sdk::Error(1006, kErrorDomain, "Failed to create AR Bridge", nullptr))};
  }
  std::shared_ptr<sdk::Plugin> plugin;
  sdk::ZentavioPlatformComponent* component = sdk_->getPlatformComponent();
  if (component != nullptr && component->getTrackingModule() != nullptr) {
    component->getTrackingModule()->getTrackingPlugin(plugin, 0);
  }
  // This platform has none: the plugin manager refuses the empty pointer with its own error.
  plugins.registerPlugin(plugin);
  auto* bridge = new ARBridgeInternal(plugin, configuration, std::move(errorListener));
  shared_->arBridges.fetch_add(1);
  // The deleter locks registrationMutex itself, and shared_ptr calls it if its own allocation
  // fails, so the lock must be given up first.
  registration.unlock();

  // The deleter holds its own reference, so the mutexes, the flag and the counter outlive the
  // manager if the application keeps the bridge longer.
  std::shared_ptr<Shared> shared = shared_;
  std::shared_ptr<sdk::ARBridge> handle(bridge, [this, shared](ARBridgeInternal* b) {
    // Held to the end of the deleter and taken before registrationMutex. The manager and sdk_ are
    // used only after ended was seen false under this lock; otherwise the bridge is just deleted.
    std::lock_guard lifetime(shared->lifetimeMutex);
    if (shared->ended) {
      std::cout << "Zentavio SDK detected that the plugin '" << static_cast<const void*>(b)
                << "' was deleted after the Zentavio SDK itself was destructed. This is ok but "
                   "the situation might be unintentionally.\n";
      delete b;
      return;
    }
    std::lock_guard registration(shared->registrationMutex);
    // The bridge is destroyed before its plugin is taken out of the plugin manager.
    delete b;
    // fetch_sub returns the value before the subtraction, so 1 means the count is now 0 and the
    // last bridge is gone.
    if (shared->arBridges.fetch_sub(1) == 1) {
      PluginManagerInternal& plugins = sdk_->getPluginManager();
      if (plugins.getPlugin(kARKitPlugin)) {
        plugins.removePlugin(kARKitPlugin);
      } else if (plugins.getPlugin(kARCorePlugin)) {
        plugins.removePlugin(kARCorePlugin);
      }
    }
  });
  return {std::move(handle), sdk::CallStatus::makeSuccess()};
}

}  // namespace zentavio::universal_sdk
