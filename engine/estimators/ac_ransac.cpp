#include "engine/estimators/ac_ransac.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <iostream>

namespace velmar {
namespace {

constexpr double kResidualEpsilon = 2.220446049250313e-16;
// Below log10(kResidualEpsilon) = -15.6536, the logarithm of a zero or subnormal residual.
constexpr double kLog10EpsilonBound = -15.66;
constexpr double kLog10Of2 = 0.30102999566398120;
constexpr uint32_t kInfinityBits = 0x7f800000u;
constexpr uint32_t kSmallestNormalBits = 0x00800000u;

// log2(1 + j / 256): the logarithm of the mantissa's lower edge for its top 8 bits j.
const std::array<double, 256>& mantissaLog2Table() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> values{};
    for (int j = 0; j < 256; ++j) values[static_cast<std::size_t>(j)] = std::log2(1.0 + j / 256.0);
    return values;
  }();
  return table;
}

float residualOfKey(uint64_t key) { return std::bit_cast<float>(static_cast<uint32_t>(key >> 32)); }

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
  log10E0_ = std::log10(static_cast<double>(n - p) * static_cast<double>(modelCount_));
  std::vector<double> log10Table(static_cast<std::size_t>(n) + 1, 0.0);
  for (int i = 1; i <= n; ++i) log10Table[static_cast<std::size_t>(i)] = std::log10(double(i));
  auto logAt = [&log10Table](int i) { return log10Table[static_cast<std::size_t>(i)]; };

  // log10 C(n, k) sums the same terms for every k, up to min(k, n - k): partial sums of one run.
  logCombinationsN_.assign(static_cast<std::size_t>(n) + 1, 0.0);
  std::vector<double> partialSums(static_cast<std::size_t>(n / 2) + 1, 0.0);
  for (int j = 1; j <= n / 2; ++j) {
    partialSums[static_cast<std::size_t>(j)] =
        partialSums[static_cast<std::size_t>(j - 1)] + (logAt(n - j + 1) - logAt(j));
  }
  for (int k = 1; k < n; ++k) {
    logCombinationsN_[static_cast<std::size_t>(k)] =
        partialSums[static_cast<std::size_t>(std::min(k, n - k))];
  }
  logCombinationsSample_.assign(static_cast<std::size_t>(n) + 1, 0.0);
  if (p >= 1) {
    for (int k = p + 1; k <= n; ++k) {
      double sum = 0.0;
      for (int j = 1; j <= std::min(k - p, p); ++j) sum += logAt(k - j + 1) - logAt(j);
      logCombinationsSample_[static_cast<std::size_t>(k)] = sum;
    }
  }
  nfaBase_.resize(static_cast<std::size_t>(n) + 1);
  boundedScan_ = errorExponent_ > 0 && std::isfinite(log10Alpha0_);
  for (std::size_t k = 0; k < nfaBase_.size(); ++k) {
    nfaBase_[k] = log10E0_ + logCombinationsN_[k] + logCombinationsSample_[k];
    boundedScan_ = boundedScan_ && std::isfinite(nfaBase_[k]);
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
  updateResidualCount();
}

void AcRansac::setResiduals(const float* residuals, int count) {
  residuals_.assign(residuals, residuals + std::max(count, 0));
  updateResidualCount();
}

void AcRansac::updateResidualCount() {
  if (static_cast<int>(residuals_.size()) != pointCount_) {
    std::cout << "Warning: number of residuals given to AC Ransac differ from number of points - "
                 "LUTs will be recomputed"
              << std::endl;
    pointCount_ = static_cast<int>(residuals_.size());
    buildTables();
  }
}

double AcRansac::lowerLog10Bound(float residual) {
  const auto bits = std::bit_cast<uint32_t>(residual);
  if (bits < kSmallestNormalBits) return kLog10EpsilonBound;
  const int exponent = static_cast<int>(bits >> 23) - 127;
  const double mantissaLog2 = mantissaLog2Table()[(bits >> 15) & 0xffu];
  // The margin covers the rounding of the table and of this product.
  return (exponent + mantissaLog2) * kLog10Of2 - 1e-12;
}

bool AcRansac::loadSortKeys() const {
  const std::size_t n = residuals_.size();
  keys_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float residual = residuals_[i];
    const uint32_t bits = std::isnan(residual) ? kInfinityBits : std::bit_cast<uint32_t>(residual);
    // Non-negative floats order like their bits; a negative one (even -0) takes the plain path.
    if (bits >> 31) return false;
    keys_[i] = (static_cast<uint64_t>(bits) << 32) | static_cast<uint64_t>(i);
  }
  return true;
}

