#include "engine/solvers/irls.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "engine/solvers/robust_loss.h"
#include "engine/solvers/solve_least_squares.h"
#include "engine/solvers/solver_test_support.h"

namespace velmar {
namespace {

using testing::LinearCost;
using testing::PoseReprojectionCost;
using testing::PoseScene;

// One loss group over every residual block, as the pose refinement describes it.
void describeOneGroup(LeastSquaresProblem& problem, int kind, float factor, float squaredScale,
                      int count) {
  problem.residualGroupCounts = {count};
  problem.residualGroupLossKinds = {kind};
  problem.residualGroupScaleFactors = {factor};
  problem.residualGroupSquaredScales = {squaredScale};
}

TEST(IrlsTest, PoseWithGrossOutliersConvergesAndFlagsThem) {
  const PoseScene scene(100, 0.5, 5, 21);  // every fifth observation is a gross outlier
  float pose[6];
  for (int i = 0; i < 6; ++i) pose[i] = static_cast<float>(scene.truePose[i]) + 0.04f;
  LeastSquaresProblem problem;
  for (std::size_t i = 0; i < scene.world.size(); ++i) {
    problem.addResidualBlock(new PoseReprojectionCost(scene.world[i], scene.observed[i]), {pose},
                             {6});
  }
  describeOneGroup(problem, kLossTukey, 1.0f, 9.0f, 100);
  SolverOptions options;
  options.minimizerKind = 1;
  options.refinementIterations = 25;
  options.initialTrustRegionRadius = 10.0f;
  solveLeastSquares(options, problem);

  ASSERT_NE(dynamic_cast<Irls<6>*>(options.minimizer()), nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(pose[i], scene.truePose[i], 5e-3) << i;
  ASSERT_EQ(problem.outlierFlags.size(), scene.outlier.size());
  EXPECT_EQ(problem.outlierFlags, scene.outlier);
}

// Robust location of samples y_i: blocks r = x - y_i in one loss group.
struct LocationProblem {
  float x[1] = {0.0f};
  LeastSquaresProblem problem;
  explicit LocationProblem(const std::vector<float>& samples) {
    for (float y : samples) {
      problem.addResidualBlock(
          new LinearCost(Eigen::MatrixXf::Ones(1, 1), Eigen::VectorXf::Constant(1, y)), {x}, {1});
    }
  }
};

TEST(IrlsTest, LossGroupsWeightAndFlagBlocks) {
  const std::vector<float> samples{0.9f, 1.1f, 1.0f, 0.95f, 1.05f, 1.02f, 0.98f, 50.0f};
  struct Case {
    const char* name;
    int kind;
    int count;     // residual-block count the caller describes
    float expect;  // location reached
    bool flagsLast;
  };
  const Case cases[] = {
      {"tukey", kLossTukey, 8, 1.0f, true},
      // The mean, unweighted: a root-mean-square group only changes the scale estimate.
      {"rms", kLossRootMeanSquare, 8, 57.0f / 8.0f, false},
      // A count that does not match the blocks changes nothing and writes nowhere.
      {"tukey, short count", kLossTukey, 1, 1.0f, true},
      {"tukey, long count", kLossTukey, 100, 1.0f, true},
  };
  for (const Case& c : cases) {
    LocationProblem location(samples);
    describeOneGroup(location.problem, c.kind, 1.0f, 0.25f, c.count);
    SolverOptions options;
    options.minimizerKind = 1;
    options.maxIterations = 20;
    options.refinementIterations = 10;
    solveLeastSquares(options, location.problem);
    EXPECT_NEAR(location.x[0], c.expect, 0.02f) << c.name;
    std::vector<bool> expected(samples.size(), false);
    expected.back() = c.flagsLast;
    EXPECT_EQ(location.problem.outlierFlags, expected) << c.name;
  }
}

TEST(IrlsTest, BlocksOutsideTheGroupsKeepTheirOwnLoss) {
  LocationProblem location({1.0f, 1.0f, 1.0f, 1.0f, 40.0f});
  // No group described at all: each block uses its own Tukey loss with b = 1.
  for (CostFunction* costFunction : location.problem.costFunctions) {
    costFunction->lossKind = kLossTukey;
    costFunction->lossScaleSquared = 1.0f;
    costFunction->residualGroup = 3;
  }
  LeastSquaresProblem& problem = location.problem;
  problem.parameterValues[0] = 0.5f;
  SolverOptions options;
  options.minimizerKind = 1;
  solveLeastSquares(options, problem);
  EXPECT_NEAR(location.x[0], 1.0f, 1e-3f);
  EXPECT_EQ(problem.outlierFlags, (std::vector<bool>{false, false, false, false, true}));
}

TEST(IrlsTest, FirstPhaseLengthFollowsTheRefinementStart) {
  struct Case {
    int refinementIterations;
    int firstPhaseSteps;
  };
  for (const Case c : {Case{0, 49}, Case{25, 24}, Case{49, 0}}) {
    // Slow progress that never meets a tolerance: every test threshold is 0.
    LocationProblem location({1e6f, 1e6f, 1e6f, 1e6f});
    describeOneGroup(location.problem, kLossHuber, 1.0f, 1.0f, 4);
    SolverOptions options;
    options.minimizerKind = 1;
    options.maxIterations = 50;
    options.refinementIterations = c.refinementIterations;
    options.reweightingRadius = 1e-6f;
    options.initialTrustRegionRadius = 1e-6f;
    options.parameterTolerance = 0.0f;
    options.absoluteStepTolerance = 0.0f;
    options.functionTolerance = 0.0f;
    options.gradientTolerance = 0.0f;
    options.costThreshold = 0.0f;
    options.verbose = true;
    ::testing::internal::CaptureStdout();
    solveLeastSquares(options, location.problem);
    const std::string output = ::testing::internal::GetCapturedStdout();

    int firstPhase = 0;
    int secondPhase = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("#", 0) != 0) continue;
      (line.find(" t=") == std::string::npos ? firstPhase : secondPhase) += 1;
    }
    EXPECT_EQ(firstPhase, c.firstPhaseSteps) << c.refinementIterations;
    EXPECT_EQ(secondPhase, 50 - c.refinementIterations) << c.refinementIterations;
    EXPECT_EQ(options.summary.iterations, 50) << c.refinementIterations;
    EXPECT_NE(output.find("initial cost for levenberg marquardt: "), std::string::npos);
  }
}

TEST(IrlsTest, FixedAndDynamicFormsAgreeExactly) {
  const PoseScene scene(60, 0.5, 6, 5);
  float poses[2][6];
  LeastSquaresProblem problems[2];
  for (int form = 0; form < 2; ++form) {
    for (int i = 0; i < 6; ++i) poses[form][i] = static_cast<float>(scene.truePose[i]) - 0.03f;
    for (std::size_t i = 0; i < scene.world.size(); ++i) {
      problems[form].addResidualBlock(new PoseReprojectionCost(scene.world[i], scene.observed[i]),
                                      {poses[form]}, {6});
    }
    describeOneGroup(problems[form], kLossCauchy, 1.0f, 4.0f, 60);
  }
  SolverOptions options;
  options.refinementIterations = 10;
  SolverSummary summaries[2];
  Irls<6> fixed;
  Irls<-1> dynamic;
  ASSERT_TRUE(fixed.minimize(problems[0], options, summaries[0]));
  ASSERT_TRUE(dynamic.minimize(problems[1], options, summaries[1]));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(poses[0][i], poses[1][i]);
  EXPECT_EQ(summaries[0].finalCost, summaries[1].finalCost);
  EXPECT_EQ(problems[0].outlierFlags, problems[1].outlierFlags);
}

}  // namespace
}  // namespace velmar
