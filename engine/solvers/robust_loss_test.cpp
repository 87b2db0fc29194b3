/*
 * Pins the numbers of the per-block loss and of the scale measured over a list of squared norms.
 * Tables of hand-derived cases cover the ordinary branches, while separate tests use zero,
 * negative, infinite and NaN input to reach the guards and floors. The two functions are tested
 * apart, so no measured scale is passed on as a loss parameter.
 */
#include "engine/solvers/robust_loss.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace velmar {
namespace {

TEST(RobustLossTest, CostAndWeightAtTheThresholdAndBeyond) {
  // b is a squared threshold, so 4 means 2 on the norm: Huber at s = 16 weighs 2 / 4 = 0.5, and
  // soft-L1 at s = 12 has sqrt(1 + 12 / 4) = 2, hence 1 / 2.
  const float b = 4.0f;
  struct Case {
    int kind;
    float s;
    float rho;
    float weight;
  };
  const Case cases[] = {
      {kLossNone, 9.0f, 9.0f, 1.0f},
      {kLossHuber, 4.0f, 4.0f, 1.0f},  // s = b uses the quadratic branch
      {kLossHuber, 16.0f, 2.0f * 2.0f * 4.0f - 4.0f, 0.5f},
      {kLossCauchy, 4.0f, 4.0f * std::log(2.0f), 0.5f},
      {kLossTukey, 4.0f, 4.0f / 3.0f, 0.0f},  // s = b: rho = b / 3, weight 0
      {kLossTukey, 1.0f, (1.0f - 0.75f * 0.75f * 0.75f) * 4.0f / 3.0f, 0.75f * 0.75f},
      {kLossTukey, 100.0f, 4.0f / 3.0f, 0.0f},
      {kLossRootMeanSquare, 9.0f, 9.0f, 1.0f},
      {kLossSoftL1, 12.0f, 2.0f * 4.0f * (2.0f - 1.0f), 0.5f},
      {17, 9.0f, 9.0f, 1.0f},
  };
  for (const Case& c : cases) {
    const RobustLoss loss = evaluateRobustLoss(c.kind, c.s, b);
    EXPECT_FLOAT_EQ(loss.rho, c.rho) << "kind " << c.kind << " s " << c.s;
    EXPECT_FLOAT_EQ(loss.weight, c.weight) << "kind " << c.kind << " s " << c.s;
  }
}

TEST(RobustLossTest, WeightsAreFlooredAndDegenerateParametersFallBackToSquares) {
  // Huber, Cauchy and soft-L1 weights never reach 0; Tukey's does.
  for (int kind : {kLossHuber, kLossCauchy, kLossSoftL1}) {
    // Huber's ratio is about 1e-20 / 1e19 = 1e-39, below FLT_MIN; for the other two s / b
    // overflows to infinity, and the weight would be 0 without the floor.
    EXPECT_EQ(evaluateRobustLoss(kind, 1e38f, 1e-40f).weight, FLT_MIN) << kind;
  }
  // Without the guard on b, s = 0 with b = 0 would compute 0 / 0.
  for (float b : {0.0f, -1.0f, std::nanf("")}) {
    const RobustLoss loss = evaluateRobustLoss(kLossCauchy, 0.0f, b);
    EXPECT_EQ(loss.rho, 0.0f);
    EXPECT_EQ(loss.weight, 1.0f);
  }
}

TEST(ComputeRobustScaleTest, KindsWithoutScaleReturnOneAndKeepTheList) {
  // These kinds return before the median search, which is what reorders a list.
  for (int kind : {0, 6, -1}) {
    std::vector<float> values{9.0f, 1.0f, 4.0f};
    EXPECT_EQ(computeRobustScale(kind, values, 2.0f), 1.0f);
    EXPECT_EQ(values, (std::vector<float>{9.0f, 1.0f, 4.0f}));
  }
}

TEST(ComputeRobustScaleTest, MedianAndMeanScales) {
  struct Case {
    int kind;
    std::vector<float> values;
    float factor;
    float expected;
  };
  const Case cases[] = {
      {kLossRootMeanSquare, {1.0f, 4.0f, 4.0f}, 1.0f, std::sqrt(3.0f)},
      // Even count: the upper median (9) with the correction 1 + 5 / 2.
      {kLossHuber, {16.0f, 1.0f, 9.0f, 4.0f}, 1.0f, 3.0f * 3.5f * 1.345f},
      {kLossSoftL1, {16.0f, 1.0f, 9.0f, 4.0f}, 2.0f, 3.0f * 7.0f * 1.345f},
      {kLossCauchy, {4.0f, 4.0f, 4.0f, 4.0f, 4.0f}, 1.0f, 2.0f * 2.25f * 2.3849f},
      {kLossTukey, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, 1.0f, 1.5f * 4.6851f},
      // Fewer than four entries: no small-sample correction.
      {kLossTukey, {4.0f, 100.0f, 1.0f}, 1.0f, 2.0f * 4.6851f},
      {kLossHuber, {9.0f}, 1.0f, 3.0f * 1.345f},
  };
  for (const Case& c : cases) {
    // The median search reorders its argument, so each const case is copied first.
    std::vector<float> values = c.values;
    EXPECT_FLOAT_EQ(computeRobustScale(c.kind, values, c.factor), c.expected) << c.kind;
  }
}

TEST(ComputeRobustScaleTest, DegenerateListsGiveUsableScales) {
  std::vector<float> empty;
  for (int kind : {1, 2, 3, 4, 5}) EXPECT_EQ(computeRobustScale(kind, empty, 1.0f), 1.0f);
  std::vector<float> zeros(10, 0.0f);
  // An all-zero list gives scale 0 and takes the floor, unlike an empty one, which gives 1.
  EXPECT_EQ(computeRobustScale(kLossTukey, zeros, 1.0f), kMinRobustScale);
  std::vector<float> infinite(5, INFINITY);
  EXPECT_EQ(computeRobustScale(kLossHuber, infinite, 1.0f), kMinRobustScale);
  std::vector<float> nan(5, std::nanf(""));
  EXPECT_EQ(computeRobustScale(kLossRootMeanSquare, nan, 1.0f), kMinRobustScale);
}

}  // namespace
}  // namespace velmar
