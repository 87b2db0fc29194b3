#include "engine/solvers/angle_axis.h"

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
    for (int i = 0; i < 9; ++i) rotation[i] = (i % 4 == 0 ? 1.0f : 0.0f) + cross[i];
  }
}

}  // namespace velmar
