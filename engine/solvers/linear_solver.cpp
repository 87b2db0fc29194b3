#include "engine/solvers/linear_solver.h"

#include "engine/solvers/dense_cholesky_solver.h"

namespace velmar {

LinearSolver::~LinearSolver() = default;

void LinearSolver::scaleColumns(Matrix&, Vector&, bool) {}

void LinearSolver::scaleRows(Matrix&, const Vector&) {}

std::unique_ptr<LinearSolver> LinearSolver::create(LinearSolverOptions options) {
  if (options.kind == 0 && options.parameterCount == 6) {
    return std::make_unique<DenseCholeskySolver<6>>(options);
  }
  if (options.kind == 0 && options.parameterCount == 7) {
    return std::make_unique<DenseCholeskySolver<7>>(options);
  }
  return std::make_unique<DenseCholeskySolver<-1>>(options);
}

}  // namespace velmar
