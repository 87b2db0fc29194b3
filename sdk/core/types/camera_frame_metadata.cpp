/*
 * Builds camera metadata either from a known field of view or from intrinsics, from which the
 * angle is derived. The flag fieldOfViewOnly_ records which way was taken, so readers can tell
 * real intrinsics from the zero defaults.
 */
#include "sdk/core/types/camera_frame_metadata.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace zentavio::sdk {

CameraFrameMetadata::CameraFrameMetadata(float fieldOfView, Size<int> frameSize,
                                         CameraPosition cameraPosition, int32_t colorSpace,
                                         int32_t timeValue)
    : fieldOfView_(fieldOfView),
      frameSize_(frameSize),
      cameraPosition_(cameraPosition),
      colorSpace_(colorSpace),
      timeValue_(timeValue),
      fieldOfViewOnly_(true) {}

CameraFrameMetadata::CameraFrameMetadata(CameraIntrinsics intrinsics, Size<int> frameSize,
                                         CameraPosition cameraPosition, int32_t colorSpace,
                                         int32_t timeValue)
    : intrinsics_(std::move(intrinsics)),
      frameSize_(frameSize),
      cameraPosition_(cameraPosition),
      colorSpace_(colorSpace),
      timeValue_(timeValue),
      fieldOfViewOnly_(false) {
  // Read from the member, since the parameter has been moved from. With cx = 320 and fx = 320 the
  // angle is 2 atan(1) = 90 degrees. The frame width is not used, so an off-centre cx shifts the
  // result.
  const double cx = intrinsics_.getPrincipalPoint()[0];
  const double fx = intrinsics_.getFocalLength()[0];
  fieldOfView_ = static_cast<float>(2.0 * std::atan(cx / fx) * 180.0 / std::numbers::pi);
}

}  // namespace zentavio::sdk
