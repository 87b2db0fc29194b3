/*
 * Checks automatically differentiated residuals and Jacobians against independent references:
 * formulas derived by hand, Eigen rotations, central differences in double, and jets that carry a
 * single derivative. Two fixtures hold an observation, a point and parameter values and build a
 * cost from them. The tests then call evaluate() with one pointer per parameter block and one row
 * pointer per block and residual, in the order block * 2 + residual. Tolerances are used where the
 * reference is computed differently, and exact comparison where the same float operations must
 * run. The last test hands such costs to a problem and solves for a pose.
 */
#include "engine/solvers/cost_function_with_auto_diff.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/solvers/angle_axis.h"
#include "engine/solvers/least_squares_problem.h"
#include "engine/solvers/reprojection_functors.h"
#include "engine/solvers/solve_least_squares.h"
#include "engine/solvers/solver_options.h"

namespace velmar {
namespace {

using Jet2 = Jet<2>;
using PoseCost = CostFunctionWithAutoDiff<ReprojectionErrorPoseTinyBaal, 2, 3, 3>;
using IntrinsicsCost = CostFunctionWithAutoDiff<ReprojectionErrorIntrinsicsTinyBaal, 2, 1, 1, 1, 1>;

// Jet arithmetic against derivatives worked out by hand, in double, at (x, y) = (0.7, -1.3).
TEST(JetTest, DerivativesMatchAnalyticForms) {
  // One operation in two forms: jetForm gives the value and both derivatives in one call, while
  // value, dx and dy give the same three numbers in double.
  struct Case {
    std::string name;
    std::function<Jet2(const Jet2&, const Jet2&)> jetForm;
    std::function<double(double, double)> value;
    std::function<double(double, double)> dx;
    std::function<double(double, double)> dy;
  };
  // Each lambda takes both arguments even if it ignores one, so that one loop can run them all.
  // For "product" at (0.7, -1.3) the value is -0.91, dx is y = -1.3 and dy is x = 0.7.
  const std::vector<Case> cases = {
      {"sum", [](auto x, auto y) { return x + y; }, [](double x, double y) { return x + y; },
       [](double, double) { return 1.0; }, [](double, double) { return 1.0; }},
      {"difference", [](auto x, auto y) { return x - y; }, [](double x, double y) { return x - y; },
       [](double, double) { return 1.0; }, [](double, double) { return -1.0; }},
      {"negation", [](auto x, auto) { return -x; }, [](double x, double) { return -x; },
       [](double, double) { return -1.0; }, [](double, double) { return 0.0; }},
      {"product", [](auto x, auto y) { return x * y; }, [](double x, double y) { return x * y; },
       [](double, double y) { return y; }, [](double x, double) { return x; }},
      {"quotient", [](auto x, auto y) { return x / y; }, [](double x, double y) { return x / y; },
       [](double, double y) { return 1.0 / y; }, [](double x, double y) { return -x / (y * y); }},
      {"sqrt", [](auto x, auto y) { return sqrt(x * x + y * y); },
       [](double x, double y) { return std::sqrt(x * x + y * y); },
       [](double x, double y) { return x / std::sqrt(x * x + y * y); },
       [](double x, double y) { return y / std::sqrt(x * x + y * y); }},
      {"sin", [](auto x, auto y) { return sin(x * y); },
       [](double x, double y) { return std::sin(x * y); },
       [](double x, double y) { return y * std::cos(x * y); },
       [](double x, double y) { return x * std::cos(x * y); }},
      {"cos", [](auto x, auto y) { return cos(x - y); },
       [](double x, double y) { return std::cos(x - y); },
       [](double x, double y) { return -std::sin(x - y); },
       [](double x, double y) { return std::sin(x - y); }},
      {"constants", [](auto x, auto y) { return (2.0f * x + 3.0f) / 4.0f - 1.5f / y + (1.0f - x); },
       [](double x, double y) { return (2 * x + 3) / 4 - 1.5 / y + (1 - x); },
       [](double, double) { return 0.5 - 1.0; }, [](double, double y) { return 1.5 / (y * y); }},
      {"compound assignment",
       [](auto x, auto y) {
         // The in-place operators read the old value and the old derivatives of r, so an operator
         // that overwrote the value too early would show up here. At (0.7, -1.3) r goes -0.6,
         // -0.42, 0.3231, 0.0731, and dx is (1.4 - 1.3) / -1.3 = -0.0769.
         Jet2 r = x;
         r += y;
         r *= x;
         r /= y;
         r -= 0.25f;
         return r;
       },
       [](double x, double y) { return (x + y) * x / y - 0.25; },
       [](double x, double y) { return (2 * x + y) / y; },
       [](double x, double y) { return x / y - (x + y) * x / (y * y); }},
  };
  // Kept as floats and widened for the double formulas, so both sides are evaluated at exactly the
  // same point. Double literals would add the rounding of 0.7 to the error.
  const float x0 = 0.7f;
  const float y0 = -1.3f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second constructor argument is the derivative slot: x is seeded in slot 0 and y in slot
    // 1, which is why v[0] is compared with dx and v[1] with dy below.
    const Jet2 result = c.jetForm(Jet2(x0, 0), Jet2(y0, 1));
    EXPECT_NEAR(result.a, c.value(x0, y0), 1e-6);
    EXPECT_NEAR(result.v[0], c.dx(x0, y0), 1e-5);
    EXPECT_NEAR(result.v[1], c.dy(x0, y0), 1e-5);
  }
}

// Rotation by a vector against Eigen's angle-axis, across the small-angle threshold.
TEST(AngleAxisTest, RotationMatchesEigenAngleAxis) {
  // A general rotation, one of about 3.008 rad and so just short of pi, two tiny ones and the zero
  // vector, where dividing by the angle would give NaN.
  const std::vector<std::array<float, 3>> rotations = {{0.3f, -0.2f, 0.9f},
                                                       {3.0f, 0.1f, -0.2f},
                                                       {0.0f, 0.0f, 1e-3f},
                                                       {1e-9f, -2e-9f, 0.0f},
                                                       {0.0f, 0.0f, 0.0f}};
  const float p[3] = {0.4f, -1.1f, 2.5f};
  for (const auto& r : rotations) {
    SCOPED_TRACE(::testing::Message() << r[0] << ", " << r[1] << ", " << r[2]);
    const Eigen::Vector3d axisAngle(r[0], r[1], r[2]);
    Eigen::Matrix3d reference = Eigen::Matrix3d::Identity();
    // The zero vector has no axis to normalise, so the reference stays the identity in that case.
    if (axisAngle.norm() > 0) {
      reference = Eigen::AngleAxisd(axisAngle.norm(), axisAngle.normalized()).toRotationMatrix();
    }
    float rotation[9];
    angleAxisToRotationMatrix(r.data(), rotation);
    float rotated[3];
    // The point is rotated directly from the vector, not through the matrix above, so the two
    // helpers are checked separately against one reference.
    angleAxisRotatePoint(r.data(), p, rotated);
    const Eigen::Vector3d expected = reference * Eigen::Vector3d(p[0], p[1], p[2]);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(rotated[i], expected[i], 2e-6);
      // The nine floats are read row by row: entry (1, 2) of the reference is compared with
      // rotation[5].
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(rotation[3 * i + j], reference(i, j), 1e-6);
    }
  }
}

