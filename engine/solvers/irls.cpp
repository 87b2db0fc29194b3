/*
 * Fits parameters robustly in two passes over the same problem: reweighted steps that are taken
 * without a cost test, then a Levenberg-Marquardt run that starts where they ended. Both phases
 * linearise through the base class, which calls back into evaluate(); its keepScales argument
 * selects between re-estimated and stored loss parameters. evaluate() also keeps outlierFlags_ up
 * to date, and minimize() copies them to the problem once both phases are over. The end of phase
 * one, for whatever reason, does not prevent phase two.
 */
#include "engine/solvers/irls.h"

#include <algorithm>
#include <cstdio>

#include "engine/solvers/robust_loss.h"

namespace velmar {

namespace {

// Number of loss groups the problem describes completely (the four lists may differ in
// length when a caller filled them unevenly; a shorter list limits the groups).
std::size_t lossGroupCount(const LeastSquaresProblem& problem) {
  return std::min({problem.residualGroupCounts.size(), problem.residualGroupScaleFactors.size(),
                   problem.residualGroupSquaredScales.size(),
                   problem.residualGroupLossKinds.size()});
}

// The tests before a phase's first step, on the freshly linearised start: true, with the
// status set and the line printed, when its gradient or its cost is already small enough.
bool convergedAtStart(float cost, const SolverOptions& options, bool verbose, int precision,
                      SolverSummary& summary) {
  // A gradient of exactly 0 does not count as converged here; the cost test below decides instead.
  // Both comparisons are strict, so a gradient tolerance of 0 switches the first one off.
  if (summary.gradientMaxNorm > 0.0f && summary.gradientMaxNorm < options.gradientTolerance) {
    if (verbose) {
      std::printf("inital gradient too small: %.*g tolerance: %.*g\n", precision,
                  summary.gradientMaxNorm, precision, options.gradientTolerance);
    }
    summary.status = kGradientTooSmall;
    return true;
  }
  if (cost < options.costThreshold) {
    if (verbose) {
      std::printf("inital cost too small: %.*g tolerance: %.*g\n", precision, cost, precision,
                  options.costThreshold);
    }
    summary.status = kCostTooSmall;
    return true;
  }
  return false;
}

}  // namespace

template <int N>
bool Irls<N>::minimize(LeastSquaresProblem& problem, const SolverOptions& options,
                       SolverSummary& summary) {
  if (!this->setUpWorkspace(problem, options)) return false;
  const std::size_t groups = lossGroupCount(problem);
  groupNorms_.resize(groups);
  groupParameters_.assign(groups, 0.0f);
  for (std::size_t g = 0; g < groups; ++g) {
    groupNorms_[g].clear();
    // The described count is only a capacity hint, since evaluate() appends one norm per block it
    // finds. Clamping keeps a negative count from turning into a huge size_t.
    groupNorms_[g].reserve(static_cast<std::size_t>(std::max(problem.residualGroupCounts[g], 0)));
  }
  outlierFlags_.assign(problem.costFunctions.size(), false);
  secondPhaseStart_ = std::max(options.refinementIterations, 0);
  summary.iterations = 0;

  this->resetController(options);
  runIrlsPhase(problem, options, summary);
  this->resetController(options);
  runLmPhase(problem, options, summary);

  this->finish(problem, options, summary);
  problem.outlierFlags = outlierFlags_;
  // Cleared only after both phases, so that a stop request does not carry over into the next run
  // of this object.
  this->stopRequested_.store(false, std::memory_order_relaxed);
  return true;
}

template <int N>
float Irls<N>::evaluate(LeastSquaresProblem& problem, const float* state, float* residuals,
                        bool wantJacobian, bool keepScales) {
  const std::size_t groups = groupParameters_.size();
  for (std::size_t g = 0; g < groups; ++g) {
    groupParameters_[g] = problem.residualGroupSquaredScales[g];
  }
  const std::size_t blockCount = problem.costFunctions.size();
  auto groupOf = [&](const CostFunction* costFunction) -> std::ptrdiff_t {
    const int32_t group = costFunction->residualGroup;
    return group >= 0 && static_cast<std::size_t>(group) < groups ? group : -1;
  };

  bool refreshFlags;
  // Re-estimating takes two passes: a group's scale needs the residuals of all its blocks, so no
  // block can be weighted until every block has been evaluated. With stored scales, one pass
  // evaluates and weights each block in turn.
  if (!keepScales) {
    for (auto& norms : groupNorms_) norms.clear();
    for (std::size_t k = 0; k < blockCount; ++k) {
      this->evaluateBlock(problem, k, state, residuals, wantJacobian);
      const CostFunction* costFunction = problem.costFunctions[k];
      const std::ptrdiff_t group = groupOf(costFunction);
      if (residuals == nullptr || group < 0) continue;
      const float* blockResiduals = residuals + this->firstRow_[k];
      float squaredNorm = 0.0f;
      for (int32_t i = 0; i < costFunction->residualSize; ++i) {
        squaredNorm += blockResiduals[i] * blockResiduals[i];
      }
      groupNorms_[group].push_back(squaredNorm);
    }
    for (std::size_t g = 0; g < groups; ++g) {
      float scale = computeRobustScale(problem.residualGroupLossKinds[g], groupNorms_[g],
                                       problem.residualGroupScaleFactors[g]);
      // The floor is applied before squaring, so a group that fits almost perfectly does not end
      // up with a vanishing loss parameter.
      if (scale < kMinRobustScale) scale = kMinRobustScale;
      groupParameters_[g] = scale * scale;
    }
    refreshFlags = true;
  } else {
    // With stored scales, an evaluation that computes residuals leaves the flags alone, so a trial
    // state cannot change them. A Jacobian-only call refreshes them from the row weights that an
    // earlier call left behind.
    refreshFlags = wantJacobian && residuals == nullptr;
  }

  float sum = 0.0f;
  for (std::size_t k = 0; k < blockCount; ++k) {
    const CostFunction* costFunction = problem.costFunctions[k];
    if (keepScales) this->evaluateBlock(problem, k, state, residuals, wantJacobian);
    if (residuals != nullptr) {
      const std::ptrdiff_t group = groupOf(costFunction);
      // A block outside every described group keeps its own loss.
      const int32_t kind =
          group >= 0 ? problem.residualGroupLossKinds[group] : costFunction->lossKind;
      const float b = group >= 0 ? groupParameters_[group] : costFunction->lossScaleSquared;
      sum += this->weightBlock(k, costFunction->residualSize, residuals, kind, b,
                               costFunction->weight);
    }
    // The first row's weight stands for the whole block. A block without residuals has no row of
    // its own, so its size is tested before the weight is read.
    if (refreshFlags) {
      outlierFlags_[k] =
          costFunction->residualSize > 0 && this->rowWeights_[this->firstRow_[k]] == 0.0f;
    }
  }
  return residuals != nullptr ? 0.5f * sum : 0.0f;
}

template <int N>
bool Irls<N>::isFreshLinearization(const SolverSummary& summary, bool keepScales) const {
  // With secondPhaseStart_ = 25, phase two's linearisation at iteration 25 is fresh and the one at
  // 26 is not; in phase one each of them is.
  return summary.iterations == 0 || !keepScales || summary.iterations == secondPhaseStart_;
}

template <int N>
void Irls<N>::runIrlsPhase(LeastSquaresProblem& problem, const SolverOptions& options,
                           SolverSummary& summary) {
  const bool verbose = this->verbose_;
  const int precision = this->precision_;
  this->linearize(problem, summary, false);
  if (verbose) std::printf("initial cost: %.*g\n", precision, this->cost_);
  const float radius = options.reweightingRadius;
  summary.initialCost = this->cost_;
  summary.finalCost = this->cost_;
  if (convergedAtStart(this->cost_, options, verbose, precision, summary)) return;

  // Iterations run from 1 to phaseEnd - 1. With maxIterations 50 and a second phase starting at
  // 25, phaseEnd is 25 and at most 24 steps are taken; a start at 49 leaves none.
  const int32_t phaseEnd = options.maxIterations - secondPhaseStart_;
  summary.iterations = 1;
  if (phaseEnd <= 1) return;
  while (true) {
    // Every step is taken, so a step the solver could not compute ends the phase instead.
    if (!this->linearSolver_->solve(radius, this->solution_)) return;
    const float stepNorm = this->scaleStep();
    if (this->stepTooSmall(problem, options, summary, stepNorm)) return;
    this->applyStep(problem);
    // The candidate becomes the current state before its cost is known, so the cost may rise; the
    // swap leaves the old values in candidateState_.
    this->candidateState_.swap(problem.parameterValues);
    const float previousCost = this->cost_;
    this->linearize(problem, summary, false);
    if (verbose) {
      const int p = this->precision_;
      std::printf("#%3d e=%8.*g g=%9.*g %9.*g %9.*g\n", summary.iterations, p, this->cost_, p,
                  summary.gradientMaxNorm, p, previousCost - this->cost_, p, stepNorm);
    }
    if (summary.gradientMaxNorm > 0.0f && summary.gradientMaxNorm < options.gradientTolerance) {
      summary.status = kGradientTooSmall;
      if (verbose) std::printf("gradient too small: %.*g\n", precision, summary.gradientMaxNorm);
      return;
    }
    if (this->cost_ < options.costThreshold) {
      summary.status = kCostTooSmall;
      if (verbose) std::printf("cost change too small: %.*g\n", precision, this->cost_);
      return;
    }
    if (this->stopRequested()) return;
    ++summary.iterations;
    if (summary.iterations >= phaseEnd) return;
  }
}

template <int N>
void Irls<N>::runLmPhase(LeastSquaresProblem& problem, const SolverOptions& options,
                         SolverSummary& summary) {
  // Set before linearising, because isFreshLinearization() compares this count with
  // secondPhaseStart_.
  summary.iterations = secondPhaseStart_;
  this->linearize(problem, summary, true);
  auto& controller = this->controller_;
  // Phase one's costs were measured with other loss parameters and cannot be compared with these,
  // so every reference cost restarts from the new linearisation.
  controller.currentCost = controller.referenceCost = controller.minimumCost =
      controller.candidateCost = this->cost_;
  const bool verbose = this->verbose_;
  const int precision = this->precision_;
  if (verbose) std::printf("initial cost for levenberg marquardt: %.*g\n", precision, this->cost_);
  const float radius = options.initialTrustRegionRadius;
  summary.finalCost = this->cost_;
  if (convergedAtStart(this->cost_, options, verbose, precision, summary)) return;
  this->iterate(problem, options, summary, radius, true);
}

// The member definitions are visible only in this source file, so other values of N would not
// link.
template class Irls<6>;
template class Irls<-1>;

}  // namespace velmar
