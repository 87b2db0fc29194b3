#pragma once

#include <atomic>
#include <memory>

#include "engine/solvers/least_squares_problem.h"
#include "engine/solvers/linear_solver.h"
#include "engine/solvers/solver_options.h"

namespace velmar {

// A minimiser of a LeastSquaresProblem (Levenberg-Marquardt or IRLS). Created by
// SolverOptions::createMinimizer for one solve and owned by the options record. minimize()
// runs on the solving thread; requestStop() may be called from any thread at any time.
class Minimizer {
 public:
  virtual ~Minimizer();

  // Runs one minimisation; the outcome is in `summary`, in the problem's parameter blocks
  // and, for IRLS, in its outlierFlags. Returns false only when the problem does not fit
  // the minimiser (a fixed-size minimiser given another parameter count, or inconsistent
  // problem counts); nothing is changed then.
  virtual bool minimize(LeastSquaresProblem& problem, const SolverOptions& options,
                        SolverSummary& summary) = 0;

  // Ends the run after its current iteration (also when requested before the run reaches
  // its first check). The request is consumed when minimize() returns.
  void requestStop() { stopRequested_.store(true, std::memory_order_relaxed); }
  bool stopRequested() const { return stopRequested_.load(std::memory_order_relaxed); }

  const LinearSolver* linearSolver() const { return linearSolver_.get(); }

 protected:
  std::atomic<bool> stopRequested_{false};      // set by other threads, read by the run
  std::unique_ptr<LinearSolver> linearSolver_;  // created anew at every set-up
  float cost_ = 0.0f;                           // cost at the current state
};

}  // namespace velmar
