#pragma once

#include <cmath>
#include <limits>

#include "engine/solvers/jet.h"

namespace velmar {

// Below this squared angle a rotation vector r is applied in its first-order form
// I + [r]x. The double machine epsilon, compared in float; floats and jets branch on the
// same value, so a jet's derivatives at r = 0 are those of P + r x P.
inline constexpr float kAngleAxisSmallAngleSquared =
    static_cast<float>(std::numeric_limits<double>::epsilon());

// R(r) p for a rotation vector r (axis times angle), over float or Jet<N>:
// p cos(theta) + (k x p) sin(theta) + k (k . p)(1 - cos(theta)), k = r / theta.
template <typename T>
VELMAR_JET_INLINE void angleAxisRotatePoint(const T r[3], const T p[3], T result[3]) {
  using std::cos;
  using std::sin;
  using std::sqrt;
  const T theta2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
  if (jetValue(theta2) > kAngleAxisSmallAngleSquared) {
    const T theta = sqrt(theta2);
    const T k[3] = {r[0] / theta, r[1] / theta, r[2] / theta};
    const T cosTheta = cos(theta);
    const T sinTheta = sin(theta);
    const T kCrossP[3] = {k[1] * p[2] - k[2] * p[1], k[2] * p[0] - k[0] * p[2],
                          k[0] * p[1] - k[1] * p[0]};
    const T kDotP = k[0] * p[0] + k[1] * p[1] + k[2] * p[2];
    const T alongAxis = kDotP * (1.0f - cosTheta);
    // Written out: as a loop over jets it stays rolled and scalar.
    result[0] = p[0] * cosTheta + kCrossP[0] * sinTheta + k[0] * alongAxis;
    result[1] = p[1] * cosTheta + kCrossP[1] * sinTheta + k[1] * alongAxis;
    result[2] = p[2] * cosTheta + kCrossP[2] * sinTheta + k[2] * alongAxis;
  } else {
    const T rCrossP[3] = {r[1] * p[2] - r[2] * p[1], r[2] * p[0] - r[0] * p[2],
                          r[0] * p[1] - r[1] * p[0]};
    result[0] = p[0] + rCrossP[0];
    result[1] = p[1] + rCrossP[1];
    result[2] = p[2] + rCrossP[2];
  }
}

// Row-major 3x3 rotation matrix of a rotation vector, with the same branch threshold:
// cos(theta) I + (1 - cos(theta)) k k^T + sin(theta) [k]x, else I + [r]x.
void angleAxisToRotationMatrix(const float r[3], float rotation[9]);

// Rotation vector of a row-major 3x3 rotation matrix, through its unit quaternion (w, v):
// v / |v| times 2 atan2(|v|, |w|), negated when w < 0 so the angle stays within [-pi, pi];
// 2 v when |v| is 0. Inverts angleAxisToRotationMatrix for angles below pi, including the
// first-order range. Computed in double.
void rotationLog(const float rotation[9], float r[3]);

}  // namespace velmar
