/*
 * Copies the size and frame-rate fraction out of a source format and computes the rate on request.
 */
#include "platform/camera/native_camera_frame_format_internal.h"

namespace zentavio::platform {

NativeCameraFrameFormatInternal::NativeCameraFrameFormatInternal(const host::SourceFormat& format)
    : width_(format.width),
      height_(format.height),
      numerator_(format.frameRateNumerator),
      denominator_(format.frameRateDenominator) {}

float NativeCameraFrameFormatInternal::getFrameRate() const {
  if (denominator_ == 0) return 0.0f;
  // Both operands are converted first; an integer division would cut 30000 / 1001 to 29.
  return static_cast<float>(numerator_) / static_cast<float>(denominator_);
}

}  // namespace zentavio::platform
