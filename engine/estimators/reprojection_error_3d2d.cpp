/*
 * Turns one world point into a weighted pixel error and its derivatives by the pose. The point is
 * rotated by the shared matrix and shifted by the block's translation, and its depth then decides
 * between an early exit with zeros and the full projection. The normalised x and y feed both the
 * camera projection and the chain rule, so the shared matrix must be up to date before evaluate
 * runs.
 */
#include "engine/estimators/reprojection_error_3d2d.h"

#include "engine/map/tracking_point.h"

namespace velmar {

ReprojectionError3D2D::ReprojectionError3D2D() { residualSize = 2; }

bool ReprojectionError3D2D::evaluate(const float* const* parameters, float* residuals,
                                     float* const* jacobianRows) const {
  const float* translation = parameters[0];
  const float* r = rotation;
  const float* X = worldPoint;
  const float p[3] = {r[0] * X[0] + r[1] * X[1] + r[2] * X[2],
                      r[3] * X[0] + r[4] * X[1] + r[5] * X[2],
                      r[6] * X[0] + r[7] * X[1] + r[8] * X[2]};
  const float depth = p[2] + translation[2];
  const bool wantJacobian = jacobianRows != nullptr && jacobianRows[0] != nullptr;
  // Written as a negated comparison so that a NaN depth takes this branch too.
  if (!(depth >= TrackingPoint::kMinProjectionDepth)) {
    // At or behind the camera the projection means nothing: no pull on the pose.
    if (residuals != nullptr) residuals[0] = residuals[1] = 0.0f;
    if (wantJacobian) {
      for (int k = 0; k < 6; ++k) jacobianRows[0][k] = jacobianRows[1][k] = 0.0f;
    }
    return true;
  }
  const float x = (p[0] + translation[0]) / depth;
  const float y = (p[1] + translation[1]) / depth;
  if (residuals != nullptr) {
    float u = 0.0f;
    float v = 0.0f;
    camera->project(x, y, u, v);
    residuals[0] = levelWeights[0] * (u - observation[0]);
    residuals[1] = levelWeights[1] * (v - observation[1]);
  }
  if (wantJacobian) {
    const float a = focalLength[0] * levelWeights[0] / depth;
    const float b = focalLength[1] * levelWeights[1] / depth;
    const CameraModel_<float>::Matrix2 d = camera->distortionJacobian(x, y);
    // Depth times the derivatives of x and y by rotations about x, y, z (left increment).
    const float g0[3] = {-x * p[1], x * p[0] + p[2], -p[1]};
    // A small turn about x moves p by (0, -p[2], p[1]), so y changes by -(p[2] + y * p[1]) /
    // depth, the first entry here without its division.
    const float g1[3] = {-(y * p[1] + p[2]), y * p[0], p[0]};
    float* row0 = jacobianRows[0];
    float* row1 = jacobianRows[1];
    row0[0] = a * d(0, 0);
    row0[1] = a * d(0, 1);
    // Moving the point away shrinks x by x / depth per unit: at depth 4 and x = 0.5 the slope is
    // -0.125 before focal length and weight.
    row0[2] = -a * (d(0, 0) * x + d(0, 1) * y);
    row1[0] = b * d(1, 0);
    row1[1] = b * d(1, 1);
    row1[2] = -b * (d(1, 0) * x + d(1, 1) * y);
    for (int k = 0; k < 3; ++k) {
      row0[3 + k] = a * d(0, 0) * g0[k] + b * d(0, 1) * g1[k];
      row1[3 + k] = a * d(1, 0) * g0[k] + b * d(1, 1) * g1[k];
    }
  }
  return true;
}

}  // namespace velmar
