/*
 * Both methods finish before returning and change no member.
 */
#include "sdk/core/platform_tracking_module.h"

namespace zentavio::sdk {

void PlatformTrackingModule::queryAvailability(std::function<void(int)> callback) {
  // Calling an empty std::function would throw std::bad_function_call.
  if (callback) callback(kNotAvailable);
}

void PlatformTrackingModule::getTrackingPlugin(std::shared_ptr<Plugin>& /*plugin*/, int /*kind*/) {}

}  // namespace zentavio::sdk
