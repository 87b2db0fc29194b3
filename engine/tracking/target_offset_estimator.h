#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <cstdint>
#include <vector>

namespace velmar {

// Scale between the camera positions of an external pose source (a device pose delivered with
// the frames) and those of a tracker's own poses. With a and b the centred external and
// tracker positions, the second moments E = sum a a^T / (n - 1) and C = sum b a^T / (n - 1)
// give the scale s = |<C, E>| / |C|^2 that minimises |s C + E|^2 (the tracker positions run
// opposite to the external ones). A window of at most `maxSamples` pairs is kept; a sample
// that does not widen the external spread is dropped again, and a fit is accepted only while
// both spreads reach thresholds that grow with every accepted fit. Owned by one tracker and
// used on its thread.
class TargetOffsetEstimator {
 public:
  // maxSamples: window size of both sample lists (the trackers use 200); below 1 throws
  // std::invalid_argument.
  explicit TargetOffsetEstimator(int32_t maxSamples);
  virtual ~TargetOffsetEstimator() = default;

  // Appends t_A to the external and R_A t_B to the tracker samples, each list dropping its
  // oldest entry beyond the window. Trackers pass A = external pose^-1, B = their target pose.
  void addSample(const TooN::SE3<float>& a, const TooN::SE3<float>& b);
  // Recomputes the moments and returns the scale; 1.0 without a change while the lists differ
  // in length or hold fewer than 2 samples. While the tracker moments vanish (all tracker
  // positions equal) the scale cannot be measured and keeps its previous value.
  double estimate();
  // Whether the current fit is good: both spreads at least their thresholds (taken from
  // minExternal and minCross on the first call after a reset) and a fit error |s C + E|^2 of
  // at most maxError, which then raises the thresholds to the current spreads. A fit error
  // above 2 resets the estimator.
  bool update(double maxError, double minExternal, double minCross);
  void reset();

  // |s C + E|^2 for the current scale and moments.
  double fitError() const;

  int32_t maxSamples() const { return maxSamples_; }
  double scale() const { return scale_; }
  const std::vector<TooN::Vector<3, float>>& externalSamples() const { return externalSamples_; }
  const std::vector<TooN::Vector<3, float>>& trackerSamples() const { return trackerSamples_; }
  const TooN::Matrix<3, 3, float>& crossMoment() const { return crossMoment_; }
  const TooN::Matrix<3, 3, float>& externalMoment() const { return externalMoment_; }
  double minExternalNorm() const { return minExternalNorm_; }  // -1.0 while unset
  double minCrossNorm() const { return minCrossNorm_; }        // -1.0 while unset

 private:
  int32_t maxSamples_;
  double scale_ = 1.0;
  std::vector<TooN::Vector<3, float>> externalSamples_;
  std::vector<TooN::Vector<3, float>> trackerSamples_;
  TooN::Matrix<3, 3, float> crossMoment_ = TooN::Zeros;     // sum b a^T / (n - 1)
  TooN::Matrix<3, 3, float> externalMoment_ = TooN::Zeros;  // sum a a^T / (n - 1)
  double minExternalNorm_ = -1.0;                           // threshold on |externalMoment|^2
  double minCrossNorm_ = -1.0;                              // threshold on |crossMoment|^2
};

}  // namespace velmar
