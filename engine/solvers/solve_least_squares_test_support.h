#pragma once

// Fits that only a stop ends early, for the least-squares solver's stop tests.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/solvers/irls.h"
#include "engine/solvers/levenberg_marquardt.h"
#include "engine/solvers/solve_least_squares.h"
#include "engine/solvers/solver_test_support.h"

namespace velmar::solve_least_squares_test {

using testing::BundleReprojectionCost;
using testing::BundleScene;
using testing::ExponentialCost;
using testing::LeftRotationUpdate;
using testing::LinearCost;

// An exponential fit that never meets a tolerance, so only a stop can end it early.
struct EndlessFit {
  float parameters[2] = {-1.0f, 3.0f};
  LeastSquaresProblem problem;
  SolverOptions options;
  EndlessFit() {
    for (int i = 0; i < 30; ++i) {
      const double t = 0.1 * i;
      problem.addResidualBlock(new ExponentialCost(t, std::exp(0.3 * t + 0.1)), {parameters}, {2});
    }
    options.maxIterations = 100000;
    options.parameterTolerance = 0.0f;
    options.absoluteStepTolerance = 0.0f;
    options.functionTolerance = 0.0f;
    options.gradientTolerance = 0.0f;
    options.costThreshold = 0.0f;
    options.maxConsecutiveInvalidSteps = 1000000;
  }
};

// One more residual of the fit that, at its gate-th evaluation, tells the test the solve is
// under way and waits there until the other thread has asked for the stop.
class StopGate : public CostFunction {
 public:
  StopGate(double t, double y, int gate, std::atomic<bool>& reached, std::atomic<bool>& requested)
      : inner_(t, y), gate_(gate), reached_(reached), requested_(requested) {
    residualSize = 1;
  }
  bool evaluate(const float* const* parameters, float* residuals,
                float* const* jacobianRows) const override {
    if (++evaluations_ == gate_) {
      reached_.store(true);
      while (!requested_.load()) std::this_thread::yield();
    }
    return inner_.evaluate(parameters, residuals, jacobianRows);
  }

 private:
  ExponentialCost inner_;
  int gate_;
  std::atomic<bool>& reached_;
  std::atomic<bool>& requested_;
  mutable int evaluations_ = 0;
};

}  // namespace velmar::solve_least_squares_test
