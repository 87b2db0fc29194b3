/*
 * Copies solver settings, picks the minimizer type for a problem size, and hands the owned
 * minimizer over between runs. One mutex covers both the swap and the stop request, so a request
 * from another thread meets either the previous minimizer or the new one, never one being
 * destroyed.
 */
#include "engine/solvers/solver_options.h"

#include "engine/solvers/irls.h"
#include "engine/solvers/levenberg_marquardt.h"
#include "engine/solvers/minimizer.h"

namespace velmar {

SolverOptions::SolverOptions() = default;

// Defined here because the header only forward-declares Minimizer, and unique_ptr needs the
// complete type to delete it.
SolverOptions::~SolverOptions() = default;

SolverOptions::SolverOptions(const SolverOptions& other) { *this = other; }

// The mutex, the atomic and the unique_ptr rule out a defaulted copy, so the fields are listed by
// hand. A new setting must be added here too, or copies silently keep their own value.
SolverOptions& SolverOptions::operator=(const SolverOptions& other) {
  if (this == &other) return *this;
  maxTrustRegionRadius = other.maxTrustRegionRadius;
  minRelativeDecrease = other.minRelativeDecrease;
  nielsenRadiusUpdate = other.nielsenRadiusUpdate;
  useStepQuality = other.useStepQuality;
  useNonmonotonicSteps = other.useNonmonotonicSteps;
  maxConsecutiveNonmonotonicSteps = other.maxConsecutiveNonmonotonicSteps;
  maxConsecutiveInvalidSteps = other.maxConsecutiveInvalidSteps;
  linearSolverKind = other.linearSolverKind;
  gradientTolerance = other.gradientTolerance;
  parameterTolerance = other.parameterTolerance;
  absoluteStepTolerance = other.absoluteStepTolerance;
  costThreshold = other.costThreshold;
  functionTolerance = other.functionTolerance;
  initialTrustRegionRadius = other.initialTrustRegionRadius;
  maxIterations = other.maxIterations;
  minimizerKind = other.minimizerKind;
  refinementIterations = other.refinementIterations;
  reweightingRadius = other.reweightingRadius;
  verbose = other.verbose;
  summary = other.summary;
  return *this;
}

std::unique_ptr<Minimizer> SolverOptions::createMinimizer(int parameterCount) const {
  if (minimizerKind == 1) {
    if (parameterCount == 6) return std::make_unique<Irls<6>>();
    return std::make_unique<Irls<-1>>();
  }
  if (minimizerKind == 0 && parameterCount == 6) return std::make_unique<LevenbergMarquardt<6>>();
  return std::make_unique<LevenbergMarquardt<-1>>();
}

void SolverOptions::requestStop() {
  std::lock_guard<std::mutex> lock(minimizerMutex_);
  if (minimizer_) minimizer_->requestStop();
}

void SolverOptions::replaceMinimizer(std::unique_ptr<Minimizer> minimizer) {
  {
    std::lock_guard<std::mutex> lock(minimizerMutex_);
    // After the swap the parameter owns the previous minimizer, which therefore outlives the lock.
    minimizer_.swap(minimizer);
  }
  // The previous minimiser is destroyed here, out of reach of requestStop().
}

}  // namespace velmar
