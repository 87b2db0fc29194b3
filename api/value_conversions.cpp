/*
 * Converts enumeration values between the public API and the core by numeric code. Position, match
 * mode and focus mode fold an unlisted code to a fixed one, while resolution and tracker mode
 * throw, so a caller has to convert those before it changes any state.
 */
#include "api/value_conversions.h"

#include "api/component/result.h"

namespace zentavio::sdk::api {
namespace {

int32_t positionCode(int32_t code) { return code == 1 || code == 2 ? code : 0; }

}  // namespace

CameraPosition toPublicCameraPosition(sdk::CameraPosition position) {
  return static_cast<CameraPosition>(positionCode(static_cast<int32_t>(position)));
}

sdk::CameraPosition toCoreCameraPosition(CameraPosition position) {
  return static_cast<sdk::CameraPosition>(positionCode(static_cast<int32_t>(position)));
}

platform::CameraResolution toCoreCameraResolution(CameraResolution resolution) {
  const auto code = static_cast<int32_t>(resolution);
  // The check precedes the cast, which would carry 4 or -1 into the core's enumeration unnoticed.
  if (code < 0 || code > 3) throw component::InvalidArgumentError();
  return static_cast<platform::CameraResolution>(code);
}

platform::CameraResolutionMatchMode toCoreMatchMode(CameraResolutionMatchMode mode) {
  return static_cast<platform::CameraResolutionMatchMode>(static_cast<int32_t>(mode) == 0 ? 0 : 1);
}

int32_t toCoreFocusMode(int32_t mode) { return mode >= 1 && mode <= 3 ? mode : 0; }

int32_t toCoreTrackerMode(TrackerMode mode) {
  const auto code = static_cast<int32_t>(mode);
  if (code != 0 && code != 1) throw component::InvalidArgumentError();
  return code;
}

}  // namespace zentavio::sdk::api
