/*
 * Runs the two-phase robust minimiser on small problems with known answers: a camera pose, the
 * location of a handful of samples and an exponential curve. Most tests go through
 * solveLeastSquares() with minimizerKind = 1 and read the result from the caller's parameter
 * array, the problem's outlier flags and the options' summary. The tests of phase lengths and end
 * conditions capture the verbose output instead, because the printed lines show what each phase
 * did.
 */
#include "engine/solvers/irls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "engine/solvers/robust_loss.h"
#include "engine/solvers/solve_least_squares.h"
#include "engine/solvers/solver_test_support.h"

namespace velmar {
namespace {

using testing::ExponentialCost;
using testing::LinearCost;
using testing::PoseReprojectionCost;
using testing::PoseScene;

// One loss group over every residual block, as the pose refinement describes it.
void describeOneGroup(LeastSquaresProblem& problem, int kind, float factor, float squaredScale,
                      int count) {
  // Four lists of length one make exactly one complete group. The factor scales phase one's
  // estimate, while squaredScale is the loss parameter phase two uses as it stands: 9.0 means a
  // scale of 3.
  problem.residualGroupCounts = {count};
  problem.residualGroupLossKinds = {kind};
  problem.residualGroupScaleFactors = {factor};
  problem.residualGroupSquaredScales = {squaredScale};
}

// Checks that outliers neither pull the pose away nor escape detection, starting 0.04 off in each
// of the six components.
TEST(IrlsTest, PoseWithGrossOutliersConvergesAndFlagsThem) {
  const PoseScene scene(100, 0.5, 5, 21);  // every fifth observation is a gross outlier
  float pose[6];
  for (int i = 0; i < 6; ++i) pose[i] = static_cast<float>(scene.truePose[i]) + 0.04f;
  LeastSquaresProblem problem;
  // Every block depends on the same six-parameter array, so the problem has six unknowns however
  // many observations there are.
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

  // Six unknowns must select the fixed-size form; the cast would give null for Irls<-1>.
  ASSERT_NE(dynamic_cast<Irls<6>*>(options.minimizer()), nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(pose[i], scene.truePose[i], 5e-3) << i;
  ASSERT_EQ(problem.outlierFlags.size(), scene.outlier.size());
  // Compares the whole vector, so a good observation flagged by mistake fails as surely as a
  // missed outlier.
  EXPECT_EQ(problem.outlierFlags, scene.outlier);
}

// Robust location of samples y_i: blocks r = x - y_i in one loss group.
struct LocationProblem {
  // The problem refers to this array by address and the solution is written back to it, so an
  // instance must stay where it was built until the solve is over.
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
  // The first seven samples sum to 7.0, so their mean is 1 once the 50 is rejected. With the 50
  // included the sum is 57 and the mean 57 / 8 = 7.125, which is what the unweighted case must
  // reach.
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
    // With 20 iterations in total, phase one gets at most 20 - 10 - 1 = 9 reweighting steps before
    // the stored parameter 0.25 takes over.
    options.refinementIterations = 10;
    solveLeastSquares(options, location.problem);
    EXPECT_NEAR(location.x[0], c.expect, 0.02f) << c.name;
    std::vector<bool> expected(samples.size(), false);
    // Only the sample at 50 can be flagged. The root-mean-square case expects no flag at all,
    // since that loss never gives a block the weight 0.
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
    // With no group described, any index is out of range; evaluate() then falls back to the
    // block's own loss kind and squared scale.
    costFunction->residualGroup = 3;
  }
  LeastSquaresProblem& problem = location.problem;
  // The start is changed in the solver's working values, not in x. From 0.5 the four good samples
  // are 0.5 away, inside the loss width of 1; from 0 they would lie right at its edge, where
  // Tukey's weight drops to 0.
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
  // Phase one takes 50 - refinementIterations - 1 steps and phase two counts on from
  // refinementIterations to 50. A start at 25 therefore gives 24 and 25 steps, and a start at 0
  // gives 49 and 50.
  for (const Case c : {Case{0, 49}, Case{25, 24}, Case{49, 0}}) {
    // Slow progress that never meets a tolerance: every test threshold is 0.
    LocationProblem location({1e6f, 1e6f, 1e6f, 1e6f});
    describeOneGroup(location.problem, kLossHuber, 1.0f, 1.0f, 4);
    SolverOptions options;
    options.minimizerKind = 1;
    options.maxIterations = 50;
    options.refinementIterations = c.refinementIterations;
    // Tiny radii damp the steps so strongly that x stays far from 1e6, and both phases use up
    // their iterations instead of converging.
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
      // Both phases begin their progress lines with '#', but only the second prints a " t="
      // column, which is how the two are told apart.
      if (line.rfind("#", 0) != 0) continue;
      (line.find(" t=") == std::string::npos ? firstPhase : secondPhase) += 1;
    }
    EXPECT_EQ(firstPhase, c.firstPhaseSteps) << c.refinementIterations;
    EXPECT_EQ(secondPhase, 50 - c.refinementIterations) << c.refinementIterations;
    EXPECT_EQ(options.summary.iterations, 50) << c.refinementIterations;
    EXPECT_NE(output.find("initial cost for levenberg marquardt: "), std::string::npos);
  }
}

// Solves two identical copies of a pose problem and demands equal floats, not merely close ones,
// so the fixed-size and run-time-size forms must carry out the same arithmetic.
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
  // Calling minimize() directly bypasses the choice solveLeastSquares() makes from the problem
  // size, so the dynamic form can be run on six unknowns too.
  Irls<6> fixed;
  Irls<-1> dynamic;
  ASSERT_TRUE(fixed.minimize(problems[0], options, summaries[0]));
  ASSERT_TRUE(dynamic.minimize(problems[1], options, summaries[1]));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(poses[0][i], poses[1][i]);
  EXPECT_EQ(summaries[0].finalCost, summaries[1].finalCost);
  EXPECT_EQ(problems[0].outlierFlags, problems[1].outlierFlags);
}

