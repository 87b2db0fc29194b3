/*
 * Tests where a stop request takes effect: during a solve, before the installed minimiser starts,
 * after an invalid step, and between two solves. Where the request must reach one particular
 * minimiser, the test installs it and calls minimize itself, since solveLeastSquares would replace
 * it with a new one.
 */
#include "engine/solvers/solve_least_squares.h"

#include <gtest/gtest.h>

#include "engine/solvers/solve_least_squares_test_support.h"

namespace velmar {
namespace {

using namespace solve_least_squares_test;

TEST(SolveLeastSquaresTest, StopFromAnotherThreadEndsALongSolve) {
  EndlessFit fit;
  std::atomic<bool> reached{false}, requested{false};
  fit.problem.addResidualBlock(new StopGate(3.0, std::exp(1.0), 4, reached, requested),
                               {fit.parameters}, {2});
  // The requester waits for reached, asks for the stop and only then sets requested, so code that
  // sees requested as true knows the stop has been asked for.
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
  // Kind 0 must end with the counter at 1, kind 1 at 20, the value given to refinementIterations
  // below.
  for (const Case c : {Case{0, 1}, Case{1, 20}}) {
    EndlessFit fit;
    fit.options.minimizerKind = c.minimizerKind;
    fit.options.refinementIterations = 20;
    // Set by hand, because solveLeastSquares, which resets the counter, is bypassed here.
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
  // The next solve installs a new minimiser, which has not seen this request, so it runs all 10
  // iterations.
  fit.options.requestStop();  // reaches the finished minimiser only
  fit.options.maxIterations = 10;
  solveLeastSquares(fit.options, fit.problem);
  EXPECT_EQ(fit.options.summary.iterations, 10);
}

}  // namespace
}  // namespace velmar