// A non-symmetric pose problem: point, observation, intrinsics and parameter values.
struct PoseFixture {
  // Focal length followed by the principal point: a projected coordinate is 800 * x / z + 320 or
  // 800 * y / z + 240.
  std::array<float, 3> intrinsics = {800.0f, 320.0f, 240.0f};
  float observation[2] = {300.0f, 250.0f};
  // Homogeneous, with a last coordinate other than 1, so that a missing division is noticed: the
  // point stands for (0.3, -0.2, 4.5).
  float point[4] = {0.6f, -0.4f, 9.0f, 2.0f};
  std::array<float, 3> translation = {0.05f, -0.1f, 0.3f};
  std::array<float, 3> rotation = {0.2f, -0.35f, 0.1f};

  // The cost takes ownership of the new functor. It holds it in a unique_ptr and so cannot be
  // copied; the returned temporary is constructed directly in the caller's variable.
  PoseCost cost() const {
    return PoseCost(new ReprojectionErrorPoseTinyBaal(intrinsics.data(), observation, point));
  }
};

// Four scalar parameters that are passed as four blocks of size one. The values differ from the
// reference on purpose: at the reference the residual does not depend on s, and the s column would
// be zero and test nothing.
struct IntrinsicsFixture {
  std::array<float, 3> reference = {800.0f, 320.0f, 240.0f};
  float observation[2] = {300.0f, 250.0f};
  float point[4] = {0.3f, -0.2f, 4.5f, 1.0f};
  // f, cx, cy, s
  std::array<float, 4> values = {780.0f, 331.0f, 236.0f, 90.0f};

