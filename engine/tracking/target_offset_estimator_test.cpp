/*
 * Checks the estimator through its public interface with synthetic position pairs whose true scale
 * is known. addPair() builds two poses that yield chosen samples, and feedLine() strings many of
 * them into a linear relation, running estimate() after each pair. The tests then cover short
 * input, the sliding window, scale and fit error, dropped samples, rising thresholds, the reset on
 * a poor fit and a tracker that stands still.
 */
#include "engine/tracking/target_offset_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmar {
namespace {

using Pose = TooN::SE3<float>;
using Vector3 = TooN::Vector<3, float>;

// Sums in the same order and precision as the estimator's own inner product, so squared norms can
// be compared with EXPECT_EQ.
double squaredNorm(const TooN::Matrix<3, 3, float>& m) {
  double sum = 0.0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) sum += static_cast<double>(m(r, c)) * m(r, c);
  }
  return sum;
}

// A pair of poses whose samples are exactly `external` and `tracker`: A is a rotated pose at
// `external`, B = (I, R_A^T tracker), so that R_A t_B = tracker.
void addPair(TargetOffsetEstimator& estimator, const Vector3& external, const Vector3& tracker,
             const TooN::SO3<float>& rotation) {
  const Pose a(rotation, external);
  // Rotating back here and forth again in addSample() returns the tracker position up to float
  // rounding.
  const Pose b(TooN::SO3<float>(), rotation.inverse() * tracker);
  estimator.addSample(a, b);
}

// Feeds external positions spread over a box of the given size, tracker positions
// factor * external + offset, estimating after each sample as the trackers do.
void feedLine(TargetOffsetEstimator& estimator, float factor, float spread, int count,
              uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> coordinate(-spread, spread);
  std::uniform_real_distribution<float> angle(-1.0f, 1.0f);
  // Centring on the means removes this offset, so it must not show in the expected scale.
  const Vector3 offset = TooN::makeVector(0.3f, -0.1f, 2.0f);
  for (int i = 0; i < count; ++i) {
    const Vector3 external = TooN::makeVector(coordinate(rng), coordinate(rng), coordinate(rng));
    const TooN::SO3<float> rotation(TooN::makeVector(angle(rng), angle(rng), angle(rng)));
    addPair(estimator, external, external * factor + offset, rotation);
    estimator.estimate();
  }
}

// With fewer than two pairs update() returns before it stores its thresholds, which the last line
// checks.
TEST(TargetOffsetEstimator, TooFewSamplesGiveTheNeutralScaleAndNoFit) {
  EXPECT_THROW(TargetOffsetEstimator(0), std::invalid_argument);
  TargetOffsetEstimator estimator(200);
  EXPECT_EQ(estimator.estimate(), 1.0);
  EXPECT_FALSE(estimator.update(1e-4, 1e-5, 1e-4));
  addPair(estimator, TooN::makeVector(1.0f, 2.0f, 3.0f), TooN::makeVector(-1.0f, 0.0f, 0.0f),
          TooN::SO3<float>());
  EXPECT_EQ(estimator.estimate(), 1.0);
  EXPECT_FALSE(estimator.update(1e-4, 1e-5, 1e-4));
  EXPECT_EQ(estimator.externalSamples().size(), 1u);
  EXPECT_EQ(estimator.minExternalNorm(), -1.0);  // thresholds untouched
}

// Without estimate() calls no pair is dropped for lack of spread, so only the window limit acts:
// of the positions 0 to 200, position 0 goes.
TEST(TargetOffsetEstimator, TheWindowDropsTheOldestPair) {
  TargetOffsetEstimator estimator(200);
  for (int i = 0; i < 201; ++i) {
    const float x = static_cast<float>(i);
    addPair(estimator, TooN::makeVector(x, 0.0f, 0.0f), TooN::makeVector(0.0f, -x, 0.0f),
            TooN::SO3<float>(TooN::makeVector(0.0f, 0.0f, 0.01f * x)));
  }
  ASSERT_EQ(estimator.externalSamples().size(), 200u);
  ASSERT_EQ(estimator.trackerSamples().size(), 200u);
  EXPECT_EQ(estimator.externalSamples().front()[0], 1.0f);
  // Near rather than equal, because this sample was rotated by 0.01 rad and back.
  EXPECT_NEAR(estimator.trackerSamples().front()[1], -1.0f, 1e-6f);
  EXPECT_EQ(estimator.externalSamples().back()[0], 200.0f);
}

TEST(TargetOffsetEstimator, SamplesOnALineGiveTheScaleAndTheirFitError) {
  struct Case {
    std::string what;
    float factor;  // tracker = factor * external + offset
    float expectedScale;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"opposite, half the size", -0.5f, 2.0f, true},
      {"opposite, same size", -1.0f, 1.0f, true},
      {"opposite, four times the size", -4.0f, 0.25f, true},
      // Same direction: scale 1/k again, but |sC + E|^2 = 4 |E|^2.
      {"same direction", 0.5f, 2.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TargetOffsetEstimator estimator(200);
    feedLine(estimator, c.factor, 0.3f, 40, 7);
    // This extra call sees an unchanged window: it drops the newest pair but restores the moments,
    // so the scale stays that of the last fed sample.
    EXPECT_NEAR(estimator.estimate(), c.expectedScale, 1e-4 * c.expectedScale);
    const double e = squaredNorm(estimator.externalMoment());
    // At factor 0.5 the scale is 2 and the error (4 * 0.25 + 2 * 2 * 0.5 + 1) |E|^2. With
    // positions within 0.3 that stays below the 2 that would reset the estimator.
    const double expectedError = c.accepted ? 0.0 : 4.0 * e;
    EXPECT_NEAR(estimator.fitError(), expectedError, 1e-4 * e);
    EXPECT_EQ(estimator.update(1e-4, 1e-5, 1e-4), c.accepted);
    if (c.accepted) {
      // The thresholds rise to the accepted spreads.
      EXPECT_EQ(estimator.minExternalNorm(), e);
      EXPECT_EQ(estimator.minCrossNorm(), squaredNorm(estimator.crossMoment()));
    }
  }
}

