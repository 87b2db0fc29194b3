/*
 * Runs one solve: it sets up the workspace, linearizes at the start values, ends early if the
 * gradient or cost is already small enough, and otherwise iterates and finishes.
 */
#include "engine/solvers/levenberg_marquardt.h"

#include <cstdio>

namespace velmar {

template <int N>
bool LevenbergMarquardt<N>::minimize(LeastSquaresProblem& problem, const SolverOptions& options,
                                     SolverSummary& summary) {
  // On failure the summary keeps its previous contents.
  if (!this->setUpWorkspace(problem, options)) return false;
  this->resetController(options);
  summary.iterations = 0;
  this->linearize(problem, summary, false);
  auto& controller = this->controller_;
  controller.currentCost = controller.referenceCost = controller.minimumCost =
      controller.candidateCost = this->cost_;
  if (this->verbose_) std::printf("initial cost: %.*g\n", this->precision_, this->cost_);

  const float radius = options.initialTrustRegionRadius;
  summary.initialCost = this->cost_;
  summary.finalCost = this->cost_;
  // A problem that starts at its optimum is left untouched: no iteration, no write-back.
  if (summary.gradientMaxNorm > 0.0f && summary.gradientMaxNorm < options.gradientTolerance) {
    // A gradient of exactly 0 does not end here; such a problem may still iterate.
    summary.status = kGradientTooSmall;
  } else if (this->cost_ < options.costThreshold) {
    summary.status = kCostTooSmall;
  } else {
    summary.iterations = 1;
    this->iterate(problem, options, summary, radius, false);
    this->finish(problem, options, summary);
  }
  // Cleared after early ends too, so that a stop request does not carry over into the next solve.
  this->stopRequested_.store(false, std::memory_order_relaxed);
  return true;
}

template class LevenbergMarquardt<6>;
template class LevenbergMarquardt<-1>;

}  // namespace velmar
