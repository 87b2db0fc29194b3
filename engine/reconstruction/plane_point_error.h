#pragma once

#include "engine/solvers/cost_function.h"

namespace velmar {

// Signed distance of one observed point from a plane given by the 6-float block
// (point x0, normal n): r = (p - x0) . n. The normal derivative is taken through
// PlanePointParameterization's renormalisation, (I - n n^T)(p - x0) / |n|, so the solver
// sees the derivative with respect to its step. The point is the caller's and must outlive
// the solve.
class PlanePointError final : public CostFunction {
 public:
  static constexpr int kBlockSize = 6;

  explicit PlanePointError(const float* point);

  bool evaluate(const float* const* parameters, float* residuals,
                float* const* jacobianRows) const override;

  const float* point;  // 3 floats, map coordinates
};

// Update of the plane block: the point step is added, the normal step is added and the
// normal renormalised (left as it is when the sum has zero length).
class PlanePointParameterization final : public ParameterUpdateFunction {
 public:
  PlanePointParameterization();

  void apply(const float* x, const float* delta, float* xNew) const override;
};

}  // namespace velmar
