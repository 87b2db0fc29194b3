#pragma once

#include <cstdint>
#include <mutex>

#include "api/component/runtime_object.h"
#include "api/plane_interface.h"
#include "sdk/trackers/instant_tracker_configuration.h"

namespace zentavio::sdk::api {

// The application's plane-detection choices for instant trackers: the detection value (its low
// byte goes to the core) and the extended-detection flag, applied each time a tracker is
// created with a configuration holding this object.
class PlaneDetectionConfiguration final
    : public component::RuntimeClass<PlaneDetectionConfiguration,
                                     IPlaneDetectionConfigurationPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kPlaneDetectionConfigurationClassName;

  PlaneDetectionConfiguration() = default;

  HResult SetDetectionEnabled(int32_t value) override;
  HResult EnableExtendedDetection() override;

  // The extended flag first (when set), then the value's low byte.
  void applyTo(sdk::PlaneDetectionConfiguration& core) const;

 private:
  mutable std::mutex mutex_;  // guards the two settings
  int32_t detection_ = 0;
  bool extended_ = false;
};

class PlaneDetectionConfigurationActivationFactory final
    : public component::ActivationFactory<PlaneDetectionConfigurationActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__PlaneDetectionConfigurationActivationFactory";

  component::Ref<IInspectable> activate();
};

}  // namespace zentavio::sdk::api
