#pragma once

#include <cstdint>
#include <optional>

#include "sdk/core/types/size.h"

namespace zentavio::platform {

// The frame size an application asks for at start: 0 640 x 480, 1 1280 x 720, 2 1920 x 1080,
// 3 1280 x 720 (automatic).
enum class CameraResolution : int32_t {
  Resolution640x480 = 0,
  Resolution1280x720 = 1,
  Resolution1920x1080 = 2,
  ResolutionAuto = 3,
};

// Passed through to camera matching and not interpreted.
enum class CameraResolutionMatchMode : int32_t {};

// The frame size a resolution names; none for a value outside 0 to 3.
inline std::optional<sdk::Size<int>> frameSizeOf(CameraResolution resolution) {
  switch (resolution) {
    case CameraResolution::Resolution640x480:
      return sdk::Size<int>(640, 480);
    case CameraResolution::Resolution1280x720:
    case CameraResolution::ResolutionAuto:
      return sdk::Size<int>(1280, 720);
    case CameraResolution::Resolution1920x1080:
      return sdk::Size<int>(1920, 1080);
  }
  return std::nullopt;
}

}  // namespace zentavio::platform
