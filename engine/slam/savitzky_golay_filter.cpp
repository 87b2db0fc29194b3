/*
 * Turns the parameters of a polynomial fit into one weight per sample, then smooths a pose window
 * by a weighted sum. configure() must run before apply(), which refuses any window whose length
 * differs from the weight count.
 */
#include "engine/slam/savitzky_golay_filter.h"

#include <cmath>

namespace velmar {
namespace {

// a (a - 1) ... (a - b + 1), b factors; 1 for b = 0.
double generalisedFactorial(int a, int b) {
  double product = 1.0;
  for (int j = a - b + 1; j <= a; ++j) product *= static_cast<double>(j);
  return product;
}

// The s-th derivative of the Gram polynomial of order k over 2m + 1 points, at i.
double gramPolynomial(int i, int m, int k, int s) {
  // Ends the recursion, including the orders and derivatives of -1 that the terms k - 2 and s - 1
  // ask for.
  if (k <= 0) return (k == 0 && s == 0) ? 1.0 : 0.0;
  const double kd = k;
  // Zero at k = 2m + 1, so the order n must not exceed 2m.
  const double denominator = kd * (2.0 * m - kd + 1.0);
  return ((4.0 * kd - 2.0) / denominator) *
             (i * gramPolynomial(i, m, k - 1, s) + s * gramPolynomial(i, m, k - 1, s - 1)) -
         (((kd - 1.0) * (2.0 * m + kd)) / denominator) * gramPolynomial(i, m, k - 2, s);
}

}  // namespace

double SavitzkyGolayFilter::configure(int m, int t, int n, int s, double h) {
  weights_.clear();
  if (m >= 0) {
    weights_.reserve(static_cast<std::size_t>(2 * m + 1));
    for (int i = -m; i <= m; ++i) {
      double sum = 0.0;
      for (int k = 0; k <= n; ++k) {
        // For m = 1 and n = 0 each weight is 1 / 3, the plain mean.
        sum += (2.0 * k + 1.0) * generalisedFactorial(2 * m, k) /
               generalisedFactorial(2 * m + k + 1, k + 1) * gramPolynomial(i, m, k, 0) *
               gramPolynomial(t, m, k, s);
      }
      weights_.push_back(sum);
    }
  }
  divisor_ = s == 2 ? h * h : std::pow(h, s);
  return divisor_;
}

bool SavitzkyGolayFilter::apply(const std::vector<PoseRecord>& window,
                                std::array<float, 6>& out) const {
  if (weights_.size() < 2 || window.size() != weights_.size()) return false;
  std::array<float, 6> sum{};
  for (std::size_t j = 0; j < window.size(); ++j) {
    for (std::size_t k = 0; k < 6; ++k) {
      // The product is formed in double, but the running sum is rounded to float after each
      // sample.
      sum[k] = static_cast<float>(static_cast<double>(window[j][k]) * weights_[j] +
                                  static_cast<double>(sum[k]));
    }
  }
  const float divisor = static_cast<float>(divisor_);
  for (std::size_t k = 0; k < 6; ++k) out[k] = sum[k] / divisor;
  return true;
}

}  // namespace velmar
