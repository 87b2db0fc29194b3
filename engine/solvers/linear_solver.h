#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/solvers/block_layout.h"

namespace velmar {

// What LinearSolver::create needs to pick and size a solver; a plain value type.
struct LinearSolverOptions {
  int32_t kind = 0;                 // 0 dense Cholesky, 1 Schur complement, other: dense
  int32_t parameterCount = 0;       // scalar parameters n
  std::vector<int32_t> groupSizes;  // entry 0: eliminated parameters e; rest: reduced
  // The Schur layouts (one per eliminated block, in order), owned by the caller and read only
  // while `create` runs. Null: no layouts, and a Schur solver fails every solve.
  const std::vector<BlockLayout>* chunks = nullptr;
  const BlockLayout* reducedOnlyRows = nullptr;
  int32_t eliminatedBlockSize = -1;
  int32_t reducedBlockSize = -1;
  int32_t residualBlockSize = -1;
  int32_t maxEliminatedBlockSize = -1;
  int32_t maxReducedBlockSize = -1;
  int32_t maxReducedBlocksPerResidual = -1;
};

// The linear algebra of one minimisation: from the weighted, column-scaled Jacobian J and
// the negated residuals r it solves the damped normal equations
// (J^T J + diag(clamp(diag J^T J, 1e-6, 1e32)) / radius) x = J^T r once per trial radius.
// Dense Cholesky and Schur complement solvers implement it. Created per minimisation by
// LinearSolver::create and owned by the minimiser; used by that minimiser's thread only.
class LinearSolver {
 public:
  using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using Vector = Eigen::VectorXf;

  virtual ~LinearSolver();

  // Called once per linearisation. The Schur solvers keep references to both arguments,
  // which must stay alive and unchanged until the last solve() of that linearisation.
  virtual void buildNormalEquations(const Matrix& jacobian, const Vector& residuals) = 0;

  // Writes the n entries of `step` (already sized by the caller). Returns false, with the
  // step set to NaN, when a factorisation fails or the system is not finite; the minimiser
  // then treats the step as invalid.
  virtual bool solve(float radius, Vector& step) = 0;

  // Largest absolute entry of J^T r; -1 when the solver does not form the gradient.
  virtual float gradientMaxNorm() const = 0;

  // Block-layout Jacobians only (the dense solvers do nothing): Jacobi column scaling,
  // scale[i] = 1 / (1 + norm of column i) when `recompute`, then every column times its
  // scale.
  virtual void scaleColumns(Matrix& jacobian, Vector& scale, bool recompute);

  // Block-layout Jacobians only: every stored entry times the weight of its row.
  virtual void scaleRows(Matrix& jacobian, const Vector& weights);

  // The solver for `options`: kind 0 gives DenseCholeskySolver<6> or <7> for 6 or 7
  // parameters and <-1> otherwise; kind 1 the Schur complement solver matching the
  // uniform block sizes; any other kind DenseCholeskySolver<-1>. The solver keeps what it
  // needs of `options`, not a reference to it.
  static std::unique_ptr<LinearSolver> create(const LinearSolverOptions& options);
};

}  // namespace velmar