  // Built from the reference intrinsics; the current values are not part of the cost and reach it
  // through the parameter pointers of evaluate().
  IntrinsicsCost cost() const {
    return IntrinsicsCost(
        new ReprojectionErrorIntrinsicsTinyBaal(reference.data(), observation, point));
  }
};

// Jacobian by central differences of the functor evaluated in double precision.
template <typename Functor>
std::vector<std::array<double, 2>> centralDifferences(const Functor& functor,
                                                      std::vector<std::vector<double>> blocks,
                                                      double step) {
  // One entry per scalar parameter, in block order, holding the derivatives of both residuals.
  // This is the same numbering the cost function uses for its jets.
  std::vector<std::array<double, 2>> columns;
  auto evaluate = [&](std::array<double, 2>& residual) {
    std::vector<const double*> pointers;
    // The pointers refer to the storage that the loop below perturbs, so the functor sees the
    // changed value without any copying.
    for (const auto& block : blocks) pointers.push_back(block.data());
    // The two functors take different numbers of blocks. With a plain if both calls would have to
    // compile for either functor; here the branch that does not fit is discarded.
    if constexpr (std::is_same_v<Functor, ReprojectionErrorPoseTinyBaal>) {
      functor(pointers[0], pointers[1], residual.data());
    } else {
      functor(pointers[0], pointers[1], pointers[2], pointers[3], residual.data());
    }
  };
  for (auto& block : blocks) {
    // The reference lets the loop change one parameter in place. blocks was passed by value, so
    // the caller's numbers are not touched.
    for (double& value : block) {
      const double saved = value;
      std::array<double, 2> plus;
      std::array<double, 2> minus;
      value = saved + step;
      evaluate(plus);
      value = saved - step;
      evaluate(minus);
      // Restored from the saved copy rather than by adding the step back, which could leave a
      // rounding error in the parameter while the next ones are differentiated.
      value = saved;
      // The two evaluations lie 2 * step apart. With a step of 1e-4, residuals of 2.0003 and
      // 1.9997 give 0.0006 / 0.0002 = 3.
      columns.push_back({(plus[0] - minus[0]) / (2 * step), (plus[1] - minus[1]) / (2 * step)});
    }
  }
  return columns;
}

// Compares column by column with a tolerance of relative * (1 + |expected|): at 1e-4 an expected 0
// may be off by 1e-4 and an expected 99 by 1e-2. The added 1 keeps derivatives near zero from
// demanding an exact match.
void expectJacobianNear(const std::vector<std::array<double, 2>>& expected,
                        const std::vector<std::array<float, 2>>& actual, double relative) {
  // Must stay fatal, because the loop indexes actual by the size of expected. It leaves this
  // helper but not the calling test.
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(actual[k][i], expected[k][i], relative * (1.0 + std::abs(expected[k][i])))
          << "parameter " << k << ", residual " << i;
    }
  }
}

