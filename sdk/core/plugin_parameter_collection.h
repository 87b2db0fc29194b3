#pragma once

#include "sdk/core/camera_parameters.h"
#include "sdk/core/runtime_parameters.h"

namespace zentavio::universal_sdk {
class PlatformTrackingInterface;
}

namespace zentavio::sdk {

// What a plugin is handed while it is initialised: handles on the platform's runtime, camera
// and tracking parameters. A temporary of the registration; a plugin that needs a handle later
// copies it (the objects it refers to outlive every plugin). Any handle may be null.
class PluginParameterCollection {
 public:
  virtual ~PluginParameterCollection() = default;
  virtual RuntimeParameters* getRuntimeParameters() = 0;
  virtual const RuntimeParameters* getRuntimeParameters() const = 0;
  virtual CameraParameters* getCameraParameters() = 0;
  virtual const CameraParameters* getCameraParameters() const = 0;
  virtual universal_sdk::PlatformTrackingInterface* getTrackingParameters() = 0;
  virtual const universal_sdk::PlatformTrackingInterface* getTrackingParameters() const = 0;
};

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

// The SDK object's collection: the three handles read from the platform modules (not owned).
class PluginParameterCollectionInternal : public sdk::PluginParameterCollection {
 public:
  PluginParameterCollectionInternal(sdk::RuntimeParameters* runtimeParameters,
                                    sdk::CameraParameters* cameraParameters,
                                    PlatformTrackingInterface* trackingParameters)
      : runtimeParameters_(runtimeParameters),
        cameraParameters_(cameraParameters),
        trackingParameters_(trackingParameters) {}

  sdk::RuntimeParameters* getRuntimeParameters() override { return runtimeParameters_; }
  const sdk::RuntimeParameters* getRuntimeParameters() const override { return runtimeParameters_; }
  sdk::CameraParameters* getCameraParameters() override { return cameraParameters_; }
  const sdk::CameraParameters* getCameraParameters() const override { return cameraParameters_; }
  PlatformTrackingInterface* getTrackingParameters() override { return trackingParameters_; }
  const PlatformTrackingInterface* getTrackingParameters() const override {
    return trackingParameters_;
  }

 private:
  sdk::RuntimeParameters* runtimeParameters_;      // not owned
  sdk::CameraParameters* cameraParameters_;        // not owned
  PlatformTrackingInterface* trackingParameters_;  // not owned
};

}  // namespace zentavio::universal_sdk
