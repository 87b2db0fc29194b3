/*
 * Checks the AcRansac scorer, first on small cases whose outcome can be worked out by hand, then
 * on random residuals against plainEvaluate, a direct sort-and-scan version of the same rule. A
 * test builds a scorer for n points and samples of p, hands it residuals with setResiduals, then
 * calls evaluate with a mask and a Score. The Score goes in as the best so far and comes out
 * replaced only when evaluate returns true, so one Score can run through a chain of hypotheses.
 * The last test covers the logarithm bound by itself.
 */
#include "engine/estimators/ac_ransac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace velmar {
namespace {

// Rounded to float before widening, so it differs slightly from the double -3.23. Scorer and
// plainEvaluate must share this exact value for their results to agree bit for bit.
constexpr double kLog10Alpha0 = static_cast<double>(-3.23f);

// Works through lgamma, as lgamma(m + 1) is ln(m!), so large n does not overflow. Needs 0 <= k <=
// n. For n = 4, k = 2 it gives log10(24 / (2 * 2)) = log10(6), about 0.778.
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
    // Below p there is no sample to choose and the logarithm would be minus infinity; the table
    // holds 0 there. At k = p the 0 is the true value, log10(1).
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
    // Starts with one element so that a rejected call can be seen to leave the mask alone.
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
  // Points 0, 7, 14 and 21 get the small residual. Each inlier beyond these four would add about 2
  // * log10(1000) - 3.23 = 2.77 to the NFA, so k = p wins.
  for (int i = 0; i < p; ++i) residuals[static_cast<std::size_t>(7 * i)] = 0.5f;
  scorer.setResiduals(residuals);
  std::vector<bool> mask;
  AcRansac::Score score;
  ASSERT_TRUE(scorer.evaluate(mask, score));
  const double expected = std::log10(double(n - p)) + log10Binomial(n, p);
  EXPECT_FLOAT_EQ(score.nfa, static_cast<float>(expected));
  EXPECT_EQ(score.threshold, 0.5f);
  for (int i = 0; i < n; ++i) EXPECT_EQ(mask[static_cast<std::size_t>(i)], i % 7 == 0 && i < 28);
}

