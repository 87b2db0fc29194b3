/*
 * Keeps an application's instant tracker settings until a core configuration is filled from them:
 * each setter replaces one field under the mutex, and applyTo copies the fields out before it
 * calls the core.
 */
#include "api/instant_tracker_configuration.h"

#include <utility>

namespace zentavio::sdk::api {

using component::Ref;

HResult InstantTrackerConfiguration::SetDeviceHeightAboveGround(float metres) {
  return invoke([&] {
    std::lock_guard lock(mutex_);
    deviceHeight_ = metres;
  });
}

HResult InstantTrackerConfiguration::SetTrackingPlaneOrientation(float degrees) {
  return invoke([&] {
    std::lock_guard lock(mutex_);
    planeOrientation_ = degrees;
  });
}

// Stored unchecked: the core takes any mode (only 1 means low power).
HResult InstantTrackerConfiguration::SetTrackerMode(TrackerMode mode) {
  return invoke([&] {
    std::lock_guard lock(mutex_);
    trackerMode_ = static_cast<int32_t>(mode);
  });
}

HResult InstantTrackerConfiguration::SetPlaneDetectionConfiguration(
    IPlaneDetectionConfigurationPublicNonVirtuals* configuration) {
  return invoke([&] {
    // Only this component's class implements the interface.
    Ref<PlaneDetectionConfiguration> held(static_cast<PlaneDetectionConfiguration*>(configuration));
    // Declared outside the lock's scope, so the replaced configuration's reference is dropped only
    // after the mutex is released, and a destructor it may trigger doesn't run under the lock.
    Ref<PlaneDetectionConfiguration> previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(planeDetection_, std::move(held));
    }
  });
}

// One lock covers all four reads, so a concurrent setter lands wholly before or after the copy;
// the core is then called with the mutex free.
void InstantTrackerConfiguration::applyTo(sdk::InstantTrackerConfiguration& core) const {
  float height = 0.0f;
  float orientation = 0.0f;
  int32_t mode = 0;
  Ref<PlaneDetectionConfiguration> planes;
  {
    std::lock_guard lock(mutex_);
    height = deviceHeight_;
    orientation = planeOrientation_;
    mode = trackerMode_;
    planes = planeDetection_;
  }
  core.setDeviceHeightAboveGround(height);
  core.setTrackingPlaneOrientation(orientation);
  core.setTrackerMode(mode);
  if (planes) {
    // Capturing the reference by value keeps the plane settings alive for the callback even if a
    // setter replaces planeDetection_ meanwhile.
    core.configurePlaneDetection(
        [planes](sdk::PlaneDetectionConfiguration& detection) { planes->applyTo(detection); });
  }
}

Ref<IInspectable> InstantTrackerConfigurationActivationFactory::activate() {
  return Ref<IInspectable>(component::makeObject<InstantTrackerConfiguration>());
}

}  // namespace zentavio::sdk::api
