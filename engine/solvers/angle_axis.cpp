/*
 * Converts between rotation vectors and row-major 3x3 matrices. The forward direction uses the
 * axis-angle formula, or its first-order form near zero, where dividing by the angle would fail.
 * The way back goes through a quaternion in double precision, which keeps tiny and near-pi angles
 * accurate.
 */
#include "engine/solvers/angle_axis.h"

#include <algorithm>

namespace velmar {

void angleAxisToRotationMatrix(const float r[3], float rotation[9]) {
  const float theta2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
  if (theta2 > kAngleAxisSmallAngleSquared) {
    const float theta = std::sqrt(theta2);
    const float k[3] = {r[0] / theta, r[1] / theta, r[2] / theta};
    const float cosTheta = std::cos(theta);
    const float sinTheta = std::sin(theta);
    const float oneMinusCos = 1.0f - cosTheta;
    // [k]x = [[0, -k2, k1], [k2, 0, -k0], [-k1, k0, 0]]
    const float cross[9] = {0.0f, -k[2], k[1], k[2], 0.0f, -k[0], -k[1], k[0], 0.0f};
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 3; ++column) {
        const float identity = row == column ? cosTheta : 0.0f;
        rotation[3 * row + column] =
            identity + oneMinusCos * k[row] * k[column] + sinTheta * cross[3 * row + column];
      }
    }
  } else {
    const float cross[9] = {0.0f, -r[2], r[1], r[2], 0.0f, -r[0], -r[1], r[0], 0.0f};
    // Indices 0, 4 and 8 are the diagonal.
    for (int i = 0; i < 9; ++i) rotation[i] = (i % 4 == 0 ? 1.0f : 0.0f) + cross[i];
  }
}

void rotationLog(const float rotation[9], float r[3]) {
  const auto m = [rotation](int row, int column) {
    return static_cast<double>(rotation[3 * row + column]);
  };
  // Quaternion from the largest of w, x, y, z, so no division by a small number.
  const double trace = m(0, 0) + m(1, 1) + m(2, 2);
  double w = 0.0;
  double v[3] = {0.0, 0.0, 0.0};
  // The trace equals 4w^2 - 1, so a positive one means |w| > 0.5 and s = 4w is at least 2.
  if (trace > 0.0) {
    const double s = 2.0 * std::sqrt(trace + 1.0);
    w = 0.25 * s;
    v[0] = (m(2, 1) - m(1, 2)) / s;
    v[1] = (m(0, 2) - m(2, 0)) / s;
    v[2] = (m(1, 0) - m(0, 1)) / s;
  } else {
    int i = 0;
    if (m(1, 1) > m(i, i)) i = 1;
    if (m(2, 2) > m(i, i)) i = 2;
    const int j = (i + 1) % 3;
    const int k = (i + 2) % 3;
    // Rounding can push the sum slightly below zero, hence the clamp before the root.
    const double s = 2.0 * std::sqrt(std::max(1.0 + m(i, i) - m(j, j) - m(k, k), 0.0));
    w = (m(k, j) - m(j, k)) / s;
    v[i] = 0.25 * s;
    v[j] = (m(j, i) + m(i, j)) / s;
    v[k] = (m(k, i) + m(i, k)) / s;
  }
  const double norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // Avoids 0 / 0 for the identity.
  if (norm == 0.0) {
    for (int i = 0; i < 3; ++i) r[i] = static_cast<float>(2.0 * v[i]);
    return;
  }
  double angle = 2.0 * std::atan2(norm, std::abs(w));
  // Only the second branch can give w < 0, as it makes v[i] positive: -2.9 about x yields w =
  // -0.12 and angle 2.9, negated here.
  if (w < 0.0) angle = -angle;
  for (int i = 0; i < 3; ++i) r[i] = static_cast<float>(v[i] * angle / norm);
}

}  // namespace velmar
