#pragma once

#include <functional>
#include <memory>

#include "sdk/core/platform_module.h"

namespace zentavio::universal_sdk {
class PlatformTrackingInterface;
}

namespace zentavio::sdk {

class Plugin;

// The module through which a platform could offer tracking of its own (platform-assisted
// instant tracking, an AR bridge). This base answers for a platform that offers none: its
// availability is 2 (not available), and it has no tracking plugin. The SDK object attaches the
// core's tracking interface, which is also the module's tracking-parameters handle.
class PlatformTrackingModule : public PlatformModule {
 public:
  static constexpr int kNotAvailable = 2;

  void connect() override {}
  void disconnect() override {}

  // Stores the tracking interface (not owned).
  virtual void attachInterface(universal_sdk::PlatformTrackingInterface* trackingInterface) {
    trackingInterface_ = trackingInterface;
  }
  universal_sdk::PlatformTrackingInterface* getTrackingParameters() const {
    return trackingInterface_;
  }

  // Calls the callback once, before returning, with the availability code.
  virtual void queryAvailability(std::function<void(int)> callback);
  // Platform-assisted tracking is used only above 2.
  virtual int getAvailability() const { return kNotAvailable; }
  // Leaves `plugin` as it is (empty) whatever the kind.
  virtual void getTrackingPlugin(std::shared_ptr<Plugin>& plugin, int kind);

 private:
  universal_sdk::PlatformTrackingInterface* trackingInterface_ = nullptr;  // not owned
};

}  // namespace zentavio::sdk
