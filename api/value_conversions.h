#pragma once

#include <cstdint>

#include "api/public_enums.h"
#include "platform/camera/camera_resolution.h"
#include "sdk/core/types/camera_frame_metadata.h"

namespace zentavio::sdk::api {

// The value conversions between the public enumerations and the core's, shared by the runtime
// classes. A value outside a conversion's table throws InvalidArgumentError, so the receiving
// member fails with E_INVALIDARG and changes nothing.

// 1 and 2 unchanged, every other value 0 (the core's "unknown" -1 included).
CameraPosition toPublicCameraPosition(sdk::CameraPosition position);
sdk::CameraPosition toCoreCameraPosition(CameraPosition position);
// 0 to 3 unchanged.
platform::CameraResolution toCoreCameraResolution(CameraResolution resolution);
// 0 stays 0, any other value 1.
platform::CameraResolutionMatchMode toCoreMatchMode(CameraResolutionMatchMode mode);
// 1, 2 and 3 unchanged, every other value 0 (the camera controls' focus-mode code).
int32_t toCoreFocusMode(int32_t mode);
// 0 and 1 unchanged (the core's tracker-mode code).
int32_t toCoreTrackerMode(TrackerMode mode);

}  // namespace zentavio::sdk::api
