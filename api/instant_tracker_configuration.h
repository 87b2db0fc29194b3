#pragma once

#include <cstdint>
#include <mutex>

#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "api/instant_tracking_interface.h"
#include "api/plane_detection_configuration.h"
#include "sdk/trackers/instant_tracker_configuration.h"

namespace zentavio::sdk::api {

// The application's settings for instant trackers, copied into the core configuration of
// every tracker created with this object (it may serve several). A mutex guards them: the
// application may change them while a tracker is being created.
class InstantTrackerConfiguration final
    : public component::RuntimeClass<InstantTrackerConfiguration,
                                     IInstantTrackerConfigurationPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kInstantTrackerConfigurationClassName;

  static constexpr float kDefaultDeviceHeight = 1.4f;

  InstantTrackerConfiguration() = default;

  HResult SetDeviceHeightAboveGround(float metres) override;
  HResult SetTrackingPlaneOrientation(float degrees) override;
  HResult SetTrackerMode(TrackerMode mode) override;
  HResult SetPlaneDetectionConfiguration(
      IPlaneDetectionConfigurationPublicNonVirtuals* configuration) override;

  // Height, orientation and tracker mode always; plane detection only when a plane-detection
  // configuration is stored.
  void applyTo(sdk::InstantTrackerConfiguration& core) const;

 private:
  mutable std::mutex mutex_;  // guards the settings
  float deviceHeight_ = kDefaultDeviceHeight;
  float planeOrientation_ = 0.0f;
  int32_t trackerMode_ = 0;
  component::Ref<PlaneDetectionConfiguration> planeDetection_;
};

class InstantTrackerConfigurationActivationFactory final
    : public component::ActivationFactory<InstantTrackerConfigurationActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__InstantTrackerConfigurationActivationFactory";

  component::Ref<IInspectable> activate();
};

}  // namespace zentavio::sdk::api
