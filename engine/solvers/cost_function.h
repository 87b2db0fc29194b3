#pragma once

#include <array>
#include <cstdint>

namespace velmar {

// One residual block of a least-squares problem: residualSize rows that depend on up to
// eight parameter blocks. The minimisers call evaluate() at the working copy of the
// parameters and apply the robust loss (lossKind, lossScaleSquared) and the block weight
// themselves. Used on the thread that runs the solve.
class CostFunction {
 public:
  virtual ~CostFunction();

  // parameters: one pointer per parameter block, in the block order given to
  // LeastSquaresProblem::addResidualBlock. residuals: residualSize floats, or null when
  // only the Jacobian is wanted. jacobianRows: null, or parameterBlockCount x residualSize
  // row pointers, block-major (entry b * residualSize + i is row i with respect to block
  // b, that block's size floats); the rows of a constant block are null and get nothing.
  // The result is not acted upon.
  virtual bool evaluate(const float* const* parameters, float* residuals,
                        float* const* jacobianRows) const = 0;

  int32_t residualSize = 0;
  int32_t parameterBlockCount = 0;           // written by addResidualBlock
  // Written by addResidualBlock: the first parameterBlockCount entries (at most eight blocks).
  std::array<int32_t, 8> parameterBlockSizes{};
  float weight = 1.0f;                       // m: the block adds m * rho to the summed cost
  int32_t lossKind = 0;                      // LossKind code
  float lossScale = 0.0f;                    // a, in residual units
  float lossScaleSquared = 0.0f;             // a^2: the loss parameter the minimisers use
  int32_t residualGroup = 0;                 // loss group of the IRLS minimiser
};

// Update rule of one parameter block: how a step of the block's size is combined with its
// current values (for example a rotation composed on the left). The Jacobian keeps one
// column per parameter; its columns are read as derivatives with respect to the step.
class ParameterUpdateFunction {
 public:
  virtual ~ParameterUpdateFunction();

  // x, delta and xNew all hold the block's size floats; xNew never aliases x or delta.
  virtual void apply(const float* x, const float* delta, float* xNew) const = 0;

  int32_t size = 0;
};

}  // namespace velmar