TEST(AcRansacTest, AWholeSetSampleWinsOnceAndCannotBeBeaten) {
  AcRansac scorer(6, 6, 1, 2, kLog10Alpha0);
  scorer.setResiduals({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
  std::vector<bool> mask;
  AcRansac::Score score;
  ASSERT_TRUE(scorer.evaluate(mask, score));
  // With n = p the term log10(n - p) is log10(0), minus infinity, and no later NFA can be strictly
  // lower.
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
  scorer.setResiduals(std::vector<float>(14, 0.0f));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(AcRansacTest, NotANumberResidualsSortLastAndAreNeverInliers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  AcRansac scorer(8, 2, 1, 2, kLog10Alpha0);
  // Sorted, the six numbers come first and the two not-a-number entries count as infinity, so k =
  // 7 and k = 8 have an infinite NFA and cannot win.
  scorer.setResiduals({0.1f, nan, 0.2f, 0.1f, nan, 0.3f, 0.2f, 0.1f});
  std::vector<bool> mask;
  AcRansac::Score score;
  ASSERT_TRUE(scorer.evaluate(mask, score));
  EXPECT_FALSE(mask[1]);
  EXPECT_FALSE(mask[4]);
  EXPECT_TRUE(mask[0]);
  EXPECT_TRUE(std::isfinite(score.threshold));
}

// The scorer's result computed plainly: std::sort of all (index, residual) pairs, not-a-number
// last, and the NFA of every candidate k.
struct PlainResult {
  bool accepted = false;
  std::vector<bool> mask;
  AcRansac::Score score;
};

// Takes the combination tables from the scorer, so it checks the search and not the table values.
// The score is a copy; on rejection it is returned unchanged with an empty mask.
PlainResult plainEvaluate(const AcRansac& scorer, const std::vector<float>& residuals, int p,
                          AcRansac::Score score) {
  const int n = static_cast<int>(residuals.size());
  PlainResult result;
  result.score = score;
  if (p > n) return result;
  std::vector<std::pair<int32_t, float>> sorted;
  for (int i = 0; i < n; ++i) {
    const float r = residuals[static_cast<std::size_t>(i)];
    // Not-a-number would break the strict ordering std::sort requires; infinity keeps the
    // comparison valid and puts these points at the end.
    sorted.emplace_back(i, std::isnan(r) ? std::numeric_limits<float>::infinity() : r);
  }
  // The index is left out of the comparison, so the order std::sort gives equal residuals decides
  // which of them become inliers. A tie-break here would change the expected masks.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  const double log10E0 = std::log10(static_cast<double>(n - p));
  double bestNfa = std::numeric_limits<double>::infinity();
  int bestK = -1;
  double bestResidual = 0.0;
  // p may be 0, and k = 0 would read before the first element.
  for (int k = std::max(p, 1); k <= n; ++k) {
    const double residual = sorted[static_cast<std::size_t>(k - 1)].second;
    double nfa = log10E0 + scorer.logCombinationsOfPoints(k) + scorer.logCombinationsOfSample(k);
    // At k = p the factor is zero, and zero times the logarithm of an infinite residual would be
    // not-a-number.
    if (k > p) {
      nfa += static_cast<double>(k - p) *
             (2 * std::log10(residual + 2.220446049250313e-16) + kLog10Alpha0);
    }
    // The first candidate is taken whatever its NFA; later ones must be strictly lower, so the
    // smallest k wins a tie. A negative residual can make the NFA not-a-number, which never
    // compares lower.
    if (bestK < 0 || nfa < bestNfa) {
      bestNfa = nfa;
      bestK = k;
      bestResidual = residual;
    }
  }
  if (bestK < 0 || !(static_cast<double>(score.nfa) > bestNfa && bestResidual < 70.0)) {
    return result;
  }
  result.accepted = true;
  result.score = {static_cast<float>(bestNfa), static_cast<float>(bestResidual)};
  result.mask.assign(static_cast<std::size_t>(n), false);
  for (int i = 0; i < bestK; ++i) result.mask[static_cast<std::size_t>(sorted[i].first)] = true;
  return result;
}

// The evaluation skips logarithms and sorts by radix; its result, the inliers picked among
// equal residuals included, must be the plain one bit for bit, along a chain of hypotheses.
TEST(AcRansacTest, EvaluationMatchesThePlainSortAndScan) {
  enum Kind { kSpread, kFewValues, kInliersAndOutliers, kNotFinite, kTiny, kNegative, kCount };
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int trial = 0; trial < 600; ++trial) {
    const int n = 1 + static_cast<int>(random() % 200);
    // Ranges from 0 to 9 while n starts at 1, so samples equal to or larger than the point set can
    // occur too.
    const int p = static_cast<int>(random() % 10);
    const auto kind = static_cast<Kind>(trial % kCount);
    AcRansac scorer(n, p, 1, 2, kLog10Alpha0);
    AcRansac::Score score;
    for (int hypothesis = 0; hypothesis < 4; ++hypothesis) {
      std::vector<float> residuals(static_cast<std::size_t>(n));
      for (float& r : residuals) {
        const float u = unit(random);
        switch (kind) {
          case kSpread:
            r = 100.0f * u;
            break;
          // Equal residuals on both sides of the winning boundary.
          case kFewValues:
            r = std::array{0.5f, 3.0f, 30.0f, 45.0f, 69.0f}[random() % 5];
            break;
          case kInliersAndOutliers:
            r = u < 0.3f ? 40.0f + 160.0f * unit(random) : 2.0f * u;
            break;
          case kNotFinite:
            r = u < 0.05f  ? std::numeric_limits<float>::quiet_NaN()
                : u < 0.1f ? std::numeric_limits<float>::infinity()
                           : 5.0f * u;
            break;
          case kTiny:
            r = u < 0.3f ? 0.0f : std::ldexp(1.0f, -static_cast<int>(random() % 149));
            break;
          default:
            r = 30.0f * u - 3.0f;
            break;
        }
      }
      // Must run before evaluate, which overwrites the score both start from.
      const PlainResult expected = plainEvaluate(scorer, residuals, p, score);
      scorer.setResiduals(residuals.data(), n);
      std::vector<bool> mask;
      const bool accepted = scorer.evaluate(mask, score);
      ASSERT_EQ(accepted, expected.accepted) << trial << " " << hypothesis;
      EXPECT_EQ(mask, expected.mask) << trial << " " << hypothesis;
      // Comparing bits tells 0 from -0, which == does not.
      EXPECT_EQ(std::bit_cast<uint32_t>(score.nfa), std::bit_cast<uint32_t>(expected.score.nfa));
      EXPECT_EQ(std::bit_cast<uint32_t>(score.threshold),
                std::bit_cast<uint32_t>(expected.score.threshold));
    }
  }
}

TEST(AcRansacTest, LowerLogBoundNeverExceedsTheLogarithm) {
  const double epsilon = 2.220446049250313e-16;
  auto check = [epsilon](float residual) {
    const double exact = std::log10(static_cast<double>(residual) + epsilon);
    const double bound = AcRansac::lowerLog10Bound(residual);
    ASSERT_LE(bound, exact) << residual;
    // Residuals far above epsilon: within one mantissa step of 1/256.
    if (residual >= 1e-6f && std::isfinite(residual)) {
      // One step is at most log10(1 + 1/256), about 0.00169, just under the tolerance.
      ASSERT_GT(bound, exact - 0.0017) << residual;
    }
  };
  // Every mantissa of [1, 2), then a stride through every exponent.
  for (uint32_t mantissa = 0; mantissa < (1u << 23); ++mantissa) {
    check(std::bit_cast<float>(0x3f800000u | mantissa));
  }
  // Stops before the bit pattern of infinity. The odd stride varies the low mantissa bits and
  // takes about 2049 samples per exponent.
  for (uint32_t bits = 0; bits < 0x7f800000u; bits += 4093) check(std::bit_cast<float>(bits));
  for (float residual :
       {0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
        std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity()}) {
    check(residual);
  }
}

}  // namespace
}  // namespace velmar
