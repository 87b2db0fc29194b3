#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace velmar {

// Scores one model hypothesis by its residuals with the a-contrario number of false alarms
// (base-10 logarithms): the residuals are sorted, the inlier count k with the lowest NFA wins,
// and the hypothesis is accepted when that NFA beats the best so far and its residual threshold
// is below 70. The inlier threshold is thus chosen per hypothesis. The RANSAC PnP estimator
// makes one scorer per estimate and one per refinement; one thread per scorer.
class AcRansac {
 public:
  // Best NFA so far and the residual threshold that went with it (both +inf at the start).
  struct Score {
    float nfa = std::numeric_limits<float>::infinity();
    float threshold = std::numeric_limits<float>::infinity();
  };

  // n points, models computed from p points, modelCount models per sample; a random point has a
  // residual of at most e with probability alpha0 e^errorExponent.
  AcRansac(int pointCount, int sampleSize, int modelCount, int errorExponent, double log10Alpha0);

  // One residual per point, in the points' order. A list of another length prints a warning,
  // and n and the tables follow the new length.
  void setResiduals(std::vector<float> residuals);
  // The same from `count` floats, copied into storage kept between calls.
  void setResiduals(const float* residuals, int count);
  // True when the hypothesis improves on `score`; then `inlierMask` holds n flags and `score`
  // the new NFA and threshold. Otherwise both are untouched.
  bool evaluate(std::vector<bool>& inlierMask, Score& score) const;

  int pointCount() const { return pointCount_; }
  // log10 C(n, k) and log10 C(k, p); 0 outside 0 < k < n and k > p > 0.
  double logCombinationsOfPoints(int k) const;
  double logCombinationsOfSample(int k) const;

  static constexpr double kMaxThreshold = 70.0;

  // A value at most log10(residual + 2.2e-16) for a residual >= 0 or +inf, from its exponent
  // and the top 8 bits of its mantissa (within 0.0017 of it for normal residuals). It lets
  // `evaluate` skip the logarithm of a candidate k that cannot win.
  static double lowerLog10Bound(float residual);

 private:
  void buildTables();
  void updateResidualCount();
  // Sort-free part of `evaluate`: false when a residual is negative (the plain path then runs).
  bool loadSortKeys() const;
  void radixSortKeys() const;
  // (index, residual) pairs of all points sorted by residual with std::sort, not-a-number last.
  void sortPairs() const;
  bool evaluateBySort(std::vector<bool>& inlierMask, Score& score) const;

  std::vector<float> residuals_;
  int pointCount_;
  int sampleSize_;
  int modelCount_;
  std::vector<double> logCombinationsN_;       // n + 1 entries
  std::vector<double> logCombinationsSample_;  // n + 1 entries
  double log10Alpha0_;
  double log10E0_ = 0.0;
  int errorExponent_;
  // log10 e0 + log10 C(n, k) + log10 C(k, p): the NFA of candidate k without its residual term.
  std::vector<double> nfaBase_;  // n + 1 entries
  // The bounded scan applies: finite bases and alpha0, positive error exponent.
  bool boundedScan_ = false;
  // Scratch of `evaluate`, reused between calls: (index, residual) pairs for std::sort, and
  // residual bits << 32 | index keys with their radix-sort buffer.
  mutable std::vector<std::pair<int32_t, float>> sorted_;
  mutable std::vector<uint64_t> keys_;
  mutable std::vector<uint64_t> keyScratch_;
};

}  // namespace velmar
