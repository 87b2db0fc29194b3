#include "engine/estimators/m_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmar {
namespace {

TEST(MEstimatorTest, RobustWeightByLossKind) {
  struct Case {
    int kind;
    double r2;
    double s2;
    double weight;
  };
  const Case cases[] = {
      {3, 4.0, 16.0, 0.5625},  // Tukey (1 - 1/4)^2
      {3, 16.0, 16.0, 0.0},    // Tukey at the scale
      {3, 17.0, 16.0, 0.0},    // Tukey beyond the scale
      {3, 0.0, 16.0, 1.0},     // Tukey exact fit
      {1, 16.0, 4.0, 0.5},     // Huber sqrt(s2 / r2)
      {1, 1.0, 4.0, 1.0},      // Huber inside the scale
      {2, 4.0, 4.0, 0.5},      // Cauchy 1 / (1 + 1)
      {3, 0.0, 0.0, 1.0},      // exact fit against a zero scale: 1, not 0/0
      {2, 0.0, 0.0, 1.0},      // the same for Cauchy
      {1, 0.0, 0.0, 1.0},      // and Huber
      {3, 1.0, 0.0, 0.0},      // any error against a zero scale: Tukey rejects
      {0, 100.0, 1.0, 1.0},    // no loss
      {5, 100.0, 1.0, 1.0},    // kinds without a weight here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " r2 " << c.r2 << " s2 " << c.s2);
    EXPECT_DOUBLE_EQ(MEstimator::robustWeight(c.r2, c.s2, c.kind), c.weight);
  }
}

TEST(MEstimatorTest, SquaredScaleOfOtherKindsIsTheUnsortedMean) {
  std::vector<double> values = {6.0, 1.0, 3.0, 2.0};
  EXPECT_DOUBLE_EQ(MEstimator::robustSquaredScale(values, 0), 3.0);
  EXPECT_EQ(values, (std::vector<double>{6.0, 1.0, 3.0, 2.0}));
}

TEST(MEstimatorTest, SquaredScaleUsesTheUpperMedianWithSmallSampleCorrection) {
  struct Case {
    int kind;
    double tuning;
  };
  for (const Case& c : {Case{1, 1.345}, Case{2, 4.6851}, Case{3, 4.6851}}) {
    std::vector<double> values = {6.0, 1.0, 3.0, 2.0};
    // n = 4: median values[2] = 3 after sorting; correction 1 + 5 / 2.
    const double scale = std::sqrt(3.0) * 3.5 * 1.4826 * c.tuning;
    EXPECT_NEAR(MEstimator::robustSquaredScale(values, c.kind), scale * scale, 1e-9)
        << "kind " << c.kind;
    EXPECT_EQ(values, (std::vector<double>{1.0, 2.0, 3.0, 6.0}));
  }
}

TEST(MEstimatorTest, SquaredScaleSmallSampleEdges) {
  // n = 3: 2n - 6 = 0, the correction is infinite and every Tukey weight becomes 1.
  std::vector<double> three = {1.0, 4.0, 9.0};
  const double infinite = MEstimator::robustSquaredScale(three, 3);
  EXPECT_TRUE(std::isinf(infinite));
  EXPECT_DOUBLE_EQ(MEstimator::robustWeight(9.0, infinite, 3), 1.0);
  // n = 1: the unsigned 2n - 6 wraps, the correction vanishes.
  std::vector<double> one = {4.0};
  const double scale = 2.0 * 1.4826 * 4.6851;
  EXPECT_NEAR(MEstimator::robustSquaredScale(one, 3), scale * scale, 1e-9);
  // Nothing to estimate from: 0 rather than a read past the list.
  std::vector<double> none;
  EXPECT_EQ(MEstimator::robustSquaredScale(none, 3), 0.0);
  EXPECT_EQ(MEstimator::robustSquaredScale(none, 0), 0.0);
}

}  // namespace
}  // namespace velmar
