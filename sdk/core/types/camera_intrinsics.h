#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace zentavio::sdk {

// Lens intrinsics of a camera frame in pixels of that frame. The distortion model code is the
// engine camera model's: 1 equidistant (fisheye), 2 radial-tangential, 3 ATAN, anything else
// none; the coefficients follow the model's order (k1..k4; k1, k2, p1, p2; w). A plain value.
class CameraIntrinsics {
 public:
  CameraIntrinsics() = default;
  CameraIntrinsics(int32_t distortionModel, const std::array<double, 2>& principalPoint,
                   const std::array<double, 2>& focalLength,
                   const std::vector<double>& distortionCoefficients);

  int32_t getDistortionModel() const { return distortionModel_; }
  // (cx, cy)
  const std::array<double, 2>& getPrincipalPoint() const { return principalPoint_; }
  // (fx, fy)
  const std::array<double, 2>& getFocalLength() const { return focalLength_; }
  std::vector<double> getDistortionCoefficients() const { return distortionCoefficients_; }

 private:
  int32_t distortionModel_ = 0;
  std::array<double, 2> principalPoint_{0.0, 0.0};
  std::array<double, 2> focalLength_{0.0, 0.0};
  std::vector<double> distortionCoefficients_;
};

}  // namespace zentavio::sdk
