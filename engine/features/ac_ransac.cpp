/*
 * Scores a candidate model by its residuals without a fixed inlier threshold. Residuals are
 * sorted, and each count k of smallest ones gets a log10 number of false alarms from precomputed
 * binomial tables; the lowest value picks the inliers. setResiduals must come before evaluate and
 * rebuilds the tables if the point count changed. Passing the same Score to successive evaluations
 * keeps the best result, since only a better one overwrites it.
 */
#include "engine/features/ac_ransac.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>

namespace velmar {
namespace {

// Keeps the logarithm finite for a residual of exactly 0, where it gives about -15.7.
constexpr double kResidualEpsilon = 2.220446049250313e-16;

}  // namespace

AcRansac::AcRansac(int pointCount, int sampleSize, int modelCount, int errorExponent,
                   double log10Alpha0)
    : pointCount_(std::max(pointCount, 0)),
      sampleSize_(sampleSize),
      modelCount_(modelCount),
      log10Alpha0_(log10Alpha0),
      errorExponent_(errorExponent) {
  buildTables();
}

void AcRansac::buildTables() {
  const int n = pointCount_;
  const int p = sampleSize_;
  // For 100 points, samples of 3 and one model this is log10(97), about 1.99.
  log10E0_ = std::log10(static_cast<double>(n - p) * static_cast<double>(modelCount_));
  std::vector<double> log10Table(static_cast<std::size_t>(n) + 1, 0.0);
  for (int i = 1; i <= n; ++i) log10Table[static_cast<std::size_t>(i)] = std::log10(double(i));
  auto logAt = [&log10Table](int i) { return log10Table[static_cast<std::size_t>(i)]; };

  logCombinationsN_.assign(static_cast<std::size_t>(n) + 1, 0.0);
  logCombinationsSample_.assign(static_cast<std::size_t>(n) + 1, 0.0);
  // Sums log10 of C(n, k) over the shorter side, as C(n, k) = C(n, n - k). For n = 5 and k = 2:
  // log10(5 / 1) + log10(4 / 2) = 1, so 10 choices. Entries 0 and n stay 0 because there is one
  // choice.
  for (int k = 1; k < n; ++k) {
    double sum = 0.0;
    for (int j = 1; j <= std::min(k, n - k); ++j) sum += logAt(n - j + 1) - logAt(j);
    logCombinationsN_[static_cast<std::size_t>(k)] = sum;
  }
  if (p >= 1) {
    // Same sum for C(k, p), the samples that fit inside k points. Entry p stays 0, as C(p, p) = 1.
    for (int k = p + 1; k <= n; ++k) {
      double sum = 0.0;
      for (int j = 1; j <= std::min(k - p, p); ++j) sum += logAt(k - j + 1) - logAt(j);
      logCombinationsSample_[static_cast<std::size_t>(k)] = sum;
    }
  }
}

double AcRansac::logCombinationsOfPoints(int k) const {
  return k >= 0 && k <= pointCount_ ? logCombinationsN_[static_cast<std::size_t>(k)] : 0.0;
}

double AcRansac::logCombinationsOfSample(int k) const {
  return k >= 0 && k <= pointCount_ ? logCombinationsSample_[static_cast<std::size_t>(k)] : 0.0;
}

void AcRansac::setResiduals(std::vector<float> residuals) {
  residuals_ = std::move(residuals);
  if (static_cast<int>(residuals_.size()) != pointCount_) {
    std::cout << "Warning: number of residuals given to AC Ransac differ from number of points - "
                 "LUTs will be recomputed"
              << std::endl;
    // The count must change before buildTables, which sizes the tables from it.
    pointCount_ = static_cast<int>(residuals_.size());
    buildTables();
  }
}

bool AcRansac::evaluate(std::vector<bool>& inlierMask, Score& score) const {
  const int n = static_cast<int>(residuals_.size());
  const int p = sampleSize_;
  if (p > n) return false;
  sorted_.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float residual = residuals_[static_cast<std::size_t>(i)];
    // A residual that is not a number (a point on the camera plane) sorts as the worst one.
    sorted_[static_cast<std::size_t>(i)] = {
        i, std::isnan(residual) ? std::numeric_limits<float>::infinity() : residual};
  }
  // std::sort needs a strict ordering, which a NaN would break; the replacement by infinity above
  // is therefore required.
  std::sort(sorted_.begin(), sorted_.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });

  double bestNfa = std::numeric_limits<double>::infinity();
  int bestK = -1;
  double bestResidual = 0.0;
  for (int k = std::max(p, 1); k <= n; ++k) {
    const double residual = sorted_[static_cast<std::size_t>(k - 1)].second;
    double nfa = log10E0_ + logCombinationsOfPoints(k) + logCombinationsOfSample(k);
    // The sample's own points carry no residual term.
    if (k > p) {
      // With 10 points beyond the sample, exponent 2, residual 0.01 and log10Alpha0 0, this adds
      // 10 * 2 * -2 = -40. Many small residuals push the score down.
      nfa += static_cast<double>(k - p) *
             (errorExponent_ * std::log10(residual + kResidualEpsilon) + log10Alpha0_);
    }
    // The bestK test accepts the first count even when its score is infinite; on a tie the smaller
    // count stays.
    if (bestK < 0 || nfa < bestNfa) {
      bestNfa = nfa;
      bestK = k;
      bestResidual = residual;
    }
  }
  if (bestK < 0) return false;
  // A candidate must be strictly better than the score passed in and stay under the threshold
  // limit; otherwise score and mask are left untouched.
  if (!(static_cast<double>(score.nfa) > bestNfa && bestResidual < kMaxThreshold)) return false;
  score.nfa = static_cast<float>(bestNfa);
  score.threshold = static_cast<float>(bestResidual);
  inlierMask.assign(static_cast<std::size_t>(n), false);
  // Sorting moved the residuals, so the stored index leads back to the original point.
  for (int i = 0; i < bestK; ++i) {
    inlierMask[static_cast<std::size_t>(sorted_[static_cast<std::size_t>(i)].first)] = true;
  }
  return true;
}

}  // namespace velmar
