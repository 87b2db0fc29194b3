#pragma once

#include <vector>

#include "engine/solvers/least_squares_minimizer.h"

namespace velmar {

// Two-phase robust minimiser over the problem's loss groups. Phase one is iteratively
// reweighted least squares: every step re-estimates each group's robust scale from the
// current residuals (computeRobustScale), reweights and takes the damped step at a fixed
// radius without an acceptance test. Phase two runs the Levenberg-Marquardt iteration with
// each group's stored loss parameter. Afterwards the problem's outlierFlags mark the
// residual blocks whose robust weight was 0. N = 6 or -1 as for LevenbergMarquardt.
template <int N>
class Irls final : public LeastSquaresMinimizer<N> {
 public:
  bool minimize(LeastSquaresProblem& problem, const SolverOptions& options,
                SolverSummary& summary) override;

 private:
  float evaluate(LeastSquaresProblem& problem, const float* state, float* residuals,
                 bool wantJacobian, bool keepScales) override;
  bool isFreshLinearization(const SolverSummary& summary, bool keepScales) const override;

  void runIrlsPhase(LeastSquaresProblem& problem, const SolverOptions& options,
                    SolverSummary& summary);
  void runLmPhase(LeastSquaresProblem& problem, const SolverOptions& options,
                  SolverSummary& summary);

  int32_t secondPhaseStart_ = 0;
  std::vector<std::vector<float>> groupNorms_;  // squared block norms per loss group
  std::vector<float> groupParameters_;          // loss parameter b per group
  std::vector<bool> outlierFlags_;              // one per residual block
};

extern template class Irls<6>;
extern template class Irls<-1>;

}  // namespace velmar
