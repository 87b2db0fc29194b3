#include "engine/solvers/solve_least_squares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/solvers/irls.h"
#include "engine/solvers/levenberg_marquardt.h"
#include "engine/solvers/solver_test_support.h"

namespace velmar {
namespace {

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

TEST(SolveLeastSquaresTest, StopFromAnotherThreadEndsALongSolve) {
  EndlessFit fit;
  std::atomic<bool> reached{false}, requested{false};
  fit.problem.addResidualBlock(new StopGate(3.0, std::exp(1.0), 4, reached, requested),
                               {fit.parameters}, {2});
  std::thread requester([&] {
    while (!reached.load()) std::this_thread::yield();
    fit.options.requestStop();
    requested.store(true);
  });
  solveLeastSquares(fit.options, fit.problem);
  const bool gateReached = reached.load();
  reached.store(true);  // lets the requester end even if the gate was never reached
  requester.join();
  ASSERT_TRUE(gateReached);
  EXPECT_EQ(fit.options.summary.status, kUnfinished);
  EXPECT_LT(fit.options.summary.iterations, 100000);
  EXPECT_LT(fit.options.summary.finalCost, fit.options.summary.initialCost * 1.0001f);
}

TEST(SolveLeastSquaresTest, StopBeforeTheRunReachesItsFirstCheckIsHonoured) {
  struct Case {
    int minimizerKind;
    int iterations;  // counter when the run stops
  };
  for (const Case c : {Case{0, 1}, Case{1, 20}}) {
    EndlessFit fit;
    fit.options.minimizerKind = c.minimizerKind;
    fit.options.refinementIterations = 20;
    fit.options.summary.iterations = 0;
    // The window between installing the minimiser and its set-up.
    fit.options.replaceMinimizer(fit.options.createMinimizer(fit.problem.parameterCount));
    fit.options.requestStop();
    fit.options.minimizer()->minimize(fit.problem, fit.options, fit.options.summary);
    EXPECT_EQ(fit.options.summary.status, kUnfinished) << c.minimizerKind;
    EXPECT_EQ(fit.options.summary.iterations, c.iterations) << c.minimizerKind;
  }
}

TEST(SolveLeastSquaresTest, StopIsHonouredAfterAnInvalidStep) {
  // Zero Jacobian: every step is invalid; without the stop the run would take five.
  float x[1] = {1.0f};
  LeastSquaresProblem problem;
  problem.addResidualBlock(new LinearCost(Eigen::MatrixXf::Zero(1, 1), Eigen::VectorXf::Ones(1)),
                           {x}, {1});
  SolverOptions options;
  options.summary.iterations = 0;
  options.replaceMinimizer(options.createMinimizer(problem.parameterCount));
  options.requestStop();
  options.minimizer()->minimize(problem, options, options.summary);
  EXPECT_EQ(options.summary.status, kUnfinished);
  EXPECT_EQ(options.summary.iterations, 1);
}

TEST(SolveLeastSquaresTest, StopWhileNoSolveRunsDoesNotReachTheNextSolve) {
  EndlessFit fit;
  fit.options.maxIterations = 30;
  fit.options.requestStop();  // no minimiser yet: nothing to stop
  solveLeastSquares(fit.options, fit.problem);
  EXPECT_EQ(fit.options.summary.iterations, 30);
  fit.options.requestStop();  // reaches the finished minimiser only
  fit.options.maxIterations = 10;
  solveLeastSquares(fit.options, fit.problem);
  EXPECT_EQ(fit.options.summary.iterations, 10);
}

}  // namespace
}  // namespace velmar
