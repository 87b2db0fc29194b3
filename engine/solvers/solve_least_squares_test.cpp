/*
 * Runs solveLeastSquares on small problems and checks what it leaves in SolverOptions: the summary
 * and the owned minimizer. Two further tests use SolverOptions alone, for the choice of minimizer
 * and the copy rules. The solving tests keep their parameters in arrays that the problem is given
 * by pointer, so results are read from the same arrays.
 */
#include "engine/solvers/solve_least_squares.h"

#include <gtest/gtest.h>

#include "engine/solvers/solve_least_squares_test_support.h"

namespace velmar {
namespace {

using namespace solve_least_squares_test;

// The first solve only installs a minimizer and fills the summary. The empty one must then put the
// costs and gradient norm back to -1 and set iterations to 0, not to its default of -1.
TEST(SolveLeastSquaresTest, EmptyProblemResetsTheSummaryAndKeepsTheMinimizer) {
  SolverOptions options;
  float x[1] = {3.0f};
  LeastSquaresProblem problem;
  problem.addResidualBlock(new LinearCost(Eigen::MatrixXf::Ones(1, 1), Eigen::VectorXf::Ones(1)),
                           {x}, {1});
  solveLeastSquares(options, problem);
  Minimizer* previous = options.minimizer();
  ASSERT_NE(previous, nullptr);

  LeastSquaresProblem empty;
  solveLeastSquares(options, empty);
  EXPECT_EQ(options.summary.initialCost, -1.0f);
  EXPECT_EQ(options.summary.finalCost, -1.0f);
  EXPECT_EQ(options.summary.gradientMaxNorm, -1.0f);
  EXPECT_EQ(options.summary.iterations, 0);
  EXPECT_EQ(options.summary.status, kUnfinished);
  EXPECT_EQ(options.minimizer(), previous);
}

TEST(SolveLeastSquaresTest, CostBelowThresholdLeavesTheBlocksUntouched) {
  float x[2] = {1.0f, 2.0f};
  LeastSquaresProblem problem;
  // r = x0 + x1 - 3.0001: cost 5e-9, below 2^-23.
  problem.addResidualBlock(
      new LinearCost(Eigen::MatrixXf::Ones(1, 2), Eigen::VectorXf::Constant(1, 3.0001f)), {x}, {2});
  // Changed after the block was added with x[0] = 1. With 9 the residual would be 7.9999 and the
  // cost about 32, so kCostTooSmall holds only if the solve starts from the values taken at
  // addResidualBlock. The surviving 9 shows that nothing was written back.
  x[0] = 9.0f;
  SolverOptions options;
  solveLeastSquares(options, problem);
  EXPECT_EQ(options.summary.status, kCostTooSmall);
  EXPECT_EQ(options.summary.iterations, 0);
  EXPECT_EQ(x[0], 9.0f);
  EXPECT_EQ(x[1], 2.0f);
}

TEST(SolveLeastSquaresTest, MinimizerChoice) {
  struct Case {
    int kind;
    int parameters;
    const char* expected;
  };
  const Case cases[] = {
      {0, 6, "lm6"},  {0, 9, "lm"}, {1, 6, "irls6"}, {1, 9, "irls"},
      {1, 7, "irls"}, {2, 6, "lm"}, {7, 6, "lm"},    {-1, 9, "lm"},
  };
  for (const Case& c : cases) {
    SolverOptions options;
    options.minimizerKind = c.kind;
    const auto minimizer = options.createMinimizer(c.parameters);
    const char* actual = dynamic_cast<LevenbergMarquardt<6>*>(minimizer.get())    ? "lm6"
                         : dynamic_cast<LevenbergMarquardt<-1>*>(minimizer.get()) ? "lm"
                         : dynamic_cast<Irls<6>*>(minimizer.get())                ? "irls6"
                         : dynamic_cast<Irls<-1>*>(minimizer.get())               ? "irls"
                                                                                  : "?";
    EXPECT_STREQ(actual, c.expected) << c.kind << "/" << c.parameters;
  }
}

TEST(SolveLeastSquaresTest, CopiesCarrySettingsButNeverTheMinimizer) {
  SolverOptions options;
  options.maxIterations = 7;
  options.replaceMinimizer(options.createMinimizer(2));
  SolverOptions copy(options);
  EXPECT_EQ(copy.maxIterations, 7);
  EXPECT_EQ(copy.minimizer(), nullptr);
  // Gives the copy a minimizer first; a null one could not show that the assignment leaves it in
  // place.
  copy.replaceMinimizer(copy.createMinimizer(2));
  copy = options;
  EXPECT_NE(copy.minimizer(), nullptr);  // keeps its own
  EXPECT_NE(copy.minimizer(), options.minimizer());
}

TEST(SolveLeastSquaresTest, BundleAdjustmentThroughTheSchurPath) {
  BundleScene scene(8, 500, 0.5, 99);
  LeastSquaresProblem problem;
  for (const auto& observation : scene.observations) {
    problem.addResidualBlock(
        new BundleReprojectionCost(observation.pixel),
        {scene.poses[observation.pose].data(), scene.points[observation.point].data()}, {6, 3});
  }
  for (auto& pose : scene.poses) {
    // BundleReprojectionCost differentiates by a rotation composed on the left, so the update must
    // compose it the same way; adding the step to w would not match the Jacobian.
    problem.setParameterization(new LeftRotationUpdate, pose.data());
    problem.setParameterBlockGroup(pose.data(), 1);
  }
  for (auto& point : scene.points) problem.setParameterBlockGroup(point.data(), 0);
  problem.setParameterBlockConstant(scene.poses[0].data());
  const std::array<float, 6> heldPose = scene.poses[0];
  SolverOptions options;
  options.linearSolverKind = 1;
  solveLeastSquares(options, problem);

  // Root-mean-square pixel error near the 0.5 px noise (cost = 0.5 * sum of squares).
  const double rows = 2.0 * scene.observations.size();
  const double initialRms = std::sqrt(2.0 * options.summary.initialCost / rows);
  const double finalRms = std::sqrt(2.0 * options.summary.finalCost / rows);
  EXPECT_GT(initialRms, 2.0);
  // 8 cameras times 500 points give 4000 observations, or 8000 rows. Fitting about 1540 unknowns
  // absorbs part of the noise, so the expected RMS is near 0.5 * sqrt(1 - 1540 / 8000) = 0.45,
  // between these bounds.
  EXPECT_LT(finalRms, 0.55);
  EXPECT_GT(finalRms, 0.4);
  EXPECT_EQ(scene.poses[0], heldPose);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(scene.points[10][i], scene.truePoints[10][i], 0.05);
}

}  // namespace
}  // namespace velmar
