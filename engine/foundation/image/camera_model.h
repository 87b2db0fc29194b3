#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <vector>

#include "engine/foundation/image/distortion_model.h"
#include "engine/foundation/serialization/serializable.h"

namespace zentavio::sdk {
class CameraFrameMetadata;
}

namespace velmar {

// The engine's pinhole camera with an optional lens distortion: image size, horizontal field of
// view, principal point and focal lengths (pixels), the matrices the renderer and the estimators
// read, and one of four lens models selected by `distortionMode` (0 none, 1 equidistant,
// 2 radial-tangential, 3 ATAN; other values behave as 0). `project` maps normalised image
// coordinates to pixels, `unproject` pixels to normalised coordinates. A plain value: the frame
// holder builds one per frame kind, trackers, key frames and maps keep copies and persist them.
template <typename T>
class CameraModel_ : public Serializable {
 public:
  using Vector2 = Eigen::Matrix<T, 2, 1>;
  using Vector3 = Eigen::Matrix<T, 3, 1>;
  using Matrix2 = Eigen::Matrix<T, 2, 2, Eigen::RowMajor>;
  using Matrix3 = Eigen::Matrix<T, 3, 3, Eigen::RowMajor>;
  using Matrix4 = Eigen::Matrix<T, 4, 4, Eigen::RowMajor>;

  CameraModel_();
  ~CameraModel_() override = default;
  CameraModel_(const CameraModel_&) = default;
  CameraModel_& operator=(const CameraModel_&) = default;

  // Writes the size, angle, matrices, distortionMode and the active model's
  // "distortionCoefficients" (in its parameter order).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Every member is optional and erased once read; the lens model of the stored mode is rebuilt
  // from the focal lengths, centre and coefficients read (data without "distortionCoefficients"
  // gives zero coefficients). The matrices keep the values read.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  // parameters: fx, fy, cx, cy, then the coefficients of `mode` in its order.
  void setIntrinsics(int width, int height, const std::vector<T>& parameters, int mode);
  // Pinhole camera centred in the image with the horizontal field of view in degrees.
  void setFromFieldOfView(int width, int height, T fieldOfView);
  // The reference's intrinsics rescaled by width / reference width (both axes, all four
  // intrinsics), with the reference's lens model.
  void setScaled(int width, int height, const CameraModel_& reference);
  // From the frame's intrinsics (rescaled by width / frame width when the frame size differs)
  // or, when it carries only a field of view, from that.
  void setFromFrameMetadata(int width, int height,
                            const zentavio::sdk::CameraFrameMetadata& metadata);
  // Recomputes cameraMatrix, spaceConversionMatrix, projectionMatrix and oglProjectionMatrix.
  void updateMatrices();

  // Pixel -> normalised point with the lens distortion removed. False when the iterative
  // undistortion did not converge (the last estimate is still written).
  bool unproject(T u, T v, T& x, T& y) const;
  bool unproject(const Vector2& pixel, Vector2& normalised) const;
  // Normalised point -> pixel through the lens distortion; always true.
  bool project(T x, T y, T& u, T& v) const;
  bool project(const Vector2& normalised, Vector2& pixel) const;
  // Camera-space point (Z > 0) -> pixel.
  bool projectPoint(const Vector3& point, Vector2& pixel) const;

  // Derivative of the distorted normalised point by the undistorted one (identity for mode 0).
  Matrix2 distortionJacobian(T x, T y) const;
  // The same derivative evaluated in double precision throughout (each element rounded to
  // float at the end), with the closed forms of the four lens models.
  Matrix2 distortionJacobian(double x, double y) const;
  // The valid normalised radius limit L of the lens model; callers compare x^2 + y^2 with L * L.
  T maxNormalizedRadiusSquared() const;
  // The lens model selected by distortionMode.
  const DistortionModel& activeDistortionModel() const;
  // The active model's coefficients in its parameter order (empty for mode 0).
  std::vector<T> distortionCoefficients() const;

  int32_t cameraWidth = 0;
  int32_t cameraHeight = 0;
  T angle = 0;  // horizontal field of view, degrees
  Matrix4 projectionMatrix = Matrix4::Zero();
  Vector2 projCenter = Vector2::Zero();    // cx, cy (pixels)
  Vector2 focalLength = Vector2::Zero();   // fx, fy (pixels)
  Matrix3 cameraMatrix = Matrix3::Zero();  // diag(fx / m, fy / m, 1), m = max(width, height)
  Matrix3 spaceConversionMatrix = Matrix3::Identity();  // [[fx, 0, cx], [0, fy, cy], [0, 0, 1]]
  std::array<T, 16> oglProjectionMatrix{};              // projectionMatrix, column-major
  int32_t distortionMode = 0;
  std::vector<T> parameters;  // fx, fy, cx, cy, then the distortion coefficients

  DistortionModel2D<T> pinholeModel;
  DistortionModelEquidistant<T> equidistantModel;
  DistortionModelRadialTangential<T> radialTangentialModel;
  DistortionModelATAN<T> atanModel;

 private:
  // Updates the lens model of `distortionMode` from `parameters`.
  void updateDistortionModel();
};

using CameraModel = CameraModel_<float>;

}  // namespace velmar
