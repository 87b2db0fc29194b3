/*
 * Stores two plane-detection settings under a mutex and writes them to a core configuration in
 * applyTo, so a later setter call affects only later applyTo calls.
 */
#include "api/plane_detection_configuration.h"

namespace zentavio::sdk::api {

HResult PlaneDetectionConfiguration::SetDetectionEnabled(int32_t value) {
  return invoke([&] {
    std::lock_guard lock(mutex_);
    detection_ = value;
  });
}

HResult PlaneDetectionConfiguration::EnableExtendedDetection() {
  return invoke([&] {
    std::lock_guard lock(mutex_);
    extended_ = true;
  });
}

void PlaneDetectionConfiguration::applyTo(sdk::PlaneDetectionConfiguration& core) const {
  std::lock_guard lock(mutex_);
  if (extended_) core.enableExtendedDetection();
  // The mask keeps bits 0 to 7: 0x105 gives 0x05, and -1 gives 0xFF.
  core.setPlaneFilter(static_cast<uint8_t>(detection_ & 0xFF));
}

component::Ref<IInspectable> PlaneDetectionConfigurationActivationFactory::activate() {
  return component::Ref<IInspectable>(component::makeObject<PlaneDetectionConfiguration>());
}

}  // namespace zentavio::sdk::api
