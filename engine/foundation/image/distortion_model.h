#pragma once

#include <Eigen/Core>
#include <vector>

namespace velmar {

// Base of the camera model's lens models. Every model keeps the pinhole intrinsics it was set
// up with (pixels) and the focal matrix diag(fx, fy), which turns a residual in normalised image
// coordinates into pixels. Models are plain values owned by `CameraModel_`.
class DistortionModel {
 public:
  using FocalMatrix = Eigen::Matrix<float, 2, 2, Eigen::RowMajor>;

  virtual ~DistortionModel() = default;
  // A copy of diag(fx, fy).
  virtual FocalMatrix focalMatrix() const { return focalMatrix_; }

  float cx = 0.0f;
  float cy = 0.0f;
  float fx = 0.0f;
  float fy = 0.0f;

 protected:
  // fx, fy, cx, cy from the first four parameters (missing ones read as 0) and the focal matrix.
  void setPinhole(const std::vector<float>& parameters);

  FocalMatrix focalMatrix_ = FocalMatrix::Zero();
};

// Row-major 2x2 derivative of a distorted normalised point by the undistorted one.
using DistortionJacobian = Eigen::Matrix<float, 2, 2, Eigen::RowMajor>;

// Mode 0: no distortion. `maxRadiusSquared` bounds the valid normalised radius.
template <typename T>
class DistortionModel2D : public DistortionModel {
 public:
  void setParameters(const std::vector<T>& parameters);

  T maxRadiusSquared = 0;
};

// Mode 1: equidistant fisheye, theta = atan(r), theta_d = theta (1 + k1 theta^2 + ... + k4
// theta^8), distorted point = theta_d / r x (x, y).
template <typename T>
class DistortionModelEquidistant : public DistortionModel {
 public:
  DistortionModelEquidistant() : coefficients(4, T(0)) {}

  // Coefficients from the fifth parameter on, completed with zeros to four.
  void setParameters(const std::vector<T>& parameters);
  void distort(T x, T y, T& distortedX, T& distortedY) const;
  void distortWithJacobian(T x, T y, T& distortedX, T& distortedY,
                           DistortionJacobian& jacobian) const;
  // Gauss-Newton inverse of `distort`; true when the returned point reprojects within 0.1 px.
  bool undistort(T x, T y, T& undistortedX, T& undistortedY) const;

  std::vector<T> coefficients;  // k1..k4 (at least four)
};

// Mode 2: radial-tangential (k1, k2 radial; p1, p2 tangential).
template <typename T>
class DistortionModelRadialTangential : public DistortionModel {
 public:
  // k1, k2, p1, p2 from parameters 5 to 8; all 0 unless the list holds eight values.
  void setParameters(const std::vector<T>& parameters);
  void distort(T x, T y, T& distortedX, T& distortedY) const;
  void distortWithJacobian(T x, T y, T& distortedX, T& distortedY,
                           DistortionJacobian& jacobian) const;
  // Gauss-Newton inverse of `distort`; true when the returned point reprojects within 0.1 px.
  bool undistort(T x, T y, T& undistortedX, T& undistortedY) const;

  T k1 = 0;
  T k2 = 0;
  T p1 = 0;
  T p2 = 0;
};

// Mode 3: the one-parameter field-of-view model, radius r_d = atan(2 r tan(w / 2)) / w.
template <typename T>
class DistortionModelATAN : public DistortionModel {
 public:
  // w from the fifth parameter (0 when absent); `cornerRadius` from the intrinsics.
  void setParameters(const std::vector<T>& parameters);
  // r_d / r; 1 when r < 0.001 or w is 0.
  T radialFactor(T r) const;
  // The same ratio in double precision: 1 when r < 0.001 or w is 0.
  double radialFactor(double r) const;
  // Inverse on the radius: tan(r w) / (2 tan(w / 2)); r itself when w is 0.
  T undistortRadius(T r) const;
  void distort(T x, T y, T& distortedX, T& distortedY) const;
  DistortionJacobian jacobian(T x, T y) const;

  T cornerRadius = 0;
  T w = 0;
};

}  // namespace velmar
