#pragma once

#include "engine/solvers/cost_function.h"

namespace velmar {

// Update rule of a six-float pose block (translation, rotation vector): the translation step
// is added, the rotation step is composed on the left, R_new = exp(delta) R. The new rotation
// matrix is also written to `rotation` (when set), where the residual blocks of the same
// refinement read it.
class PseudoSE3Parameterization : public ParameterUpdateFunction {
 public:
  explicit PseudoSE3Parameterization(float* sharedRotation = nullptr);

  void apply(const float* x, const float* delta, float* xNew) const override;

  float* rotation = nullptr;  // row-major 3x3, or null
};

}  // namespace velmar
