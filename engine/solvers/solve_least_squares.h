#pragma once

#include "engine/solvers/least_squares_problem.h"
#include "engine/solvers/solver_options.h"

namespace velmar {

// Minimises `problem` under `options`: resets the summary (costs and gradient norm -1,
// iterations 0, status 5), returns at once for a problem without residual blocks, else
// creates the minimiser chosen by the options, installs it in the options record (where a
// stop request from another thread can reach it) and runs it. The result is in
// options.summary, the problem's parameter blocks and, for IRLS, problem.outlierFlags.
void solveLeastSquares(SolverOptions& options, LeastSquaresProblem& problem);

}  // namespace velmar