// Differentiates the pose cost with jets in float and its own functor numerically in double, so an
// error in jet arithmetic, seeding or scattering shows up as a difference between the two.
TEST(CostFunctionWithAutoDiffTest, PoseJacobianMatchesFiniteDifferences) {
  const PoseFixture fixture;
  const PoseCost cost = fixture.cost();
  EXPECT_EQ(cost.residualSize, 2);

  float jt[2][3];
  float jr[2][3];
  // Rows are grouped by block, then by residual: rows[3] is jr[1], the derivatives of residual 1
  // with respect to the three rotation components.
  float* rows[4] = {jt[0], jt[1], jr[0], jr[1]};
  const float* parameters[2] = {fixture.translation.data(), fixture.rotation.data()};
  float residuals[2];
  ASSERT_TRUE(cost.evaluate(parameters, residuals, rows));

  // evaluate() fills rows per residual, while centralDifferences() returns columns per parameter.
  // The two loops transpose the rows, translation first, to match the order of the blocks passed
  // below.
  std::vector<std::array<float, 2>> actual;
  for (int k = 0; k < 3; ++k) actual.push_back({jt[0][k], jt[1][k]});
  for (int k = 0; k < 3; ++k) actual.push_back({jr[0][k], jr[1][k]});
  const auto expected =
      centralDifferences(*cost.functor,
                         {{fixture.translation.begin(), fixture.translation.end()},
                          {fixture.rotation.begin(), fixture.rotation.end()}},
                         1e-6);
  expectJacobianNear(expected, actual, 1e-4);
}

// The same comparison for four blocks of size one, where each row is a single float and a wrong
// block offset would mix up whole parameters.
TEST(CostFunctionWithAutoDiffTest, IntrinsicsJacobianMatchesFiniteDifferences) {
  const IntrinsicsFixture fixture;
  const IntrinsicsCost cost = fixture.cost();
  // Indexed by block, residual and position in the block; the last index has one value because the
  // blocks are scalars.
  float j[4][2][1];
  float* rows[8] = {j[0][0], j[0][1], j[1][0], j[1][1], j[2][0], j[2][1], j[3][0], j[3][1]};
  const float* parameters[4] = {&fixture.values[0], &fixture.values[1], &fixture.values[2],
                                &fixture.values[3]};
  float residuals[2];
  ASSERT_TRUE(cost.evaluate(parameters, residuals, rows));

  std::vector<std::array<float, 2>> actual;
  for (int b = 0; b < 4; ++b) actual.push_back({j[b][0][0], j[b][1][0]});
  // Each value becomes a block of its own, in the order f, cx, cy, s that the functor is called
  // with.
  std::vector<std::vector<double>> blocks;
  for (float value : fixture.values) blocks.push_back({value});
  // The step is larger than for the pose because the parameters are in the hundreds; 1e-4 is still
  // far above the spacing of doubles near 780, about 1e-13.
  expectJacobianNear(centralDifferences(*cost.functor, blocks, 1e-4), actual, 1e-4);
}

// The minimiser mixes residual-only evaluations (candidate costs) with jet evaluations
// (linearisation); both must give the same residuals to the bit.
TEST(CostFunctionWithAutoDiffTest, ResidualsAgreeWithAndWithoutJacobians) {
  const PoseFixture pose;
  const PoseCost poseCost = pose.cost();
  const IntrinsicsFixture intrinsics;
  const IntrinsicsCost intrinsicsCost = intrinsics.cost();

  // The zero vector is included because the rotation takes another branch there, and the float and
  // jet runs must choose the same one.
  for (const std::array<float, 3>& rotation :
       {pose.rotation, std::array<float, 3>{0.0f, 0.0f, 0.0f}}) {
    const float* parameters[2] = {pose.translation.data(), rotation.data()};
    float plain[2];
    float withJets[2];
    float jacobian[4][3];
    float* rows[4] = {jacobian[0], jacobian[1], jacobian[2], jacobian[3]};
    // A null row array selects the plain float run of the functor; the next call goes through jets
    // and copies their value parts into withJets.
    ASSERT_TRUE(poseCost.evaluate(parameters, plain, nullptr));
    ASSERT_TRUE(poseCost.evaluate(parameters, withJets, rows));
    EXPECT_EQ(plain[0], withJets[0]);
    EXPECT_EQ(plain[1], withJets[1]);
  }

  const float* parameters[4] = {&intrinsics.values[0], &intrinsics.values[1], &intrinsics.values[2],
                                &intrinsics.values[3]};
  float plain[2];
  float withJets[2];
  // One float per row is enough, since the blocks have size one: four blocks times two residuals.
  float jacobian[8];
  float* rows[8] = {&jacobian[0], &jacobian[1], &jacobian[2], &jacobian[3],
                    &jacobian[4], &jacobian[5], &jacobian[6], &jacobian[7]};
  ASSERT_TRUE(intrinsicsCost.evaluate(parameters, plain, nullptr));
  ASSERT_TRUE(intrinsicsCost.evaluate(parameters, withJets, rows));
  EXPECT_EQ(plain[0], withJets[0]);
  EXPECT_EQ(plain[1], withJets[1]);
}

