/*
 * Runs the minimiser on small problems whose answers are known and checks the parameters, the
 * summary and the printed progress. Some tests go through solveLeastSquares(), while the pose test
 * calls the fixed and dynamic forms directly to compare them. Several cases pin down how a run
 * ends: too many invalid steps, a small gradient, a small cost or the iteration limit. The exact
 * text of some progress lines is checked as well, so changing the output breaks tests here.
 */
#include "engine/solvers/levenberg_marquardt.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <random>
#include <sstream>
#include <string>

#include "engine/solvers/solve_least_squares.h"
#include "engine/solvers/solver_test_support.h"

namespace velmar {
namespace {

using testing::ExponentialCost;
using testing::LinearCost;
using testing::PoseReprojectionCost;
using testing::PoseScene;

int countLines(const std::string& text, const std::string& needle) {
  std::istringstream lines(text);
  int count = 0;
  // Compares whole lines, so a line with text before or after the needle does not count.
  for (std::string line; std::getline(lines, line);) count += line == needle;
  return count;
}

// Noisy samples of exp(0.3 t + 0.1) and their least-squares optimum, found in double
// precision by Gauss-Newton from the true values.
struct ExponentialData {
  std::vector<double> t;
  std::vector<double> y;
  Eigen::Vector2d optimum;

