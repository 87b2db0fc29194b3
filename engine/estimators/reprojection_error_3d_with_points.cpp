/*
 * Computes a weighted reprojection error whose pose and map point can both move. The point is
 * rotated, shifted and divided by its depth, then bent by the selected lens model and scaled to
 * pixels. The derivative part reuses the same normalised coordinates and fills pose rows and point
 * rows independently, so either block can be held constant.
 */
#include "engine/estimators/reprojection_error_3d_with_points.h"

#include <cmath>

namespace velmar {

ReprojectionError3DWithPoints::ReprojectionError3DWithPoints() { residualSize = 2; }

bool ReprojectionError3DWithPoints::evaluate(const float* const* parameters, float* residuals,
                                             float* const* jacobianRows) const {
  const float* t = parameters[0];
  const float* X = parameters[1];
  const float* r = rotation;
  const float P[3] = {r[0] * X[0] + r[1] * X[1] + r[2] * X[2],
                      r[3] * X[0] + r[4] * X[1] + r[5] * X[2],
                      r[6] * X[0] + r[7] * X[1] + r[8] * X[2]};
  const float z = P[2] + t[2];
  const float xn = (P[0] + t[0]) / z;
  const float yn = (P[1] + t[1]) / z;

  if (residuals != nullptr) {
    float xd = xn;
    float yd = yn;
    switch (camera->distortionMode) {
      case 1:
        camera->equidistantModel.distort(xn, yn, xd, yd);
        break;
      case 2: {
        const auto& model = camera->radialTangentialModel;
        const float r2 = xn * xn + yn * yn;
        // With xn = 0.1, yn = 0.2, k1 = -0.25 and k2 = 0.08, r2 is 0.05 and k is -0.0125 + 0.0002
        // = -0.0123, a pull of about 1.2 percent towards the centre.
        const float k = model.k1 * r2 + model.k2 * r2 * r2;
        xd = xn * (1.0f + k) + 2.0f * model.p1 * xn * yn + model.p2 * (r2 + 2.0f * xn * xn);
        yd = yn * (1.0f + k) + 2.0f * model.p2 * xn * yn + model.p1 * (r2 + 2.0f * yn * yn);
        break;
      }
      case 3: {
        // The factor takes the radius, not its square, and scales both coordinates alike, so the
        // direction from the centre is kept.
        const float f = camera->atanModel.radialFactor(std::sqrt(xn * xn + yn * yn));
        xd = f * xn;
        yd = f * yn;
        break;
      }
      default:  // 0 and unknown modes: no distortion
        break;
    }
    residuals[0] = weightX * (focalLength[0] * xd + principalPoint[0] - observedX);
    residuals[1] = weightY * (focalLength[1] * yd + principalPoint[1] - observedY);
  }

  // Residuals are already written here, so a caller that wants only them passes null.
  if (jacobianRows == nullptr) return true;
  float* poseRow0 = jacobianRows[0];
  float* poseRow1 = jacobianRows[1];
  float* pointRow0 = jacobianRows[2];
  float* pointRow1 = jacobianRows[3];
  if (poseRow0 == nullptr && pointRow0 == nullptr) return true;

  const float a = weightX * focalLength[0] / z;
  const float b = weightY * focalLength[1] / z;
  const CameraModel_<float>::Matrix2 d = camera->distortionJacobian(xn, yn);
  const float d00 = d(0, 0);
  const float d01 = d(0, 1);
  const float d10 = d(1, 0);
  const float d11 = d(1, 1);
  if (poseRow0 != nullptr && poseRow1 != nullptr) {
    poseRow0[0] = a * d00;
    poseRow0[1] = a * d01;
    poseRow0[2] = -a * (d00 * xn + d01 * yn);
    poseRow1[0] = b * d10;
    poseRow1[1] = b * d11;
    poseRow1[2] = -b * (d10 * xn + d11 * yn);
    // Depth times the derivatives of (xn, yn) by a rotation step on the left, about x, y, z.
    const float g0[3] = {-xn * P[1], P[2] + xn * P[0], -P[1]};
    // The lever arm is P without t, because the rotation step acts before the translation is
    // added.
    const float g1[3] = {-(P[2] + yn * P[1]), yn * P[0], P[0]};
    for (int k = 0; k < 3; ++k) {
      poseRow0[3 + k] = d00 * a * g0[k] + d01 * b * g1[k];
      poseRow1[3 + k] = d10 * a * g0[k] + d11 * b * g1[k];
    }
  }
  if (pointRow0 != nullptr && pointRow1 != nullptr) {
    for (int k = 0; k < 3; ++k) {
      // Moving X along axis k moves P by column k of R, read from the row-major array as r[k], r[3
      // + k], r[6 + k]. The second term is the effect of the depth change: with R the identity and
      // k = 2, g0 is just -xn.
      const float g0 = r[k] - xn * r[6 + k];
      const float g1 = r[3 + k] - yn * r[6 + k];
      pointRow0[k] = d00 * a * g0 + d01 * b * g1;
      pointRow1[k] = d10 * a * g0 + d11 * b * g1;
    }
  }
  return true;
}

}  // namespace velmar