// Every derivative goes through the same float operations on its own, so Jacobian column k
// equals, to the bit, the derivative of a one-derivative jet seeded on parameter k alone.
// Catches a derivative landing in the wrong slot (seeding, the vector lanes of Jet<6>, the
// scatter into the rows) where a tolerance could not.
TEST(CostFunctionWithAutoDiffTest, JacobianColumnsMatchSingleDerivativeJetsToTheBit) {
  // Compares representations rather than values: unlike ==, it tells 0.0 from -0.0 and accepts two
  // NaNs with the same bits.
  const auto sameBits = [](float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; };
  PoseFixture pose;
  // Full branch, first-order branch, zero rotation.
  for (const std::array<float, 3>& rotation :
       {pose.rotation, std::array<float, 3>{1e-9f, -2e-9f, 0.0f},
        std::array<float, 3>{0.0f, 0.0f, 0.0f}}) {
    SCOPED_TRACE(rotation[0]);
    pose.rotation = rotation;
    const PoseCost cost = pose.cost();
    const float* parameters[2] = {pose.translation.data(), pose.rotation.data()};
    float residuals[2];
    float j[4][3];
    float* rows[4] = {j[0], j[1], j[2], j[3]};
    ASSERT_TRUE(cost.evaluate(parameters, residuals, rows));
    // k counts the scalar parameters across both blocks: 0 to 2 are translation, 3 to 5 rotation.
    for (int k = 0; k < 6; ++k) {
      Jet<1> t[3];
      Jet<1> r[3];
      for (int i = 0; i < 3; ++i) {
        // The jets start as constants. Setting v[0] to 1 on one of them afterwards makes parameter
        // k the single variable of this run.
        t[i] = Jet<1>(pose.translation[i]);
        r[i] = Jet<1>(pose.rotation[i]);
      }
      (k < 3 ? t[k] : r[k - 3]).v[0] = 1.0f;
      Jet<1> single[2];
      // Calls the functor directly, bypassing the seeding and scattering of the cost function, so
      // a slip in either cannot cancel out.
      ASSERT_TRUE((*cost.functor)(t, r, single));
      for (int row = 0; row < 2; ++row) {
        EXPECT_TRUE(sameBits(single[row].a, residuals[row])) << row;
        // k / 3 selects the block and k % 3 the position in it. For k = 4 and row = 1 this reads
        // j[3][1], the derivative of residual 1 with respect to the second rotation component.
        EXPECT_TRUE(sameBits(single[row].v[0], j[2 * (k / 3) + row][k % 3])) << k << " " << row;
      }
    }
  }

  const IntrinsicsFixture intrinsics;
  const IntrinsicsCost cost = intrinsics.cost();
  const float* parameters[4] = {&intrinsics.values[0], &intrinsics.values[1], &intrinsics.values[2],
                                &intrinsics.values[3]};
  float residuals[2];
  // With scalar blocks the first index is both the block and the parameter, so column k is simply
  // j[k][row].
  float j[4][2];
  float* rows[8] = {&j[0][0], &j[0][1], &j[1][0], &j[1][1], &j[2][0], &j[2][1], &j[3][0], &j[3][1]};
  ASSERT_TRUE(cost.evaluate(parameters, residuals, rows));
  for (int k = 0; k < 4; ++k) {
    Jet<1> values[4];
    for (int i = 0; i < 4; ++i) values[i] = Jet<1>(intrinsics.values[i]);
    values[k].v[0] = 1.0f;
    Jet<1> single[2];
    ASSERT_TRUE((*cost.functor)(&values[0], &values[1], &values[2], &values[3], single));
    for (int row = 0; row < 2; ++row) {
      EXPECT_TRUE(sameBits(single[row].a, residuals[row])) << row;
      EXPECT_TRUE(sameBits(single[row].v[0], j[k][row])) << k << " " << row;
    }
  }
}