  ExponentialData() {
    // A fixed seed gives the same noise on each run with the same standard library.
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 0.05);
    // Samples t from 0 to 3.9 in steps of 0.1.
    for (int i = 0; i < 40; ++i) {
      t.push_back(i * 0.1);
      y.push_back(std::exp(0.3 * t.back() + 0.1) + noise(random));
    }
    // The noise is small, so the true values lie close to the optimum and undamped steps are
    // enough from here.
    optimum = Eigen::Vector2d(0.3, 0.1);
    for (int iteration = 0; iteration < 50; ++iteration) {
      Eigen::MatrixXd j(t.size(), 2);
      Eigen::VectorXd r(t.size());
      for (std::size_t i = 0; i < t.size(); ++i) {
        const double model = std::exp(optimum[0] * t[i] + optimum[1]);
        // The residual is data minus model, so both derivatives below are negative and the step is
        // subtracted from the estimate.
        r[i] = y[i] - model;
        j(i, 0) = -t[i] * model;
        j(i, 1) = -model;
      }
      optimum -= (j.transpose() * j).ldlt().solve(j.transpose() * r);
    }
  }
};

TEST(LevenbergMarquardtTest, ExponentialFitReachesTheKnownOptimum) {
  const ExponentialData data;
  float parameters[2] = {0.2f, 0.3f};
  LeastSquaresProblem problem;
  for (std::size_t i = 0; i < data.t.size(); ++i) {
    // Every sample passes the same address, so the 40 residual blocks share one parameter block of
    // two floats.
    problem.addResidualBlock(new ExponentialCost(data.t[i], data.y[i]), {parameters}, {2});
  }
  SolverOptions options;
  options.maxIterations = 100;
  solveLeastSquares(options, problem);

  // Compared with the optimum of the noisy samples and not with 0.3 and 0.1, which the noise
  // shifts.
  EXPECT_NEAR(parameters[0], data.optimum[0], 2e-4);
  EXPECT_NEAR(parameters[1], data.optimum[1], 2e-4);
  EXPECT_LT(options.summary.finalCost, options.summary.initialCost);
  EXPECT_NE(options.summary.status, kUnfinished);
  // Two parameters do not fit the six-parameter form, so the dynamic one must have been chosen.
  EXPECT_NE(dynamic_cast<LevenbergMarquardt<-1>*>(options.minimizer()), nullptr);
}

TEST(LevenbergMarquardtTest, PoseRefinementFixedAndDynamicFormsAgreeExactly) {
  const PoseScene scene(100, 0.5, 0, 11);
  // Each form needs its own pose and problem, because a solve changes the working values and
  // writes the result back.
  float poses[2][6];
  LeastSquaresProblem problems[2];
  for (int form = 0; form < 2; ++form) {
    // Both poses start from identical floats, 0.05 off in each component; the exact comparison
    // below depends on it.
    for (int i = 0; i < 6; ++i) poses[form][i] = static_cast<float>(scene.truePose[i]) + 0.05f;
    for (std::size_t i = 0; i < scene.world.size(); ++i) {
      problems[form].addResidualBlock(new PoseReprojectionCost(scene.world[i], scene.observed[i]),
                                      {poses[form]}, {6});
    }
  }
  SolverOptions options;
  SolverSummary fixedSummary;
  SolverSummary dynamicSummary;
  LevenbergMarquardt<6> fixed;
  LevenbergMarquardt<-1> dynamic;
  ASSERT_TRUE(fixed.minimize(problems[0], options, fixedSummary));
  ASSERT_TRUE(dynamic.minimize(problems[1], options, dynamicSummary));

  for (int i = 0; i < 6; ++i) {
    // Exact equality on purpose: a change that alters rounding in only one of the two forms fails
    // here.
    EXPECT_EQ(poses[0][i], poses[1][i]);
    EXPECT_NEAR(poses[0][i], scene.truePose[i], 5e-3);
  }
  EXPECT_EQ(fixedSummary.finalCost, dynamicSummary.finalCost);
  EXPECT_EQ(fixedSummary.iterations, dynamicSummary.iterations);
  // Final cost near the noise level: 0.5 * 200 rows * 0.25 px^2.
  EXPECT_LT(fixedSummary.finalCost, 40.0f);

  // A fixed-size minimiser refuses a problem of another size and leaves it alone.
  float other[2] = {0, 0};
  LeastSquaresProblem mismatch;
  mismatch.addResidualBlock(new ExponentialCost(0.0, 1.0), {other}, {2});
  // Two parameters against a fixed size of six: setting up the workspace fails, so minimize()
  // returns false.
  EXPECT_FALSE(fixed.minimize(mismatch, options, fixedSummary));
}

TEST(LevenbergMarquardtTest, FiveInvalidStepsEndTheRun) {
  // A constant residual with a zero Jacobian: every model cost change is 0.
  float x[1] = {1.0f};
  LeastSquaresProblem problem;
  // The gradient is exactly 0, which the early gradient test does not accept, and the cost is 0.5,
  // so the run does enter the iterations.
  problem.addResidualBlock(new LinearCost(Eigen::MatrixXf::Zero(1, 1), Eigen::VectorXf::Ones(1)),
                           {x}, {1});
  SolverOptions options;
  options.verbose = true;
  ::testing::internal::CaptureStdout();
  solveLeastSquares(options, problem);
  const std::string output = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(options.summary.status, kUnfinished);
  EXPECT_EQ(options.summary.iterations, 5);
  // The first four invalid steps are handled and the fifth stops the run, which gives the
  // iteration count of 5.
  EXPECT_EQ(countLines(output, "handle invalid step"), 4);
  EXPECT_EQ(countLines(output, "stopping because we have too many invalid steps"), 1);
  EXPECT_EQ(countLines(output, "stopped on iteration: 5"), 1);
  EXPECT_EQ(countLines(output, "---------------------------"), 1);
}

TEST(LevenbergMarquardtTest, EarlyEndsAndTheirWriteBack) {
  struct Case {
    const char* name;
    float jacobian;
    float target;
    int maxIterations;
    int status;
    bool writesBack;
  };
  // Gradient 5e-11 (status 0) and a cost below 2^-23 (status 3) end before any step and
  // leave the caller's block as it is; maxIterations 1 writes the registered value back.
  const Case cases[] = {
      {"gradient", 1e-5f, 5e-6f, 50, kGradientTooSmall, false},
      {"cost", 1.0f, 1e-4f, 50, kCostTooSmall, false},
      {"one iteration", 1.0f, 10.0f, 1, kUnfinished, true},
  };
  // The gradient case has a cost of about 1.25e-11, also below the cost limit, so it shows that
  // the gradient is tested first. The cost case has a gradient of 1e-4 and a cost of 0.5 * 1e-8 =
  // 5e-9. The last case starts at a cost of 50 and passes both tests.
  for (const Case& c : cases) {
    float x[1] = {0.0f};
    LeastSquaresProblem problem;
    problem.addResidualBlock(new LinearCost(Eigen::MatrixXf::Constant(1, 1, c.jacobian),
                                            Eigen::VectorXf::Constant(1, c.target)),
                             {x}, {1});
    // Tells the two endings apart: 42 remains if nothing is written back, while a write-back
    // restores the registered 0.
    x[0] = 42.0f;  // written after registration
    SolverOptions options;
    options.maxIterations = c.maxIterations;
    options.verbose = true;
    ::testing::internal::CaptureStdout();
    solveLeastSquares(options, problem);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(options.summary.status, c.status) << c.name;
    EXPECT_EQ(x[0], c.writesBack ? 0.0f : 42.0f) << c.name;
    // With position 0, rfind() can match only at the start, so this is a prefix test.
    EXPECT_EQ(output.rfind("initial cost: ", 0), 0u) << c.name;
    EXPECT_EQ(output.find("stopped on iteration: ") != std::string::npos, c.writesBack) << c.name;
    EXPECT_EQ(options.summary.initialCost, options.summary.finalCost) << c.name;
  }
}

TEST(LevenbergMarquardtTest, ConstantBlocksStayAndUpdateRulesAreUsed) {
  // r = a + 2 b - 3 with b held at 0.5: the optimum for a is 2. The update rule of `a`
  // is plain addition, counted.
  struct CountingAddition : ParameterUpdateFunction {
    // The size is set here because registering a block does not fill it in on the rule.
    explicit CountingAddition(int* calls) : calls_(calls) { size = 1; }
    void apply(const float* x, const float* delta, float* xNew) const override {
      // apply() is const, so the count is kept behind a pointer to the test's variable.
      ++*calls_;
      xNew[0] = x[0] + delta[0];
    }
    int* calls_;
  };
  struct TwoBlockCost : CostFunction {
    TwoBlockCost() { residualSize = 1; }
    bool evaluate(const float* const* p, float* r, float* const* j) const override {
      // Either output may be null when it is not wanted, so each is checked before it is written.
      if (r != nullptr) r[0] = p[0][0] + 2.0f * p[1][0] - 3.0f;
      if (j != nullptr) {
        if (j[0] != nullptr) j[0][0] = 1.0f;
        if (j[1] != nullptr) j[1][0] = 2.0f;
      }
      return true;
    }
  };
  int calls = 0;
  float a[1] = {0.0f};
  float b[1] = {0.5f};
  LeastSquaresProblem problem;
  problem.addResidualBlock(new TwoBlockCost, {a, b}, {1, 1});
  // With `b` fixed the residual is a + 1 - 3, which starts at -2 and reaches 0 at a = 2.
  problem.setParameterBlockConstant(b);
  problem.setParameterization(new CountingAddition(&calls), a);
  SolverOptions options;
  solveLeastSquares(options, problem);
  EXPECT_NEAR(a[0], 2.0f, 1e-3f);
  // Exact, because write-back also covers constant blocks and must return the 0.5 unchanged.
  EXPECT_EQ(b[0], 0.5f);
  // Reaching the optimum would not prove that the rule was used, since it gives the same result as
  // plain addition; the count does.
  EXPECT_GT(calls, 0);
}

TEST(LevenbergMarquardtTest, ProgressLineLayout) {
  float x[1] = {0.0f};
  LeastSquaresProblem problem;
  problem.addResidualBlock(new LinearCost(Eigen::MatrixXf::Ones(1, 1), Eigen::VectorXf::Ones(1)),
                           {x}, {1});
  SolverOptions options;
  options.verbose = true;
  ::testing::internal::CaptureStdout();
  solveLeastSquares(options, problem);
  const std::string output = ::testing::internal::GetCapturedStdout();
  std::istringstream lines(output);
  std::string first;
  std::string second;
  std::getline(lines, first);
  std::getline(lines, second);
  // The residual has size 1 at x = 0, so the cost is 0.5 * 1 * 1.
  EXPECT_EQ(first, "initial cost: 0.5");
  EXPECT_EQ(second.rfind("#  1 e=", 0), 0u) << second;
  EXPECT_NE(second.find(" t=    1e+04 r="), std::string::npos) << second;
  EXPECT_NE(second.find(" g="), std::string::npos) << second;
}

}  // namespace
}  // namespace velmar
