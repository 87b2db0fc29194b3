/*
 * Runs one solve from start to finish: it resets the summary, installs a fresh minimiser in place
 * of the last one and runs it with the solving flag raised.
 */
#include "engine/solvers/solve_least_squares.h"

#include "engine/solvers/minimizer.h"

namespace velmar {

void solveLeastSquares(SolverOptions& options, LeastSquaresProblem& problem) {
  SolverSummary& summary = options.summary;
  summary = SolverSummary();
  summary.iterations = 0;
  if (problem.costFunctions.empty()) return;
  options.replaceMinimizer(options.createMinimizer(problem.parameterCount));
  // The destructor lowers the flag on every way out, also when minimize throws.
  struct SolvingFlag {
    SolverOptions& options;
    explicit SolvingFlag(SolverOptions& solving) : options(solving) { options.setSolving(true); }
    ~SolvingFlag() { options.setSolving(false); }
  } solving(options);
  options.minimizer()->minimize(problem, options, summary);
}

}  // namespace velmar