void AcRansac::radixSortKeys() const {
  const std::size_t n = keys_.size();
  if (n < 2) return;
  // Least significant byte first over the residual bits; each pass is stable.
  std::array<std::array<uint32_t, 256>, 4> counts{};
  for (const uint64_t key : keys_) {
    for (std::size_t pass = 0; pass < 4; ++pass) ++counts[pass][(key >> (32 + 8 * pass)) & 0xffu];
  }
  keyScratch_.resize(n);
  for (std::size_t pass = 0; pass < 4; ++pass) {
    const unsigned shift = static_cast<unsigned>(32 + 8 * pass);
    std::array<uint32_t, 256>& offsets = counts[pass];
    // A byte shared by every key leaves the order as it is.
    if (offsets[(keys_[0] >> shift) & 0xffu] == n) continue;
    uint32_t offset = 0;
    for (uint32_t& entry : offsets) {
      const uint32_t count = entry;
      entry = offset;
      offset += count;
    }
    for (const uint64_t key : keys_) keyScratch_[offsets[(key >> shift) & 0xffu]++] = key;
    keys_.swap(keyScratch_);
  }
}

void AcRansac::sortPairs() const {
  const int n = static_cast<int>(residuals_.size());
  sorted_.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float residual = residuals_[static_cast<std::size_t>(i)];
    // A residual that is not a number (a point on the camera plane) sorts as the worst one.
    sorted_[static_cast<std::size_t>(i)] = {
        i, std::isnan(residual) ? std::numeric_limits<float>::infinity() : residual};
  }
  std::sort(sorted_.begin(), sorted_.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
}

bool AcRansac::evaluate(std::vector<bool>& inlierMask, Score& score) const {
  const int n = static_cast<int>(residuals_.size());
  const int p = sampleSize_;
  if (p > n) return false;
  if (!boundedScan_ || !loadSortKeys()) return evaluateBySort(inlierMask, score);
  radixSortKeys();

  // The scan of evaluateBySort, skipping the logarithm of every k whose NFA provably is not
  // below both the best so far and the score to beat: such a k can neither win nor, when the
  // hypothesis is accepted, be its winner. The kept k give the same winner, NFA and residual.
  const double scoreNfa = static_cast<double>(score.nfa);
  double bestNfa = std::numeric_limits<double>::infinity();
  int bestK = -1;
  double bestResidual = 0.0;
  for (int k = std::max(p, 1); k <= n; ++k) {
    const float residual = residualOfKey(keys_[static_cast<std::size_t>(k - 1)]);
    double nfa = nfaBase_[static_cast<std::size_t>(k)];
    if (k > p) {
      const double steps = static_cast<double>(k - p);
      const double term = steps * (errorExponent_ * lowerLog10Bound(residual) + log10Alpha0_);
      // Far wider than the rounding of either sum.
      const double bound = nfa + term - 1e-9 * (1.0 + std::fabs(nfa) + std::fabs(term));
      if (bound >= scoreNfa || (bestK >= 0 && bound >= bestNfa)) continue;
      nfa +=
          steps * (errorExponent_ * std::log10(static_cast<double>(residual) + kResidualEpsilon) +
                   log10Alpha0_);
    } else if (nfa >= scoreNfa) {
      continue;
    }
    if (bestK < 0 || nfa < bestNfa) {
      bestNfa = nfa;
      bestK = k;
      bestResidual = residual;
    }
  }
  if (bestK < 0) return false;
  if (!(scoreNfa > bestNfa && bestResidual < kMaxThreshold)) return false;
  score.nfa = static_cast<float>(bestNfa);
  score.threshold = static_cast<float>(bestResidual);
  inlierMask.assign(static_cast<std::size_t>(n), false);
  // Equal residuals across the boundary: std::sort decides which of them are inliers.
  const auto kth = static_cast<std::size_t>(bestK);
  if (kth < keys_.size() && (keys_[kth - 1] >> 32) == (keys_[kth] >> 32)) {
    sortPairs();
    for (std::size_t i = 0; i < kth; ++i)
      inlierMask[static_cast<std::size_t>(sorted_[i].first)] = true;
  } else {
    for (std::size_t i = 0; i < kth; ++i) inlierMask[keys_[i] & 0xffffffffu] = true;
  }
  return true;
}

bool AcRansac::evaluateBySort(std::vector<bool>& inlierMask, Score& score) const {
  const int n = static_cast<int>(residuals_.size());
  const int p = sampleSize_;
  sortPairs();
  double bestNfa = std::numeric_limits<double>::infinity();
  int bestK = -1;
  double bestResidual = 0.0;
  for (int k = std::max(p, 1); k <= n; ++k) {
    const double residual = sorted_[static_cast<std::size_t>(k - 1)].second;
    double nfa = nfaBase_[static_cast<std::size_t>(k)];
    // The sample's own points carry no residual term.
    if (k > p) {
      nfa += static_cast<double>(k - p) *
             (errorExponent_ * std::log10(residual + kResidualEpsilon) + log10Alpha0_);
    }
    if (bestK < 0 || nfa < bestNfa) {
      bestNfa = nfa;
      bestK = k;
      bestResidual = residual;
    }
  }
  if (bestK < 0) return false;
  if (!(static_cast<double>(score.nfa) > bestNfa && bestResidual < kMaxThreshold)) return false;
  score.nfa = static_cast<float>(bestNfa);
  score.threshold = static_cast<float>(bestResidual);
  inlierMask.assign(static_cast<std::size_t>(n), false);
  for (int i = 0; i < bestK; ++i) {
    inlierMask[static_cast<std::size_t>(sorted_[static_cast<std::size_t>(i)].first)] = true;
  }
  return true;
}

}  // namespace velmar