TEST(TargetOffsetEstimator, SamplesThatDoNotWidenTheSpreadAreDropped) {
  TargetOffsetEstimator estimator(200);
  feedLine(estimator, -2.0f, 0.05f, 20, 3);
  const std::size_t kept = estimator.externalSamples().size();
  const TooN::Matrix<3, 3, float> external = estimator.externalMoment();
  const TooN::Matrix<3, 3, float> cross = estimator.crossMoment();

  Vector3 externalMean = TooN::Zeros, trackerMean = TooN::Zeros;
  for (std::size_t i = 0; i < kept; ++i) {
    externalMean += estimator.externalSamples()[i];
    trackerMean += estimator.trackerSamples()[i];
  }
  externalMean /= static_cast<float>(kept);
  trackerMean /= static_cast<float>(kept);
  // A pair at both means adds nothing to the sums but raises n, so the divisor grows, the external
  // spread shrinks and estimate() must drop the pair.
  addPair(estimator, externalMean, trackerMean, TooN::SO3<float>());
  estimator.estimate();

  EXPECT_EQ(estimator.externalSamples().size(), kept);
  EXPECT_EQ(estimator.trackerSamples().size(), kept);
  // Exact equality holds because the earlier moments are copied back, not recomputed.
  EXPECT_EQ(squaredNorm(estimator.externalMoment() - external), 0.0);
  EXPECT_EQ(squaredNorm(estimator.crossMoment() - cross), 0.0);
}

TEST(TargetOffsetEstimator, AFitWithLessCrossSpreadThanTheAcceptedOneIsRefused) {
  TargetOffsetEstimator estimator(200);
  feedLine(estimator, -1.0f, 0.3f, 30, 11);
  ASSERT_TRUE(estimator.update(1e-4, 1e-5, 1e-4));
  const double acceptedCross = estimator.minCrossNorm();

  // A far external sample whose tracker position sits at the tracker mean widens the external
  // spread (so it is kept) but shrinks the cross moment.
  Vector3 trackerMean = TooN::Zeros;
  for (const Vector3& sample : estimator.trackerSamples()) trackerMean += sample;
  trackerMean /= static_cast<float>(estimator.trackerSamples().size());
  addPair(estimator, TooN::makeVector(1.0f, 1.0f, 1.0f), trackerMean, TooN::SO3<float>());
  estimator.estimate();
  // The new tracker deviation is about 0, so the sum behind C hardly changes while its divisor
  // grows by one.
  ASSERT_LT(squaredNorm(estimator.crossMoment()), acceptedCross);
  // The wide error limit of 10 leaves the cross threshold as the reason for the refusal.
  EXPECT_FALSE(estimator.update(10.0, 1e-5, 1e-4));
  EXPECT_EQ(estimator.minCrossNorm(), acceptedCross);
}

TEST(TargetOffsetEstimator, AFitErrorAboveTwoResetsEverything) {
  TargetOffsetEstimator estimator(200);
  feedLine(estimator, 1.0f, 2.0f, 30, 5);  // same direction, wide: error 4 |E|^2 > 2
  ASSERT_GT(estimator.fitError(), 2.0);
  // Coordinates uniform in [-2, 2] have a variance near 4 / 3, so |E|^2 is of the order of 3 * (4
  // / 3)^2 = 5.3 and the error of 4 * 5.3 = 21.
  EXPECT_FALSE(estimator.update(1e-4, 1e-5, 1e-4));
  EXPECT_TRUE(estimator.externalSamples().empty());
  EXPECT_TRUE(estimator.trackerSamples().empty());
  EXPECT_EQ(estimator.scale(), 1.0);
  EXPECT_EQ(squaredNorm(estimator.externalMoment()), 0.0);
  EXPECT_EQ(squaredNorm(estimator.crossMoment()), 0.0);
  EXPECT_EQ(estimator.minExternalNorm(), -1.0);
  EXPECT_EQ(estimator.minCrossNorm(), -1.0);
}

TEST(TargetOffsetEstimator, ATrackerThatDoesNotMoveLeavesTheScaleFinite) {
  TargetOffsetEstimator estimator(200);
  // Every tracker position the same (identity rotations keep them exactly equal).
  for (int i = 0; i < 10; ++i) {
    const float x = 0.1f * static_cast<float>(i);
    addPair(estimator, TooN::makeVector(x, -x, 0.5f * x), TooN::makeVector(0.0f, 0.0f, 1.0f),
            TooN::SO3<float>());
    estimator.estimate();
  }
  // The centred tracker positions are all 0, so estimate() skips its division and the scale keeps
  // its initial 1.0. The zero cross spread then stays below the 1e-4 threshold in update().
  EXPECT_EQ(squaredNorm(estimator.crossMoment()), 0.0);
  EXPECT_EQ(estimator.estimate(), 1.0);
  EXPECT_FALSE(estimator.update(1e-4, 1e-5, 1e-4));
}

}  // namespace
}  // namespace velmar
