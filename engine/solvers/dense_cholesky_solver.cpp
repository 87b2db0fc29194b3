/*
 * Builds J^T J and J^T r once per linearisation and then solves the damped system for as many
 * radii as the caller tries. buildNormalEquations() must come before solve(), which leaves the
 * undamped matrix and gradient unchanged. Failure is reported twice, by a false return and by a
 * step filled with NaN.
 */
#include "engine/solvers/dense_cholesky_solver.h"

#include <cmath>
#include <limits>

namespace velmar {

namespace {

// Damping base of one diagonal entry: clamped to [1e-6, 1e32]; NaN stays NaN.
float clampDiagonal(float value) {
  // A NaN fails both comparisons and falls through, so the finiteness check in solve() sees it.
  if (value < 1e-6f) return 1e-6f;
  if (value > 1e32f) return 1e32f;
  return value;
}

}  // namespace

template <int N>
DenseCholeskySolver<N>::DenseCholeskySolver(const LinearSolverOptions& options)
    : parameterCount_(N > 0 ? N : options.parameterCount) {
  if constexpr (N < 0) {
    const int n = parameterCount_ > 0 ? parameterCount_ : 0;
    parameterCount_ = n;
    gradient_.resize(n);
    damping_.resize(n);
    normalMatrix_.resize(n, n);
    dampedMatrix_.resize(n, n);
  }
  gradient_.setZero();
  damping_.setZero();
  normalMatrix_.setZero();
  dampedMatrix_.setZero();
}

template <int N>
void DenseCholeskySolver<N>::buildNormalEquations(const Matrix& jacobian, const Vector& residuals) {
  if constexpr (N < 0) {
    // The dynamic instance adopts the Jacobian's column count, so for it just a row mismatch can
    // fail the check below.
    parameterCount_ = static_cast<int>(jacobian.cols());
    gradient_.resize(parameterCount_);
  }
  const int n = parameterCount_;
  if (jacobian.cols() != n || residuals.size() != jacobian.rows()) {
    // A Jacobian of another shape cannot be solved here: every later solve() fails.
    normalMatrix_.setConstant(std::numeric_limits<float>::quiet_NaN());
    gradient_.setConstant(std::numeric_limits<float>::quiet_NaN());
    return;
  }
  if (N < 0 && n > 12) {
    // Only the lower triangle is read by the factorisation: half the work of J^T J.
    normalMatrix_.setZero(n, n);
    // The upper triangle stays zero here, so normalMatrix() is not symmetric above 12 parameters.
    normalMatrix_.template selfadjointView<Eigen::Lower>().rankUpdate(jacobian.transpose());
  } else {
    normalMatrix_.noalias() = jacobian.transpose() * jacobian;
  }
  gradient_.noalias() = jacobian.transpose() * residuals;
}

template <int N>
bool DenseCholeskySolver<N>::solve(float radius, Vector& step) {
  const int n = parameterCount_;
  // Starting from the undamped matrix keeps the damping of an earlier radius out.
  dampedMatrix_ = normalMatrix_;
  if constexpr (N < 0) damping_.resize(n);
  const auto inverseRadius = static_cast<float>(1.0 / static_cast<double>(radius));
  bool finite = true;
  for (int i = 0; i < n; ++i) {
    const float diagonal = normalMatrix_(i, i);
    damping_(i) = clampDiagonal(diagonal) * inverseRadius;
    dampedMatrix_(i, i) = diagonal + damping_(i);
    finite = finite && std::isfinite(dampedMatrix_(i, i));
  }
  step.resize(n);
  if (finite) {
    llt_.compute(dampedMatrix_);
    if (llt_.info() == Eigen::Success) {
      step = llt_.solve(gradient_);
      // The check above covers the diagonal; this one catches bad off-diagonal or gradient
      // entries.
      if (step.allFinite()) return true;
    }
  }
  step.setConstant(std::numeric_limits<float>::quiet_NaN());
  return false;
}

template <int N>
float DenseCholeskySolver<N>::gradientMaxNorm() const {
  // maxCoeff() requires a non-empty vector.
  if (gradient_.size() == 0) return 0.0f;
  return gradient_.cwiseAbs().maxCoeff();
}

// The members are defined in this file, so another size needs its own line here to link.
template class DenseCholeskySolver<6>;
template class DenseCholeskySolver<7>;
template class DenseCholeskySolver<-1>;

}  // namespace velmar
