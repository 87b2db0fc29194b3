/*
 * Checks the Savitzky-Golay filter against an independent computation of the same weights.
 * leastSquaresWeights solves the polynomial fit with matrices, and the weight tests compare the
 * result of configure with it for several window sizes, evaluation points, degrees and derivative
 * orders. The other tests run apply on whole windows: a cubic with known derivatives must come
 * back, and windows of the wrong size must be refused with the output left as it was.
 */
#include "engine/slam/savitzky_golay_filter.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <array>
#include <vector>

namespace velmar {
namespace {

using Record = SavitzkyGolayFilter::PoseRecord;

// Weights of the least-squares fit computed directly: row t of the derivative of the
// polynomial basis times the pseudo-inverse of the Vandermonde matrix over -m..m.
std::vector<double> leastSquaresWeights(int m, int t, int n, int s) {
  // The window has 2m+1 samples at the integer positions -m..m, so these weights belong to a
  // spacing of one and h plays no part here; m = 4 gives nine.
  const int size = 2 * m + 1;
  Eigen::MatrixXd vandermonde(size, n + 1);
  for (int i = 0; i < size; ++i) {
    for (int k = 0; k <= n; ++k) vandermonde(i, k) = std::pow(static_cast<double>(i - m), k);
  }
  const Eigen::MatrixXd fit =
      (vandermonde.transpose() * vandermonde).inverse() * vandermonde.transpose();
  Eigen::RowVectorXd evaluation = Eigen::RowVectorXd::Zero(n + 1);
  // Terms of degree below s vanish in the s-th derivative and keep their zero. For s = 1, k = 3
  // and t = 4 the factor is 3 and the entry 3 * 4^2 = 48.
  for (int k = s; k <= n; ++k) {
    double factor = 1.0;
    for (int j = 0; j < s; ++j) factor *= static_cast<double>(k - j);
    evaluation(k) = factor * std::pow(static_cast<double>(t), k - s);
  }
  const Eigen::RowVectorXd weights = evaluation * fit;
  return {weights.data(), weights.data() + size};
}

TEST(SavitzkyGolayFilterTest, TrackerWeightsMatchTheFitAndSumToOne) {
  SavitzkyGolayFilter filter;
  EXPECT_EQ(filter.configure(4, 4, 3, 0, 1.0), 1.0);
  // Over the common denominator 99 the weights are -7, 8, 8, 0, -9, -12, -2, 28 and 85, which add
  // up to 99.
  const std::vector<double> expected{-7.0 / 99, 8.0 / 99, 8.0 / 99, 0.0, -1.0 / 11,
                                     -4.0 / 33, -2.0 / 99, 28.0 / 99, 85.0 / 99};
  ASSERT_EQ(filter.weights().size(), expected.size());
  const std::vector<double> fitted = leastSquaresWeights(4, 4, 3, 0);
  double sum = 0.0;
  for (std::size_t j = 0; j < expected.size(); ++j) {
    EXPECT_NEAR(filter.weights()[j], expected[j], 1e-12) << j;
    EXPECT_NEAR(fitted[j], expected[j], 1e-9) << j;
    sum += filter.weights()[j];
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

struct ConfigurationCase {
  int m, t, n, s;
  double h;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing case with it
// instead of as raw bytes.
void PrintTo(const ConfigurationCase& c, std::ostream* os) {
  *os << "m" << c.m << " t" << c.t << " n" << c.n << " s" << c.s << " h" << c.h;
}

class SavitzkyGolayConfigurationTest : public ::testing::TestWithParam<ConfigurationCase> {};

// Gorry's weights equal the direct least-squares weights, derivatives included; the divisor is
// h^s.
TEST_P(SavitzkyGolayConfigurationTest, WeightsAndDivisor) {
  const ConfigurationCase c = GetParam();
  SavitzkyGolayFilter filter;
  const double divisor = filter.configure(c.m, c.t, c.n, c.s, c.h);
  EXPECT_DOUBLE_EQ(divisor, std::pow(c.h, c.s));
  const std::vector<double> fitted = leastSquaresWeights(c.m, c.t, c.n, c.s);
  ASSERT_EQ(filter.weights().size(), fitted.size());
  for (std::size_t j = 0; j < fitted.size(); ++j) EXPECT_NEAR(filter.weights()[j], fitted[j], 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, SavitzkyGolayConfigurationTest,
                         ::testing::Values(ConfigurationCase{4, 4, 3, 0, 1.0},
                                           ConfigurationCase{4, 0, 2, 0, 1.0},
                                           ConfigurationCase{3, -3, 3, 0, 1.0},
                                           ConfigurationCase{4, 4, 3, 1, 0.5},
                                           ConfigurationCase{5, 2, 4, 2, 0.25},
                                           ConfigurationCase{2, 1, 2, 1, 2.0}));

TEST(SavitzkyGolayFilterTest, ReproducesACubicAndItsDerivatives) {
  const auto cubic = [](double i) { return 0.3 - 0.2 * i + 0.05 * i * i - 0.01 * i * i * i; };
  const auto slope = [](double i) { return -0.2 + 0.1 * i - 0.03 * i * i; };
  const auto curvature = [](double i) { return 0.1 - 0.06 * i; };
  const double h = 0.5;  // sample spacing: record j lies at time j * h
  std::vector<Record> window(9);
  for (int j = 0; j < 9; ++j) {
    for (int k = 0; k < 6; ++k) {
      // Channel k carries the cubic times k + 1, so a mix-up of channels would show in the
      // results.
      window[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)] =
          static_cast<float>((k + 1) * cubic(j * h));
    }
    window[static_cast<std::size_t>(j)][6] = 1e6f;  // ignored
  }
  SavitzkyGolayFilter filter;
  std::array<float, 6> out{};
  // With t = 4 the fit is evaluated at the last of the nine records, j = 8, which is time 8 * 0.5
  // = 4; there the cubic is -0.34, the slope -0.28 and the curvature -0.14.
  filter.configure(4, 4, 3, 0, h);
  ASSERT_TRUE(filter.apply(window, out));
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(out[static_cast<std::size_t>(k)], (k + 1) * cubic(8 * h), 2e-6);
  // The weights assume unit spacing, so a derivative of order s is right only after division by
  // h^s, here 0.5 and then 0.25. That division also enlarges the float rounding of the window,
  // hence the wider tolerances.
  filter.configure(4, 4, 3, 1, h);
  ASSERT_TRUE(filter.apply(window, out));
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(out[static_cast<std::size_t>(k)], (k + 1) * slope(8 * h), 2e-5);
  filter.configure(4, 4, 3, 2, h);
  ASSERT_TRUE(filter.apply(window, out));
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(out[static_cast<std::size_t>(k)], (k + 1) * curvature(8 * h), 2e-4);
  }
}

TEST(SavitzkyGolayFilterTest, WrongWindowSizesLeaveTheOutputUntouched) {
  SavitzkyGolayFilter filter;
  const std::array<float, 6> sentinel{1, 2, 3, 4, 5, 6};
  std::array<float, 6> out = sentinel;
  EXPECT_FALSE(filter.apply(std::vector<Record>(9), out));  // before configure
  EXPECT_EQ(out, sentinel);
  filter.configure(4, 4, 3, 0, 1.0);
  for (std::size_t size : {0u, 8u, 10u}) {
    EXPECT_FALSE(filter.apply(std::vector<Record>(size), out)) << size;
    EXPECT_EQ(out, sentinel);
  }
  filter.configure(0, 0, 0, 0, 1.0);  // a single weight is no filter
  // One record does match 2 * 0 + 1, so the refusal comes from the window length itself and not
  // from a mismatch.
  EXPECT_FALSE(filter.apply(std::vector<Record>(1), out));
  EXPECT_EQ(out, sentinel);
  // A constant window comes back unchanged.
  filter.configure(4, 4, 3, 0, 1.0);
  std::vector<Record> constant(9, Record{0.5f, -1.0f, 2.0f, 0.1f, -0.2f, 0.3f, 0.0f});
  ASSERT_TRUE(filter.apply(constant, out));
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(out[k], constant[0][k], 1e-6f);
}

}  // namespace
}  // namespace velmar