// The lines a verbose run prints on the standard output.
std::vector<std::string> verboseLines(SolverOptions& options, LeastSquaresProblem& problem) {
  // options is taken by reference so that the caller can still read its summary after the run.
  options.verbose = true;
  ::testing::internal::CaptureStdout();
  solveLeastSquares(options, problem);
  std::istringstream output(::testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  for (std::string line; std::getline(output, line);) lines.push_back(line);
  return lines;
}

// A line's message without its numbers: "#" for a progress line, else the text before the
// first ':' (the whole line when it has none).
std::string messageOf(const std::string& line) {
  if (line.rfind("#", 0) == 0) return "#";
  // "initial cost: 12.5" becomes "initial cost". Without a colon find() returns npos, and substr()
  // then keeps the whole line.
  return line.substr(0, line.find(':'));
}

// A first-phase progress line as laid out: widths 3, 8, 9, 9 and 9, six significant digits.
std::string progressLine(int iteration, double cost, double gradient, double decrease,
                         double step) {
  char text[160];
  std::snprintf(text, sizeof text, "#%3d e=%8.6g g=%9.6g %9.6g %9.6g", iteration, cost, gradient,
                decrease, step);
  return text;
}

// Exponential fit from a far start under one Huber group: the first reweighting step
// overshoots and raises the cost, and is taken all the same.
TEST(IrlsTest, ReweightingStepsPrintTheirProgressLines) {
  float x[2] = {0.0f, 0.0f};
  LeastSquaresProblem problem;
  for (int i = 0; i < 10; ++i) {
    // The targets lie exactly on exp(0.3 i + 0.1), so the fit has no noise; the difficulty comes
    // from the start at zero alone.
    problem.addResidualBlock(new ExponentialCost(i, std::exp(0.3 * i + 0.1)), {x}, {2});
  }
  describeOneGroup(problem, kLossHuber, 1.0f, 1.0f, 10);
  SolverOptions options;
  options.minimizerKind = 1;
  options.maxIterations = 10;
  // 10 - 5 = 5 ends phase one before iteration 5, which leaves the four steps checked below.
  options.refinementIterations = 5;
  const std::vector<std::string> lines = verboseLines(options, problem);

  // "initial cost: ", then one line per step of iterations 1 to 4, then the second phase.
  ASSERT_GE(lines.size(), 6u);
  ASSERT_EQ(messageOf(lines[0]), "initial cost");
  // "initial cost: " is 14 characters long, so the number starts at index 14.
  double previousCost = std::stod(lines[0].substr(14));
  for (int iteration = 1; iteration <= 4; ++iteration) {
    const std::string& line = lines[static_cast<std::size_t>(iteration)];
    SCOPED_TRACE(line);
    int printedIteration = 0;
    double cost = 0.0;
    double gradient = 0.0;
    double decrease = 0.0;
    double step = 0.0;
    // The values are read back so that progressLine() can print them again. Numbers of six
    // significant digits survive the trip through double, so any difference between the two texts
    // is one of layout.
    ASSERT_EQ(std::sscanf(line.c_str(), "#%d e=%lf g=%lf %lf %lf", &printedIteration, &cost,
                          &gradient, &decrease, &step),
              5);
    EXPECT_EQ(printedIteration, iteration);
    // No " t=" or " r=" column in the first phase.
    EXPECT_EQ(line, progressLine(iteration, cost, gradient, decrease, step));
    // The decrease is measured from the previous line's cost, and may be negative.
    EXPECT_NEAR(decrease, previousCost - cost, 1e-5 * std::max(previousCost, cost));
    if (iteration == 1) {
      EXPECT_LT(decrease, 0.0) << "the first step raises the cost";
    }
    EXPECT_GT(gradient, 0.0);
    EXPECT_GT(step, 0.0);
    // This is the printed cost, already rounded to six digits, which is why the decrease is
    // compared with a tolerance relative to the larger cost.
    previousCost = cost;
  }
  EXPECT_EQ(messageOf(lines[5]), "initial cost for levenberg marquardt");
  // The summary keeps the cost at the start of phase one, not the one phase two prints when it
  // begins.
  EXPECT_NEAR(options.summary.initialCost, std::stod(lines[0].substr(14)),
              1e-5 * options.summary.initialCost);
}

// How each phase ends, as its lines say, for the tests the first phase makes at its start
// and after every step. The second phase always follows.
TEST(IrlsTest, EveryWayAPhaseEndsPrintsItsLine) {
  // adjust changes the shared settings just enough to make one end condition fire first. messages
  // lists the lines of phase one followed by those of phase two, and status is the one left after
  // both.
  struct Case {
    const char* name;
    std::vector<float> samples;
    void (*adjust)(SolverOptions&);
    std::vector<std::string> messages;
    int status;
  };
  // Printed at the end of every verbose run whatever ended the phases, so these are appended to
  // each case's own messages.
  const std::vector<std::string> closing = {"stopped on iteration", "final cost",
                                            "---------------------------"};
  const std::vector<float> spread{0.9f, 1.1f, 1.0f, 0.95f, 1.05f, 1.02f, 0.98f, 50.0f};
  // Equal samples can be fitted exactly, so cost and gradient both shrink towards 0 and a
  // threshold is met after a few steps. The spread samples keep a residual cost because of the 50.
  const std::vector<float> equal{1.0f, 1.0f, 1.0f, 1.0f};
  const Case cases[] = {
      {"gradient small at the start",
       spread,
       [](SolverOptions& o) { o.gradientTolerance = 1e10f; },
       {"initial cost", "inital gradient too small", "initial cost for levenberg marquardt",
        "inital gradient too small"},
       kGradientTooSmall},
      {"cost small at the start",
       spread,
       [](SolverOptions& o) { o.costThreshold = 1e10f; },
       {"initial cost", "inital cost too small", "initial cost for levenberg marquardt",
        "inital cost too small"},
       kCostTooSmall},
      {"relative step too small",
       spread,
       [](SolverOptions& o) { o.parameterTolerance = 10.0f; },
       {"initial cost", "quit on too small change xnorm", "initial cost for levenberg marquardt",
        "quit on too small change xnorm"},
       kStepTooSmallRelative},
      {"absolute step too small",
       spread,
       [](SolverOptions& o) {
         // A relative tolerance of 0 keeps that test from firing, so the absolute one is what ends
         // the phase.
         o.parameterTolerance = 0.0f;
         o.absoluteStepTolerance = 1e10f;
       },
       {"initial cost", "quit on too small change", "initial cost for levenberg marquardt",
        "quit on too small change"},
       kStepTooSmall},
      {"gradient small after two steps",
       equal,
       [](SolverOptions& o) {
         o.gradientTolerance = 0.05f;
         // Without a cost threshold the gradient test is the one that ends phase one. Phase two
         // starts from that same state and stops before its first step.
         o.costThreshold = 0.0f;
       },
       {"initial cost", "#", "#", "gradient too small", "initial cost for levenberg marquardt",
        "inital gradient too small"},
       kGradientTooSmall},
      {"cost small after four steps",
       equal,
       [](SolverOptions&) {},
       {"initial cost", "#", "#", "#", "#", "cost change too small",
        "initial cost for levenberg marquardt", "inital cost too small"},
       kCostTooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocationProblem location(c.samples);
    describeOneGroup(location.problem, kLossHuber, 1.0f, 0.25f, static_cast<int>(c.samples.size()));
    SolverOptions options;
    options.minimizerKind = 1;
    options.maxIterations = 10;
    // Phase one may take 10 - 5 - 1 = 4 steps. The case that needs all four still reports its
    // small cost, because that test comes before the iteration limit.
    options.refinementIterations = 5;
    c.adjust(options);
    const std::vector<std::string> lines = verboseLines(options, location.problem);
    std::vector<std::string> messages;
    for (const std::string& line : lines) {
      messages.push_back(messageOf(line));
      // The checks at a phase's start name the tolerance they compared with.
      if (messages.back() == "inital gradient too small" ||
          messages.back() == "inital cost too small") {
        // messageOf() has dropped the numbers, so the tolerance is checked on the full line. A
        // float of 1e10 is expected to print as "1e+10".
        const float tolerance = messages.back() == "inital cost too small"
                                    ? options.costThreshold
                                    : options.gradientTolerance;
        char expected[64];
        std::snprintf(expected, sizeof expected, " tolerance: %.6g", tolerance);
        EXPECT_TRUE(line.ends_with(expected)) << line;
      }
    }
    std::vector<std::string> expected = c.messages;
    expected.insert(expected.end(), closing.begin(), closing.end());
    EXPECT_EQ(messages, expected);
    // Phase two runs last, so its status is the one that remains; in each case it stops for the
    // same reason as phase one.
    EXPECT_EQ(options.summary.status, c.status);
  }
}

}  // namespace
}  // namespace velmar
