#pragma once

#include <cstdint>

#include "platform/camera/native_camera.h"
#include "platform/capture/capture_types.h"

namespace zentavio::platform {

// A format of a camera as enumeration found it: width, height and the frame rate as a
// fraction. The subtype is not kept: frames are always delivered as NV12.
class NativeCameraFrameFormatInternal : public NativeCameraFrameFormat {
 public:
  explicit NativeCameraFrameFormatInternal(const host::SourceFormat& format);

  sdk::Size<int> getSize() const override { return {width_, height_}; }
  // numerator / denominator in float; 0 for a zero denominator (the division would give
  // infinity or NaN, which would reach the application as a frame rate).
  float getFrameRate() const override;

  uint32_t getFrameRateNumerator() const { return numerator_; }
  uint32_t getFrameRateDenominator() const { return denominator_; }

 private:
  int32_t width_;
  int32_t height_;
  uint32_t numerator_;
  uint32_t denominator_;
};

}  // namespace zentavio::platform