// At r = 0 the first-order branch is taken: the residual is that of a pure translation and
// the rotation columns are the translation columns times d(r x P)/dr = -[P]x.
TEST(CostFunctionWithAutoDiffTest, ZeroRotationTakesFirstOrderBranch) {
  // The rotation is set to exactly zero, while the translation stays nonzero so that the projected
  // point still differs from the input point.
  PoseFixture fixture;
  fixture.rotation = {0.0f, 0.0f, 0.0f};
  const PoseCost cost = fixture.cost();
  float jt[2][3];
  float jr[2][3];
  float* rows[4] = {jt[0], jt[1], jr[0], jr[1]};
  const float* parameters[2] = {fixture.translation.data(), fixture.rotation.data()};
  float residuals[2];
  ASSERT_TRUE(cost.evaluate(parameters, residuals, rows));

  const float* p = fixture.point;
  // The translated point is (0.35, -0.3, 4.8), which gives residuals of 300 - (58.333 + 320) =
  // -78.333 and 250 - (-50 + 240) = 60.
  const double x = p[0] / p[3] + fixture.translation[0];
  const double y = p[1] / p[3] + fixture.translation[1];
  const double z = p[2] / p[3] + fixture.translation[2];
  const auto& k = fixture.intrinsics;
  EXPECT_NEAR(residuals[0], fixture.observation[0] - (k[0] * x / z + k[1]), 1e-3);
  EXPECT_NEAR(residuals[1], fixture.observation[1] - (k[0] * y / z + k[2]), 1e-3);

  // The point before translation, because the rotation acts on it first and the translation is
  // added afterwards.
  const Eigen::Vector3d point(p[0] / p[3], p[1] / p[3], p[2] / p[3]);
  Eigen::Matrix3d minusSkew;
  // Filled row by row. For the fixture's point the rows are (0, 4.5, 0.2), (-4.5, 0, 0.3) and
  // (-0.2, -0.3, 0).
  minusSkew << 0, point.z(), -point.y(), -point.z(), 0, point.x(), point.y(), -point.x(), 0;
  for (int row = 0; row < 2; ++row) {
    const Eigen::RowVector3d translationRow(jt[row][0], jt[row][1], jt[row][2]);
    // Chain rule: the translation is added to the moved point, so its row is also the derivative
    // by that point, and multiplying by the point's derivative by r gives the rotation row.
    const Eigen::RowVector3d expected = translationRow * minusSkew;
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(jr[row][c], expected[c], 1e-3 * (1 + std::abs(expected[c])));
    }
  }
}

// Which outputs are written for each combination of null pointers.
TEST(CostFunctionWithAutoDiffTest, WritesOnlyTheRequestedOutputs) {
  // The flags say which outputs get a real pointer; rows are switched per block, which is how a
  // constant block is requested.
  struct Case {
    const char* name;
    bool residuals;
    bool translationRows;
    bool rotationRows;
  };
  const Case cases[] = {
      {"everything", true, true, true},
      {"rotation block constant", true, true, false},
      {"translation block constant", true, false, true},
      {"Jacobian without residuals", false, true, true},
  };
  const PoseFixture fixture;
  const PoseCost cost = fixture.cost();
  const float* parameters[2] = {fixture.translation.data(), fixture.rotation.data()};
  // A run with all outputs requested supplies the expected numbers. Exact comparison is possible
  // because the cases below pass a row array too and therefore also run on jets.
  float reference[2];
  float referenceJacobian[4][3];
  {
    float* rows[4] = {referenceJacobian[0], referenceJacobian[1], referenceJacobian[2],
                      referenceJacobian[3]};
    ASSERT_TRUE(cost.evaluate(parameters, reference, rows));
  }
  // A value that the outputs are filled with beforehand; finding it unchanged afterwards shows
  // that nothing was written there.
  constexpr float kSentinel = -12345.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float residuals[2] = {kSentinel, kSentinel};
    float jacobian[4][3];
    for (auto& row : jacobian) row[0] = row[1] = row[2] = kSentinel;
    float* rows[4] = {
        c.translationRows ? jacobian[0] : nullptr, c.translationRows ? jacobian[1] : nullptr,
        c.rotationRows ? jacobian[2] : nullptr, c.rotationRows ? jacobian[3] : nullptr};
    ASSERT_TRUE(cost.evaluate(parameters, c.residuals ? residuals : nullptr, rows));
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(residuals[i], c.residuals ? reference[i] : kSentinel);
    }
    for (int row = 0; row < 4; ++row) {
      // Rows 0 and 1 belong to the translation block, rows 2 and 3 to the rotation block.
      const bool written = row < 2 ? c.translationRows : c.rotationRows;
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(jacobian[row][k], written ? referenceJacobian[row][k] : kSentinel);
      }
    }
  }
}

