#pragma once

#include <functional>

#include "sdk/core/platform_module.h"
#include "sdk/core/sensor_event.h"

namespace zentavio::universal_sdk {
class UniversalDeviceMotionInterface;
}

namespace zentavio::sdk {

// The base of a platform's device-motion module. Connecting binds the module's eight sensor
// operations as the core device-motion interface's handlers; disconnecting clears the set-up,
// start and stop handlers of both kinds and leaves the two teardown handlers bound, so the
// core can still tear a sensor down. The defaults are those of a platform without the sensor
// kind: set-up and teardown do nothing, start and stop drop their completion uncalled.
// sendDeviceRotationEvent runs on the platform's sensor thread.
class PlatformDeviceMotionModule : public PlatformModule {
 public:
  // Stores the core interface the module drives (not owned; the SDK object's, attached before
  // the module is connected).
  virtual void attachInterface(universal_sdk::UniversalDeviceMotionInterface* deviceMotionInterface) {
    deviceMotionInterface_ = deviceMotionInterface;
  }
  universal_sdk::UniversalDeviceMotionInterface* deviceMotionInterface() const {
    return deviceMotionInterface_;
  }

  virtual void setupRotation() {}
  virtual void startRotation(std::function<void(bool)> /*completion*/) {}
  virtual void stopRotation(std::function<void(bool)> /*completion*/) {}
  virtual void teardownRotation() {}
  virtual void setupOrientation() {}
  virtual void startOrientation(std::function<void(bool)> /*completion*/) {}
  virtual void stopOrientation(std::function<void(bool)> /*completion*/) {}
  virtual void teardownOrientation() {}

  // Hands the event to the interface; dropped while none is attached.
  void sendDeviceRotationEvent(const DeviceRotationEvent& event);

 protected:
  void doConnect() override;
  void doDisconnect() override;

 private:
  universal_sdk::UniversalDeviceMotionInterface* deviceMotionInterface_ = nullptr;  // not owned
};

}  // namespace zentavio::sdk
