#pragma once

#include <cstdint>

namespace zentavio::sdk::api {

// The public enumerations several runtime classes share; the core's carry the same codes.

// Which device camera: 0 unspecified, 1 back, 2 front.
enum class CameraPosition : int32_t { Unspecified = 0, Back = 1, Front = 2 };

// The frame size asked for at start: 640 x 480, 1280 x 720, 1920 x 1080, or 1280 x 720 chosen
// automatically.
enum class CameraResolution : int32_t {
  Resolution640x480 = 0,
  Resolution1280x720 = 1,
  Resolution1920x1080 = 2,
  ResolutionAuto = 3,
};

// Passed to the camera search, which does not interpret it.
enum class CameraResolutionMatchMode : int32_t { Exact = 0, Closest = 1 };

// 1 switches the tracker's engine to its low-power mode.
enum class TrackerMode : int32_t { Default = 0, LowPower = 1 };

}  // namespace zentavio::sdk::api
