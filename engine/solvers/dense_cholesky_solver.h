#pragma once

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "engine/solvers/linear_solver.h"

namespace velmar {

// Dense normal-equation solver for small problems (pose refinement, calibration, plane
// fit): forms H = J^T J and g = J^T r once per linearisation, then per trial radius
// factorises A = H + diag(clamp(diag H, 1e-6, 1e32)) / radius by LL^T and solves A x = g.
// N is the parameter count (6 and 7 keep every matrix inside the object), -1 takes it at
// run time; above 12 parameters only the lower triangle of H is formed.
template <int N>
class DenseCholeskySolver final : public LinearSolver {
 public:
  using SquareMatrix = Eigen::Matrix<float, N, N>;
  using ParameterVector = Eigen::Matrix<float, N, 1>;

  explicit DenseCholeskySolver(const LinearSolverOptions& options);

  void buildNormalEquations(const Matrix& jacobian, const Vector& residuals) override;
  bool solve(float radius, Vector& step) override;
  float gradientMaxNorm() const override;

  const SquareMatrix& normalMatrix() const { return normalMatrix_; }
  const SquareMatrix& dampedMatrix() const { return dampedMatrix_; }
  const ParameterVector& damping() const { return damping_; }
  const ParameterVector& gradient() const { return gradient_; }

 private:
  Eigen::LLT<SquareMatrix, Eigen::Lower> llt_;
  ParameterVector gradient_;
  ParameterVector damping_;
  SquareMatrix normalMatrix_;
  SquareMatrix dampedMatrix_;
  int parameterCount_ = 0;
};

extern template class DenseCholeskySolver<6>;
extern template class DenseCholeskySolver<7>;
extern template class DenseCholeskySolver<-1>;

}  // namespace velmar
