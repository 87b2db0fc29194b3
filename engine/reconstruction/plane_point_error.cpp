/*
 * Measures the signed distance from an observed point to a plane, with derivatives, over a block
 * of six floats: a point on the plane, then its normal. The distance is a plain dot product, true
 * only for a unit normal. The parameterization's update restores that length after each step, and
 * the Jacobian's normal half allows for it.
 */
#include "engine/reconstruction/plane_point_error.h"

#include <cmath>

namespace velmar {

PlanePointError::PlanePointError(const float* observedPoint) : point(observedPoint) {
  residualSize = 1;
}

bool PlanePointError::evaluate(const float* const* parameters, float* residuals,
                               float* const* jacobianRows) const {
  const float* x0 = parameters[0];
  const float* n = parameters[0] + 3;
  // Widened before subtracting, so nearby large coordinates lose no digits to float rounding.
  const double d[3] = {double(point[0]) - x0[0], double(point[1]) - x0[1],
                       double(point[2]) - x0[2]};
  const double dn = d[0] * n[0] + d[1] * n[1] + d[2] * n[2];
  if (residuals != nullptr) residuals[0] = static_cast<float>(dn);
  if (jacobianRows != nullptr && jacobianRows[0] != nullptr) {
    float* row = jacobianRows[0];
    const double squaredLength = double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2];
    const double length = std::sqrt(squaredLength);
    // (I - n n^T) d / |n|: the projection that the renormalising update applies to a normal
    // step, so a zero-length normal gives no normal derivative.
    const double inverse = length > 0.0 ? 1.0 / length : 0.0;
    for (int i = 0; i < 3; ++i) {
      row[i] = -n[i];
      // With n = (0, 0, 1) and d = (2, 0, 3), dn is 3 and this half is (2, 0, 0).
      row[3 + i] = static_cast<float>((d[i] - n[i] * dn) * inverse);
    }
  }
  return true;
}

PlanePointParameterization::PlanePointParameterization() { size = PlanePointError::kBlockSize; }

void PlanePointParameterization::apply(const float* x, const float* delta, float* xNew) const {
  for (int i = 0; i < 3; ++i) xNew[i] = x[i] + delta[i];
  double normal[3];
  double squaredLength = 0.0;
  for (int i = 0; i < 3; ++i) {
    normal[i] = double(x[3 + i]) + delta[3 + i];
    squaredLength += normal[i] * normal[i];
  }
  // A sum of (0.75, 0, 1) has length 1.25 and becomes (0.6, 0, 0.8); a zero sum stays zero instead
  // of dividing by zero.
  const double scale = squaredLength > 0.0 ? 1.0 / std::sqrt(squaredLength) : 1.0;
  for (int i = 0; i < 3; ++i) xNew[3 + i] = static_cast<float>(normal[i] * scale);
}

}  // namespace velmar
