#pragma once

#include <memory>

namespace zentavio::sdk {
class ZentavioPlatformComponent;
}

namespace zentavio::common_code {
class NetworkManager;
}

namespace zentavio::universal_sdk {

class PlatformTrackingInterface;
class PluginManagerInternal;
class ServiceManager;
class UniversalCameraInterface;
class UniversalDeviceMotionInterface;
class VersionNumberInternal;

// The SDK object's parts as its own components reach them (the service worker creates services
// from them). The SDK object implements it; every part lives as long as the SDK object.
class SDKInterface {
 public:
  virtual ~SDKInterface() = default;
  virtual PluginManagerInternal& getPluginManager() = 0;
  virtual common_code::NetworkManager& getNetworkManager() = 0;
  virtual ServiceManager& getServiceManager() = 0;
  virtual const ServiceManager& getServiceManager() const = 0;
  virtual sdk::ZentavioPlatformComponent* getPlatformComponent() = 0;
  // A new shared reference to the core camera interface.
  virtual std::shared_ptr<UniversalCameraInterface> getCameraInterface() = 0;
  virtual std::shared_ptr<PlatformTrackingInterface> getPlatformTrackingInterface() = 0;
  virtual std::shared_ptr<UniversalDeviceMotionInterface> getDeviceMotionInterface() = 0;
  virtual const VersionNumberInternal& getVersionNumber() const = 0;
  // Locks the SDK mutex; throws std::system_error when this object already holds it.
  virtual void lock() = 0;
  // Unlocks it when held: true; otherwise false and nothing happens.
  virtual bool unlock() = 0;
};

}  // namespace zentavio::universal_sdk
