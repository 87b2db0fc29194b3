#pragma once

#include <cstdint>

#include "sdk/core/observable_parameter.h"
#include "sdk/trackers/instant_tracker_configuration.h"

namespace zentavio::universal_sdk {

// The instant tracker's settings its module reads and observes: the two values the application
// may change while the tracker runs, and the plane-detection choices fixed at construction.
struct InstantTrackerState {
  explicit InstantTrackerState(const InstantTrackerConfigurationInternal& configuration)
      : deviceHeightAboveGround(true, configuration.deviceHeightAboveGround),
        trackingPlaneOrientation(true, configuration.trackingPlaneOrientation),
        planeDetectionEnabled(configuration.planeDetectionEnabled),
        extendedDetection(configuration.planeDetectionEnabled &&
                          configuration.planeDetection.extendedDetection),
        planeFilter(configuration.planeDetectionEnabled ? configuration.planeDetection.planeFilter
                                                        : uint8_t{1}) {}

  sdk::ObservableParameter<float> deviceHeightAboveGround;
  sdk::ObservableParameter<float> trackingPlaneOrientation;  // degrees
  bool planeDetectionEnabled;
  bool extendedDetection;
  uint8_t planeFilter;
};

}  // namespace zentavio::universal_sdk
