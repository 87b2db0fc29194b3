/*
 * Estimates the ratio between external and tracker motion by least squares over a sliding window
 * of position pairs. addSample() stores one pair, estimate() turns the whole window into two
 * centred second moments and a scale, and update() judges that scale by its residual and by how
 * widely the samples spread. The two lists run in step, entry i of one belonging to entry i of the
 * other. The calls go in that order, since update() reads the moments that estimate() left behind.
 */
#include "engine/tracking/target_offset_estimator.h"

#include <cmath>
#include <stdexcept>

namespace velmar {

namespace {

using Matrix3 = TooN::Matrix<3, 3, float>;
using Vector3 = TooN::Vector<3, float>;

// Element-wise inner product, in double.
double innerProduct(const Matrix3& a, const Matrix3& b) {
  double sum = 0.0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) sum += static_cast<double>(a(r, c)) * b(r, c);
  }
  return sum;
}

// Needs at least one sample, as the sum is divided by the count; estimate() calls it with two or
// more.
Vector3 mean(const std::vector<Vector3>& samples) {
  Vector3 sum = TooN::Zeros;
  for (const Vector3& sample : samples) sum += sample;
  return sum / static_cast<float>(samples.size());
}

void appendBounded(std::vector<Vector3>& samples, const Vector3& sample, int32_t maxSamples) {
  samples.push_back(sample);
  if (samples.size() > static_cast<std::size_t>(maxSamples)) samples.erase(samples.begin());
}

}  // namespace

TargetOffsetEstimator::TargetOffsetEstimator(int32_t maxSamples) : maxSamples_(maxSamples) {
  if (maxSamples < 1) throw std::invalid_argument("maxSamples must be at least 1");
  // One more than the window: the list grows by one before its oldest entry goes.
  externalSamples_.reserve(static_cast<std::size_t>(maxSamples) + 1);
  trackerSamples_.reserve(static_cast<std::size_t>(maxSamples) + 1);
}

void TargetOffsetEstimator::addSample(const TooN::SE3<float>& a, const TooN::SE3<float>& b) {
  appendBounded(externalSamples_, a.get_translation(), maxSamples_);
  // Only the rotation of a is applied here; its translation is already the external sample of this
  // pair.
  appendBounded(trackerSamples_, a.get_rotation() * b.get_translation(), maxSamples_);
}

// Run it once per added pair: a repeat on the window the moments came from recomputes them equal,
// which counts as no widening and removes the newest pair.
double TargetOffsetEstimator::estimate() {
  const std::size_t n = externalSamples_.size();
  if (n != trackerSamples_.size() || n < 2) return 1.0;

  const Matrix3 keptCross = crossMoment_;
  const Matrix3 keptExternal = externalMoment_;
  const Vector3 externalMean = mean(externalSamples_);
  const Vector3 trackerMean = mean(trackerSamples_);
  Matrix3 cross = TooN::Zeros;
  Matrix3 external = TooN::Zeros;
  for (std::size_t i = 0; i < n; ++i) {
    const Vector3 a = externalSamples_[i] - externalMean;
    const Vector3 b = trackerSamples_[i] - trackerMean;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        cross(r, c) += b[r] * a[c];
        external(r, c) += a[r] * a[c];
      }
    }
  }
  const float normaliser = 1.0f / static_cast<float>(n - 1);
  crossMoment_ = cross * normaliser;
  externalMoment_ = external * normaliser;

  // A sample that does not widen the external spread adds nothing to the fit.
  if (innerProduct(externalMoment_, externalMoment_) <= innerProduct(keptExternal, keptExternal)) {
    // The newest pair sits at the back of both lists. Two equal first positions give 0 <= 0, so
    // one pair stays.
    crossMoment_ = keptCross;
    externalMoment_ = keptExternal;
    externalSamples_.pop_back();
    trackerSamples_.pop_back();
  }

  const double crossSquared = innerProduct(crossMoment_, crossMoment_);
  if (crossSquared > 0.0) {
    // With b = -0.5 a, C is -0.5 E and the scale is 0.5 |E|^2 / (0.25 |E|^2) = 2.
    scale_ = std::abs(innerProduct(crossMoment_, externalMoment_)) / crossSquared;
  }
  return scale_;
}

bool TargetOffsetEstimator::update(double maxError, double minExternal, double minCross) {
  const std::size_t n = externalSamples_.size();
  if (n != trackerSamples_.size() || n < 2) return false;
  // Once set, the thresholds ignore later minExternal and minCross arguments until reset().
  if (minExternalNorm_ == -1.0) {
    minExternalNorm_ = minExternal;
    minCrossNorm_ = minCross;
  }
  const double externalSquared = innerProduct(externalMoment_, externalMoment_);
  const double crossSquared = innerProduct(crossMoment_, crossMoment_);
  if (crossSquared < minCrossNorm_ || externalSquared < minExternalNorm_) return false;

  const double error = fitError();
  if (error > 2.0) reset();
  if (error <= maxError) {
    minExternalNorm_ = externalSquared;
    minCrossNorm_ = crossSquared;
    return true;
  }
  return false;
}

void TargetOffsetEstimator::reset() {
  scale_ = 1.0;
  externalSamples_.clear();
  trackerSamples_.clear();
  crossMoment_ = TooN::Zeros;
  externalMoment_ = TooN::Zeros;
  minExternalNorm_ = -1.0;
  minCrossNorm_ = -1.0;
}

double TargetOffsetEstimator::fitError() const {
  const double externalSquared = innerProduct(externalMoment_, externalMoment_);
  const double crossSquared = innerProduct(crossMoment_, crossMoment_);
  const double twiceInner = 2.0 * innerProduct(crossMoment_, externalMoment_);
  // The expanded square of s C + E: for C = -0.5 E and s = 2 it is (1 - 2 + 1) |E|^2 = 0.
  return scale_ * scale_ * crossSquared + scale_ * twiceInner + externalSquared;
}

}  // namespace velmar