// At the reference intrinsics the eye does not move, whatever the scale: the residual is
// the plain pinhole reprojection error, and changing s changes nothing.
TEST(CostFunctionWithAutoDiffTest, IntrinsicsResidualAtReferenceIsPlainReprojection) {
  IntrinsicsFixture fixture;
  const IntrinsicsCost cost = fixture.cost();
  const auto& k = fixture.reference;
  const float* p = fixture.point;
  // For the fixture's point u is 800 * 0.3 / 4.5 + 320 = 373.333 and v is 204.444, so the expected
  // residuals are -73.333 and 45.556.
  const double u = k[0] * (p[0] / p[3]) / (p[2] / p[3]) + k[1];
  const double v = k[0] * (p[1] / p[3]) / (p[2] / p[3]) + k[2];
  // The scales cover values below and above 1 and a negative one, and all are held to the same
  // expected residuals.
  for (float scale : {0.25f, 1.0f, 37.0f, -3.0f}) {
    SCOPED_TRACE(scale);
    const float values[4] = {k[0], k[1], k[2], scale};
    const float* parameters[4] = {&values[0], &values[1], &values[2], &values[3]};
    float residuals[2];
    ASSERT_TRUE(cost.evaluate(parameters, residuals, nullptr));
    EXPECT_NEAR(residuals[0], fixture.observation[0] - u, 1e-4);
    EXPECT_NEAR(residuals[1], fixture.observation[1] - v, 1e-4);
  }
}

// End to end: observations of a known pose; the solve from a perturbed start recovers it.
TEST(CostFunctionWithAutoDiffTest, PoseSolveRecoversKnownCorrection) {
  const std::array<float, 3> intrinsics = {700.0f, 330.0f, 250.0f};
  const float trueTranslation[3] = {0.12f, -0.07f, 0.25f};
  const float trueRotation[3] = {0.05f, -0.08f, 0.12f};
  // A fixed seed gives the same points on each run with a given standard library.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> lateral(-1.5f, 1.5f);
  // Depths of at least 4 keep the moved z clearly positive under this small rotation and shift, so
  // the division by depth below is well conditioned.
  std::uniform_real_distribution<float> depth(4.0f, 8.0f);

  // The solve starts from the zero pose, so its first linearisation falls on the zero-rotation
  // branch.
  float translation[3] = {0.0f, 0.0f, 0.0f};
  float rotation[3] = {0.0f, 0.0f, 0.0f};
  LeastSquaresProblem problem;
  for (int i = 0; i < 12; ++i) {
    const float point[4] = {lateral(random), lateral(random), depth(random), 1.0f};
    float moved[3];
    angleAxisRotatePoint(trueRotation, point, moved);
    for (int c = 0; c < 3; ++c) moved[c] += trueTranslation[c];
    const float observation[2] = {intrinsics[0] * moved[0] / moved[2] + intrinsics[1],
                                  intrinsics[0] * moved[1] / moved[2] + intrinsics[2]};
    // All twelve blocks name the same two arrays, giving 24 residuals for 6 unknowns. The arrays
    // are also where the solution is read from, so they must outlive the solve.
    ASSERT_TRUE(problem.addResidualBlock(
        new PoseCost(new ReprojectionErrorPoseTinyBaal(intrinsics.data(), observation, point)),
        {translation, rotation}, {3, 3}));
  }
  SolverOptions options;
  options.maxIterations = 100;
  solveLeastSquares(options, problem);
  // The status shows that the solve ended with some result; the checks on the pose below show that
  // it is the right one.
  EXPECT_NE(options.summary.status, kUnfinished);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(translation[c], trueTranslation[c], 1e-3);
    EXPECT_NEAR(rotation[c], trueRotation[c], 1e-3);
  }
}

}  // namespace
}  // namespace velmar
