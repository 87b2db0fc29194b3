#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sdk/trackers/base_tracker.h"

namespace zentavio::universal_sdk {
class TargetCollectionResourceInternal;
}  // namespace zentavio::universal_sdk

namespace zentavio::sdk {

// Which planes the engine reports and how hard it looks for them.
class PlaneDetectionConfiguration {
 public:
  virtual ~PlaneDetectionConfiguration() = default;
  // Bits 1, 2, 4 and 8: the plane types reported.
  virtual void setPlaneFilter(uint8_t filter) = 0;
  virtual void enableExtendedDetection() = 0;
};

// How a saved instant target is restored.
class InstantTargetRestorationConfiguration {
 public:
  virtual ~InstantTargetRestorationConfiguration() = default;
  // 0 lets the restored map be extended; 1 (the default) keeps it as saved.
  virtual void setRestorationPolicy(int policy) = 0;
};

// What the application sets for an instant tracker in its configure callback.
class InstantTrackerConfiguration {
 public:
  virtual ~InstantTrackerConfiguration() = default;
  virtual void setZovraEnabled(bool enabled) = 0;
  virtual void setDeviceHeightAboveGround(float height) = 0;
  virtual void setTrackingPlaneOrientation(float degrees) = 0;
  virtual void setTrackerMode(int mode) = 0;
  virtual void configurePlaneDetection(std::function<void(PlaneDetectionConfiguration&)> configure) = 0;
  virtual void setInstantTargetRestoration(
      std::shared_ptr<universal_sdk::TargetCollectionResourceInternal> resource,
      std::function<void(InstantTargetRestorationConfiguration&)> configure) = 0;
};

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

class PlaneDetectionConfigurationInternal : public sdk::PlaneDetectionConfiguration {
 public:
  void setPlaneFilter(uint8_t filter) override { planeFilter = filter; }
  void enableExtendedDetection() override { extendedDetection = true; }

  uint8_t planeFilter = 1;
  bool extendedDetection = false;
};

class InstantTargetRestorationConfigurationInternal
    : public sdk::InstantTargetRestorationConfiguration {
 public:
  void setRestorationPolicy(int policy) override { restorationPolicy = policy; }

  int32_t restorationPolicy = 1;
};

// The instant tracker's configuration with its defaults; the tracker reads it once, at
// construction, and the tracker manager reads the ZOVRA switch.
class InstantTrackerConfigurationInternal : public BaseTrackerConfiguration,
                                            public sdk::InstantTrackerConfiguration {
 public:
  explicit InstantTrackerConfigurationInternal(bool flag = false) : constructorFlag(flag) {}

  void setZovraEnabled(bool enabled) override { zovraEnabled = enabled; }
  void setDeviceHeightAboveGround(float height) override { deviceHeightAboveGround = height; }
  void setTrackingPlaneOrientation(float degrees) override { trackingPlaneOrientation = degrees; }
  void setTrackerMode(int mode) override { trackerMode = mode; }
  void configurePlaneDetection(
      std::function<void(sdk::PlaneDetectionConfiguration&)> configure) override {
    planeDetectionEnabled = true;
    if (configure) configure(planeDetection);
  }
  // The options the callable sets are not kept: the tracker restores the resource with its own
  // restoration configuration.
  void setInstantTargetRestoration(
      std::shared_ptr<TargetCollectionResourceInternal> resource,
      std::function<void(sdk::InstantTargetRestorationConfiguration&)> configure) override {
    if (configure) {
      InstantTargetRestorationConfigurationInternal restoration;
      configure(restoration);
    }
    instantTargetResource = std::move(resource);
  }

  bool zovraEnabled = false;
  bool constructorFlag;  // kept; nothing reads it
  float deviceHeightAboveGround = 1.0f;
  float trackingPlaneOrientation = 0.0f;  // degrees
  int32_t trackerMode = 0;                // 1: the engine runs in low-power mode
  bool planeDetectionEnabled = false;
  PlaneDetectionConfigurationInternal planeDetection;
  std::shared_ptr<TargetCollectionResourceInternal> instantTargetResource;
};

}  // namespace zentavio::universal_sdk
