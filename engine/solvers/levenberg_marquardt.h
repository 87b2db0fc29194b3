#pragma once

#include "engine/solvers/least_squares_minimizer.h"

namespace velmar {

// Trust-region Levenberg-Marquardt minimiser of half the sum of robustly weighted squared
// residuals, in single precision. Each block uses its own loss kind, loss parameter and
// weight. N = 6 for six-parameter problems (a camera pose), -1 for any size.
template <int N>
class LevenbergMarquardt final : public LeastSquaresMinimizer<N> {
 public:
  bool minimize(LeastSquaresProblem& problem, const SolverOptions& options,
                SolverSummary& summary) override;
};

extern template class LevenbergMarquardt<6>;
extern template class LevenbergMarquardt<-1>;

}  // namespace velmar
