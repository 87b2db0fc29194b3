/*
 * Turns run-time options into a concrete solver, since block sizes are template arguments and have
 * to be fixed at compile time. The requested sizes are compared with the instantiated
 * combinations, and whatever matches none falls through to a dynamically sized solver. The scaling
 * defaults leave their arguments untouched, for solvers that do not override them.
 */
#include "engine/solvers/linear_solver.h"

#include "engine/solvers/dense_cholesky_solver.h"
#include "engine/solvers/schur_complement_solver.h"

namespace velmar {

LinearSolver::~LinearSolver() = default;

void LinearSolver::scaleColumns(Matrix&, Vector&, bool) {}

void LinearSolver::scaleRows(Matrix&, const Vector&) {}

std::unique_ptr<LinearSolver> LinearSolver::create(const LinearSolverOptions& options) {
  if (options.kind == 0 && options.parameterCount == 6) {
    return std::make_unique<DenseCholeskySolver<6>>(options);
  }
  if (options.kind == 0 && options.parameterCount == 7) {
    return std::make_unique<DenseCholeskySolver<7>>(options);
  }
  if (options.kind == 1) {
    const int32_t r = options.residualBlockSize;
    const int32_t e = options.eliminatedBlockSize;
    const int32_t f = options.reducedBlockSize;
    if (r == 2 && e == 3 && f == 3) {
      return std::make_unique<SchurComplementSolver<2, 3, 3>>(options);
    }
    if (r == 2 && e == 3 && f == 6) {
      return std::make_unique<SchurComplementSolver<2, 3, 6>>(options);
    }
    if (r == 2 && e == 3 && f == -1) {
      return std::make_unique<SchurComplementSolver<2, 3, -1>>(options);
    }
    if (r == -1 && e == 6 && f == 3) {
      return std::make_unique<SchurComplementSolver<-1, 6, 3>>(options);
    }
    if (r == -1 && e == 3 && f == 6) {
      return std::make_unique<SchurComplementSolver<-1, 3, 6>>(options);
    }
    // Sizes must match exactly: 2, 3, 4 fits none of the triples above, not even 2, 3, -1, and
    // ends here.
    return std::make_unique<SchurComplementSolver<-1, -1, -1>>(options);
  }
  return std::make_unique<DenseCholeskySolver<-1>>(options);
}

}  // namespace velmar
