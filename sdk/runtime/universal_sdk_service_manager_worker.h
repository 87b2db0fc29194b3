#pragma once

#include <string>

#include "sdk/core/service_manager.h"

namespace zentavio::universal_sdk {

class SDKInterface;

// The SDK object's service factory: "camera" gives a camera service over the SDK object's
// plugin manager and camera interface, "computer_vision" the computer-vision service,
// "device_motion" the device-motion service over the SDK object's device-motion interface and
// "scheduling" the scheduling service. Every other name, "html" and "location" included, gives
// null.
class UniversalSDKServiceManagerWorker : public ServiceManagerWorker {
 public:
  // The SDK object is not owned and outlives the worker.
  explicit UniversalSDKServiceManagerWorker(SDKInterface* sdk) : sdk_(sdk) {}

  Service* createService(const std::string& name, ServiceManager& owner) override;

 private:
  SDKInterface* sdk_;  // not owned
};

}  // namespace zentavio::universal_sdk
