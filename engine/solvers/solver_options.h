#pragma once

#include <atomic>
#include <cfloat>
#include <cstdint>
#include <memory>
#include <mutex>

namespace velmar {

class Minimizer;

// Why a minimisation ended.
enum SolverStatus : int32_t {
  kGradientTooSmall = 0,          // 0 < gradient max-norm < gradientTolerance
  kStepTooSmallRelative = 1,      // step norm < (|x| + parameterTolerance) * parameterTolerance
  kStepTooSmall = 2,              // step norm < absoluteStepTolerance
  kCostTooSmall = 3,              // cost < costThreshold
  kFunctionToleranceReached = 4,  // |cost change| < functionTolerance * cost
  kUnfinished = 5,  // iteration limit, too many invalid steps, stop request, empty problem
};

// What the last minimisation reported.
struct SolverSummary {
  float initialCost = -1.0f;
  float finalCost = -1.0f;
  float gradientMaxNorm = -1.0f;  // of the last linearisation; -1 from the Schur solver
  int32_t iterations = -1;
  int32_t status = kUnfinished;
};

// Settings of a least-squares solve, the summary of the last run and the minimiser of the
// last run (owned). Belongs to its user (an estimator, a plane fit); the solve runs on the
// user's thread, and requestStop() may be called from any other thread. Copying copies the
// settings and the summary, never the minimiser.
class SolverOptions {
 public:
  SolverOptions();
  ~SolverOptions();
  SolverOptions(const SolverOptions& other);
  SolverOptions& operator=(const SolverOptions& other);

  // A new minimiser for `parameterCount` parameters: minimizerKind 0 gives
  // LevenbergMarquardt<6> for 6 parameters, else <-1>; 1 gives Irls<6> or Irls<-1>;
  // any other kind LevenbergMarquardt<-1>.
  std::unique_ptr<Minimizer> createMinimizer(int parameterCount) const;

  // Asks the running (or about to run) minimiser to stop after its current iteration.
  // Without a minimiser it does nothing; every solve starts a fresh minimiser, so a
  // request made while no solve runs does not reach the next solve.
  void requestStop();

  // Installs the minimiser of a new run and deletes the previous one, serialised with
  // requestStop(). Called by solveLeastSquares on the solving thread.
  void replaceMinimizer(std::unique_ptr<Minimizer> minimizer);

  // The minimiser of the last or running solve (read on the solving thread).
  Minimizer* minimizer() const { return minimizer_.get(); }

  // True while a solve's minimiser is installed and minimising, so that requestStop() reaches
  // it. Set by solveLeastSquares on the solving thread; readable from any thread.
  bool isSolving() const { return solving_.load(std::memory_order_acquire); }
  void setSolving(bool solving) { solving_.store(solving, std::memory_order_release); }

  // Trust-region strategy.
  float maxTrustRegionRadius = 1e15f;
  float minRelativeDecrease = 1e-3f;  // step quality needed when useStepQuality
  bool nielsenRadiusUpdate = true;
  bool useStepQuality = true;
  bool useNonmonotonicSteps = true;
  int32_t maxConsecutiveNonmonotonicSteps = 0;
  int32_t maxConsecutiveInvalidSteps = 5;

  // Run settings.
  int32_t linearSolverKind = 0;  // 0 dense Cholesky, 1 Schur complement
  float gradientTolerance = 1e-10f;
  float parameterTolerance = 1e-8f;
  float absoluteStepTolerance = 1e-12f;
  float costThreshold = FLT_EPSILON;
  float functionTolerance = 1e-6f;
  float initialTrustRegionRadius = 1e4f;
  int32_t maxIterations = 50;
  int32_t minimizerKind = 0;  // 0 Levenberg-Marquardt, 1 IRLS
  // IRLS: iteration number at which the closing Levenberg-Marquardt phase starts; the
  // reweighting phase runs while its counter stays below maxIterations - this.
  int32_t refinementIterations = 0;
  float reweightingRadius = 10.0f;  // IRLS: fixed radius of the reweighting steps
  bool verbose = false;             // progress lines on the standard output

  SolverSummary summary;

 private:
  std::mutex minimizerMutex_;  // guards the replacement of minimizer_ against requestStop
  std::unique_ptr<Minimizer> minimizer_;
  std::atomic<bool> solving_{false};  // not copied: it describes this object's running solve
};

}  // namespace velmar
