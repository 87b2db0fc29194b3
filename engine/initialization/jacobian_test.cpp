/*
 * Decides whether two views pin down a triangulated point together with their relative pose.
 * jacobianTest moves the point towards the middle of the baseline, gates its squared pixel error,
 * and then adds up J^T J of both pixel measurements and a pose prior over nine unknowns. That
 * matrix is built in double and cast to float just before jacobianTestRank counts its pivots,
 * whose threshold is in float epsilons. insideRadiusLimit stands apart and shares only the camera
 * model with the rest.
 */
#include "engine/initialization/jacobian_test.h"

#include <TooN/se3.h>

#include <Eigen/Core>
#include <Eigen/QR>
#include <cmath>

namespace velmar {

namespace {

using Matrix23 = Eigen::Matrix<double, 2, 3>;
using Vector3d = Eigen::Vector3d;

// Pixel Jacobian of a camera-frame point: diag(fx, fy) D d(x/z, y/z)/dX.
Matrix23 pixelJacobian(const CameraModel_<float>& camera, const Vector3d& point) {
  const double z = point.z();
  const double x = point.x() / z;
  const double y = point.y() / z;
  const Eigen::Matrix2d distortion = camera.distortionJacobian(x, y).cast<double>();
  Matrix23 projection;
  projection << 1.0 / z, 0.0, -point.x() / (z * z), 0.0, 1.0 / z, -point.y() / (z * z);
  Eigen::Matrix2d focal = Eigen::Matrix2d::Zero();
  focal(0, 0) = camera.focalLength.x();
  focal(1, 1) = camera.focalLength.y();
  return focal * distortion * projection;
}

Eigen::Matrix3d crossMatrix(const Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return m;
}

}  // namespace

bool insideRadiusLimit(const CameraModel_<float>& camera, float x, float y) {
  const float limit = camera.maxNormalizedRadiusSquared();
  return x * x + y * y <= limit * limit;
}

int jacobianTestRank(const Eigen::Matrix<float, 9, 9>& normalMatrix) {
  const Eigen::ColPivHouseholderQR<Eigen::Matrix<float, 9, 9>> qr(normalMatrix);
  const Eigen::Matrix<float, 9, 1> pivots = qr.matrixQR().diagonal().cwiseAbs();
  const float largest = pivots.maxCoeff();
  // 9 * 2^-23 is about 1.07e-6, so with a largest pivot of 1e6 a pivot of 1 falls below the
  // threshold of 1.07 and is not counted.
  const float threshold = 9.0f * std::ldexp(1.0f, -23) * largest;
  int rank = 0;
  for (int i = 0; i < 9; ++i) {
    if (pivots(i) > threshold) ++rank;
  }
  return rank;
}

bool jacobianTest(const KeyFrame& current, const KeyFrame& reference,
                  const TooN::Vector<3, float>& point, const float observed[2],
                  const JacobianTestSettings& settings, float& error) {
  const TooN::SE3<float> relative = reference.camFromWorld() * current.camFromWorld().inverse();
  const TooN::Matrix<3, 3, float>& r = relative.get_rotation().get_matrix();
  const TooN::Vector<3, float>& t = relative.get_translation();
  Eigen::Matrix3d rotation;
  Vector3d translation;
  for (int i = 0; i < 3; ++i) {
    translation(i) = t[i];
    for (int j = 0; j < 3; ++j) rotation(i, j) = r(i, j);
  }

  // Shift towards the middle of the baseline.
  Vector3d shifted;
  for (int i = 0; i < 3; ++i) {
    const double half = translation(i) / 2.0;
    // For a baseline component of -0.5, a point component of 0.1 and a shift of 0.85: -0.25 + 0.85
    // * 0.35 = 0.0475.
    shifted(i) = half + settings.shift * (static_cast<double>(point[i]) - half);
  }

  const CameraModel_<float>& currentCamera = current->cameraModel;
  CameraModel_<float>::Vector2 pixel;
  currentCamera.projectPoint(shifted.cast<float>(), pixel);
  const float du = pixel.x() - observed[0];
  const float dv = pixel.y() - observed[1];
  error = du * du + dv * dv;
  // Negated so that a NaN error is rejected too.
  if (!(error <= settings.gate)) return false;

  // The Jacobians in lengths of `unit`: projections do not change, the position columns scale.
  const double unit = settings.unit > 0.0 && std::isfinite(settings.unit) ? settings.unit : 1.0;
  shifted /= unit;
  translation /= unit;
  const Vector3d rotated = rotation * shifted;
  const Vector3d inReference = rotated + translation;
  if (shifted.z() == 0.0 || inReference.z() == 0.0) return false;

  const Matrix23 currentPoint = pixelJacobian(currentCamera, shifted);
  const Matrix23 referencePixel = pixelJacobian(reference->cameraModel, inReference);
  Eigen::Matrix<double, 2, 6> pose;
  pose.leftCols<3>() = referencePixel;
  // A small rotation w applied after `rotation` moves the point by w x rotated = -[rotated]x w.
  // The translation is left out of the cross matrix because it is added after the rotation.
  pose.rightCols<3>() = referencePixel * (-crossMatrix(rotated));
  const Matrix23 referencePoint = referencePixel * rotation;

  // Unknowns are ordered translation, rotation, point. Two pixels give only four equations, so the
  // prior on the six pose entries is what makes rank 9 reachable.
  Eigen::Matrix<double, 9, 9> normal = Eigen::Matrix<double, 9, 9>::Zero();
  normal.topLeftCorner<6, 6>() = pose.transpose() * pose;
  for (int i = 0; i < 3; ++i) {
    normal(i, i) += 1.0 / settings.translationVariance;
    normal(i + 3, i + 3) += 1.0 / settings.rotationVariance;
  }
  normal.topRightCorner<6, 3>() = pose.transpose() * referencePoint;
  normal.bottomLeftCorner<3, 6>() = normal.topRightCorner<6, 3>().transpose();
  normal.bottomRightCorner<3, 3>() =
      referencePoint.transpose() * referencePoint + currentPoint.transpose() * currentPoint;

  const Eigen::Matrix<float, 9, 9> single = normal.cast<float>();
  // A zero variance puts an infinity on the diagonal and ends here, before the QR.
  if (!single.allFinite()) return false;
  return jacobianTestRank(single) == 9;
}

}  // namespace velmar
