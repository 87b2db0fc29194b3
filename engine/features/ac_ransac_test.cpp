/*
 * Exercises an a-contrario inlier scorer on small residual sets whose outcome can be worked out by
 * hand. A scorer is built for a point count and a sample size, takes the residuals through
 * setResiduals, and evaluate then updates the mask and Score when the new NFA beats the one
 * already in Score. Because Score is both input and output, a fresh one accepts a first finite
 * result, while a second call with the same one can fail.
 */
#include "engine/features/ac_ransac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmar {
namespace {

constexpr double kLog10Alpha0 = static_cast<double>(-3.23f);

// lgamma(n + 1) is the natural log of n!, so large factorials do not overflow; dividing by ln 10
// changes the base. For n = 5 and k = 2 the result is log10(10) = 1.
double log10Binomial(int n, int k) {
  return (std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0)) / std::log(10.0);
}

TEST(AcRansacTest, TablesHoldLogBinomials) {
  const int n = 40;
  const int p = 6;
  const AcRansac scorer(n, p, 1, 2, kLog10Alpha0);
  for (int k = 0; k <= n; ++k) {
    const double expectedPoints = (k >= 1 && k < n) ? log10Binomial(n, k) : 0.0;
    EXPECT_NEAR(scorer.logCombinationsOfPoints(k), expectedPoints, 1e-9) << k;
    // At k = p there is one way to choose the sample, so its log is 0; below p the table is
    // expected to hold 0 as well.
    const double expectedSample = k > p ? log10Binomial(k, p) : 0.0;
    EXPECT_NEAR(scorer.logCombinationsOfSample(k), expectedSample, 1e-9) << k;
  }
}

TEST(AcRansacTest, ZeroResidualsMakeEveryPointAnInlier) {
  AcRansac scorer(12, 4, 1, 2, kLog10Alpha0);
  scorer.setResiduals(std::vector<float>(12, 0.0f));
  std::vector<bool> mask;
  AcRansac::Score score;
  ASSERT_TRUE(scorer.evaluate(mask, score));
  EXPECT_EQ(mask, std::vector<bool>(12, true));
  EXPECT_EQ(score.threshold, 0.0f);
}

TEST(AcRansacTest, WinningResidualMustStayBelowSeventy) {
  struct Case {
    float residual;
    bool accepted;
  };
  for (const Case& c : {Case{70.0f, false}, Case{69.99f, true}}) {
    AcRansac scorer(10, 2, 1, 2, kLog10Alpha0);
    // All residuals equal: whichever k wins, its residual is this one.
    scorer.setResiduals(std::vector<float>(10, c.residual));
    // One preset element shows whether a refused candidate leaves the caller's mask alone.
    std::vector<bool> mask = {true};
    AcRansac::Score score;  // +inf: every finite NFA improves on it
    EXPECT_EQ(scorer.evaluate(mask, score), c.accepted) << c.residual;
    if (c.accepted) {
      EXPECT_EQ(score.threshold, c.residual);
      EXPECT_EQ(mask.size(), 10u);
    } else {
      EXPECT_EQ(mask, std::vector<bool>{true});
      EXPECT_TRUE(std::isinf(score.nfa));
    }
  }
}

TEST(AcRansacTest, SampleSizedCandidateHasNoResidualTerm) {
  const int n = 30;
  const int p = 4;
  AcRansac scorer(n, p, 1, 2, kLog10Alpha0);
  std::vector<float> residuals(n, 1000.0f);
  // Exactly p small residuals, at 0, 7, 14 and 21, make the best inlier count equal to the sample
  // size.
  for (int i = 0; i < p; ++i) residuals[static_cast<std::size_t>(7 * i)] = 0.5f;
  scorer.setResiduals(residuals);
  std::vector<bool> mask;
  AcRansac::Score score;
  ASSERT_TRUE(scorer.evaluate(mask, score));
  // With k = p the residual term has the factor k - p = 0 and log C(k, p) is 0, which leaves
  // log10(26) + log10(27405), about 5.85.
  const double expected = std::log10(double(n - p)) + log10Binomial(n, p);
  EXPECT_FLOAT_EQ(score.nfa, static_cast<float>(expected));
  EXPECT_EQ(score.threshold, 0.5f);
  // Index 28 is a multiple of 7 too but holds 1000, hence the upper bound.
  for (int i = 0; i < n; ++i) EXPECT_EQ(mask[static_cast<std::size_t>(i)], i % 7 == 0 && i < 28);
}

TEST(AcRansacTest, AWholeSetSampleWinsOnceAndCannotBeBeaten) {
  AcRansac scorer(6, 6, 1, 2, kLog10Alpha0);
  scorer.setResiduals({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
  std::vector<bool> mask;
  AcRansac::Score score;
  ASSERT_TRUE(scorer.evaluate(mask, score));
  // n - p is 0 here, and log10(0) is -infinity.
  EXPECT_EQ(score.nfa, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(score.threshold, 6.0f);
  // An equal NFA is no improvement.
  EXPECT_FALSE(scorer.evaluate(mask, score));
}

TEST(AcRansacTest, LargerSampleThanPointsIsNeverAccepted) {
  AcRansac scorer(3, 4, 1, 2, kLog10Alpha0);
  scorer.setResiduals({0.0f, 0.0f, 0.0f});
  std::vector<bool> mask;
  AcRansac::Score score;
  EXPECT_FALSE(scorer.evaluate(mask, score));
  EXPECT_TRUE(mask.empty());
}

TEST(AcRansacTest, ResidualsOfAnotherLengthWarnAndResizeTheTables) {
  AcRansac scorer(10, 2, 1, 2, kLog10Alpha0);
  ::testing::internal::CaptureStdout();
  scorer.setResiduals(std::vector<float>(14, 0.0f));
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(output,
            "Warning: number of residuals given to AC Ransac differ from number of points - LUTs "
            "will be recomputed\n");
  EXPECT_EQ(scorer.pointCount(), 14);
  EXPECT_NEAR(scorer.logCombinationsOfPoints(3), log10Binomial(14, 3), 1e-9);
  std::vector<bool> mask;
  AcRansac::Score score;
  ASSERT_TRUE(scorer.evaluate(mask, score));
  EXPECT_EQ(mask.size(), 14u);

  ::testing::internal::CaptureStdout();
  // The point count is 14 by now, so the same length must pass without a message.
  scorer.setResiduals(std::vector<float>(14, 0.0f));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(AcRansacTest, NotANumberResidualsSortLastAndAreNeverInliers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  AcRansac scorer(8, 2, 1, 2, kLog10Alpha0);
  // NaN compares false with everything, so a plain less-than sort would have no valid order;
  // indices 1 and 4 must end up behind the six finite values.
  scorer.setResiduals({0.1f, nan, 0.2f, 0.1f, nan, 0.3f, 0.2f, 0.1f});
  std::vector<bool> mask;
  AcRansac::Score score;
  ASSERT_TRUE(scorer.evaluate(mask, score));
  EXPECT_FALSE(mask[1]);
  EXPECT_FALSE(mask[4]);
  EXPECT_TRUE(mask[0]);
  EXPECT_TRUE(std::isfinite(score.threshold));
}

}  // namespace
}  // namespace velmar
