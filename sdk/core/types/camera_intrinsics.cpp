/*
 * The constructor copies its arguments as given; matching the number of coefficients to the
 * distortion model is up to the caller, since nothing is checked here.
 */
#include "sdk/core/types/camera_intrinsics.h"

namespace zentavio::sdk {

CameraIntrinsics::CameraIntrinsics(int32_t distortionModel,
                                   const std::array<double, 2>& principalPoint,
                                   const std::array<double, 2>& focalLength,
                                   const std::vector<double>& distortionCoefficients)
    : distortionModel_(distortionModel),
      principalPoint_(principalPoint),
      focalLength_(focalLength),
      distortionCoefficients_(distortionCoefficients) {}

}  // namespace zentavio::sdk
