/*
 * Applies one solver step to a pose block: the translation adds directly, while the rotation goes
 * from vectors to matrices, through their product, and back to a vector by the logarithm.
 */
#include "engine/estimators/pseudo_se3_parameterization.h"

#include "engine/solvers/angle_axis.h"

namespace velmar {

PseudoSE3Parameterization::PseudoSE3Parameterization(float* sharedRotation)
    : rotation(sharedRotation) {
  size = 6;
}

void PseudoSE3Parameterization::apply(const float* x, const float* delta, float* xNew) const {
  for (int i = 0; i < 3; ++i) xNew[i] = x[i] + delta[i];
  float increment[9];
  float current[9];
  angleAxisToRotationMatrix(delta + 3, increment);
  angleAxisToRotationMatrix(x + 3, current);
  float composed[9];
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      composed[3 * row + column] = increment[3 * row] * current[column] +
                                   increment[3 * row + 1] * current[3 + column] +
                                   increment[3 * row + 2] * current[6 + column];
    }
  }
  // The matrix now holds the stepped rotation and the old one is not kept, so a caller that drops
  // the step must restore it.
  if (rotation != nullptr) {
    for (int i = 0; i < 9; ++i) rotation[i] = composed[i];
  }
  rotationLog(composed, xNew + 3);
}

}  // namespace velmar
