#include "engine/reconstruction/plane_fitting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/reconstruction/plane_scene_test_support.h"

namespace velmar {
namespace {

constexpr double kQB = 0.5;
constexpr double kQE = 0.8;

// `columns` x `rows` points with spacing `step` in the plane z = 0 starting at the origin.
std::vector<Eigen::Vector3f> gridPoints(int columns, int rows, float step) {
  std::vector<Eigen::Vector3f> points;
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < columns; ++i) points.emplace_back(i * step, j * step, 0.0f);
  }
  return points;
}

// A context over `positions` and one candidate (position 0) with the normal (0, 0, 1) whose
// inliers are all points.
PlaneCandidate& planeOver(PlaneDetectionContext& context,
                          const std::vector<Eigen::Vector3f>& positions) {
  plane_scene::fillContext(context, positions, 0.05f);
  context.cameraValid = false;
  context.gravityValid = false;
  PlaneCandidate candidate;
  candidate.normal = Eigen::Vector3f::UnitZ();
  candidate.center = medianPoint(positions);
  candidate.inlierDistance = 0.01;
  candidate.index = 0;
  candidate.quality = 1.0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    candidate.inliers.push_back(static_cast<int32_t>(i));
  }
  context.candidates.push_back(candidate);
  return context.candidates.back();
}

double qualityOf(PlaneCandidate candidate, const PlaneDetectionContext& context, double sizeScale) {
  candidate.invalidateQualityInputs();
  return planeQuality(candidate, context, kQB, kQE, sizeScale);
}

TEST(PlaneQualityTest, SizeTermAndDegenerateCandidates) {
  struct Case {
    int columns;
    int rows;
    double sizeTerm;  // per unit of planeConfidencePointsSizeScale
  };
  // The size scale multiplies the size term only, so two scales isolate it.
  for (const Case& c : {Case{10, 10, 0.25}, Case{20, 10, 0.30}, Case{5, 10, 0.125}}) {
    PlaneDetectionContext context;
    PlaneCandidate& candidate = planeOver(context, gridPoints(c.columns, c.rows, 0.1f));
    EXPECT_NEAR(qualityOf(candidate, context, 2.0) - qualityOf(candidate, context, 1.0), c.sizeTerm,
                1e-12)
        << c.columns * c.rows << " inliers";
    EXPECT_GT(qualityOf(candidate, context, 1.0), 0.0);
  }
  {
    // Two inliers: 0 whatever the other inputs say.
    PlaneDetectionContext context;
    PlaneCandidate& candidate = planeOver(context, gridPoints(10, 10, 0.1f));
    candidate.inliers.resize(2);
    candidate.elongation = 1.0;
    candidate.radius = 1.0;
    candidate.width = 1.0;
    candidate.meanKeyFrameCount = 5.0;
    candidate.meanParallax = 10.0;
    candidate.reported = 1;
    EXPECT_EQ(planeQuality(candidate, context, kQB, kQE, 1.0), 0.0);
  }
  {
    // Collinear inliers: zero width, NaN elongation, quality 0, also through the evaluation.
    PlaneDetectionContext context;
    PlaneCandidate& candidate = planeOver(context, gridPoints(30, 1, 0.1f));
    EXPECT_EQ(planeQuality(candidate, context, kQB, kQE, 1.0), 0.0);
    EXPECT_TRUE(std::isnan(candidate.elongation));
    EXPECT_EQ(candidate.width, 0.0);
    candidate.quality = 1.0;
    EXPECT_EQ(evaluateCandidate(candidate, context, 3.0, 4.0, kQB, kQE, 1.0, 0.0, true), 0.0);
    EXPECT_EQ(candidate.quality, 0.0);
  }
  {
    // A zero inlier distance (infinite width ratio) gives 0, not a NaN or infinite quality.
    PlaneDetectionContext context;
    PlaneCandidate& candidate = planeOver(context, gridPoints(10, 10, 0.1f));
    candidate.inlierDistance = 0.0;
    EXPECT_EQ(qualityOf(candidate, context, 1.0), 0.0);
  }
}

TEST(PlaneQualityTest, GravityBonusAndViewPenaltyAppearOnlyWhenTheirInputsExist) {
  PlaneDetectionContext context;
  PlaneCandidate& candidate = planeOver(context, gridPoints(10, 10, 0.1f));
  const double plain = qualityOf(candidate, context, 1.0);

  struct GravityCase {
    Eigen::Vector3f normal;
    double bonus;
  };
  // |n . g| = 1 gives 0.14, 0 gives 0.12, 0.5 gives nothing.
  for (const GravityCase& c : {GravityCase{{0, 0, 1}, 0.14}, GravityCase{{1, 0, 0}, 0.12},
                               GravityCase{Eigen::Vector3f(std::sqrt(0.75f), 0, 0.5f), 0.0}}) {
    PlaneCandidate turned = candidate;
    turned.normal = c.normal;
    // The spread kept from the flat points (a turned normal would measure no width).
    turned.radius = 0.6;
    turned.width = 0.5;
    turned.elongation = 1.2;
    context.gravityValid = false;
    const double without = planeQuality(turned, context, kQB, kQE, 1.0);
    context.gravityValid = true;
    context.gravity = Eigen::Vector3f(0, 0, -1);
    EXPECT_NEAR(planeQuality(turned, context, kQB, kQE, 1.0) - without, c.bonus, 1e-6)
        << c.normal.transpose();
  }
  context.gravityValid = false;

  // The camera in the plane (angle 90 degrees) costs 0.3; seen head-on nothing; a plane with
  // an id never pays; without a camera position nothing.
  context.cameraValid = true;
  context.cameraPosition = candidate.center + Eigen::Vector3f(3, 0, 0);
  EXPECT_NEAR(qualityOf(candidate, context, 1.0) - plain, -0.3, 1e-6);
  PlaneCandidate withId = candidate;
  withId.id = 4;
  EXPECT_NEAR(qualityOf(withId, context, 1.0), plain, 1e-12);
  context.cameraPosition = candidate.center + Eigen::Vector3f(0, 0, 3);
  EXPECT_NEAR(qualityOf(candidate, context, 1.0), plain, 1e-12);
  // The camera at the centre gives no direction: counted as seen edge-on, never NaN.
  context.cameraPosition = candidate.center;
  EXPECT_NEAR(qualityOf(candidate, context, 1.0) - plain, -0.3, 1e-6);
  context.cameraValid = false;
  EXPECT_NEAR(qualityOf(candidate, context, 1.0), plain, 1e-12);

  PlaneCandidate reported = candidate;
  reported.reported = 1;
  EXPECT_NEAR(qualityOf(reported, context, 1.0) - plain, 0.1, 1e-12);
}

TEST(InlierRatioScoreTest, MapsTheRatioScoreOntoTheQualityRamp) {
  struct Case {
    int64_t inliers;
    int64_t outliers;
    double widthRatio;
    double expected;
  };
  const Case cases[] = {
      // r = 0.8, c = 10: h = 0.75.
      {80, 20, 10.0, kQB + (0.65 / 0.9) * (kQE - kQB)},
      // r = 0.5 (g = 0): h = -0.25 x 1 below the ramp, slope 0.001.
      {50, 50, 10.0, kQB + 0.001 * (-0.25 - 0.1)},
      // r = 1 (g = 1.1), c = 20 (2 before the product): h = 1.7 above the ramp.
      {100, 0, 20.0, kQE + 0.001 * (1.7 - 1.0)},
      // r = 0.65 (g = 0.5), c = 1 (-0.1): h = -0.025.
      {65, 35, 1.0, kQB + 0.001 * (-0.025 - 0.1)},
      // r = 0.2 (g = -0.15), c = 6 (0.5): h = -0.2.
      {20, 80, 6.0, kQB + 0.001 * (-0.2 - 0.1)},
      // No point at all: no score.
      {0, 0, 10.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(inlierRatioScore(c.inliers, c.outliers, c.widthRatio, kQB, kQE), c.expected, 1e-12)
        << c.inliers << " / " << c.outliers << " at " << c.widthRatio;
  }
}

// Half of a 20 x 20 grid over [0, 2]^2 lies in the plane z = 0, the other half at height
// `offset` x d (d = 0.2): the re-scoring picks the first trial distance that takes the raised
// half in, so the winner shows which trial distances exist.
TEST(RescorePlaneTest, TrialDistancesWithoutFixedVerticalDistance) {
  const double d = 0.2;
  struct Case {
    double offset;
    double winner;  // relative to d
    bool changed;
  };
  const Case cases[] = {
      {0.70, 0.75, true},
      {0.80, 0.75 + 0.35 / 3, true},
      {0.90, 0.75 + 0.7 / 3, false},
      {1.00, 1.1, true},
      {1.15, 0.75 + 1.4 / 3, true},
      // Beyond every trial: still the last trial, 4/3 d is never tried.
      {1.25, 0.75 + 1.4 / 3, true},
  };
  for (const Case& c : cases) {
    std::vector<Eigen::Vector3f> positions = gridPoints(20, 20, 0.1f);
    for (std::size_t i = 0; i < positions.size(); i += 2) {
      positions[i].z() = static_cast<float>(c.offset * d);
    }
    PlaneDetectionContext context;
    planeOver(context, positions);
    // A second candidate owns a few of the points: ownership is rebuilt for all candidates.
    PlaneCandidate other;
    other.quality = 1.0;
    other.index = 1;
    other.inliers = {0, 1, 2};
    context.candidates.push_back(other);
    PlaneCandidate& candidate = context.candidates[0];
    candidate.center = Eigen::Vector3f(1, 1, 0);
    candidate.inlierDistance = d;
    // The lists in three parts, as the candidate would hold them.
    candidate.outliers.assign(candidate.inliers.begin() + 300, candidate.inliers.end());
    candidate.extendedOutliers.assign(candidate.inliers.begin() + 200,
                                      candidate.inliers.begin() + 300);
    candidate.inliers.resize(200);
    for (recon::Point3dProps& p : context.points) p.owner = 0;

    ASSERT_TRUE(rescorePlane(candidate, context, 4.0, 3.0, kQB, kQE, 0.0)) << c.offset;
    EXPECT_NEAR(candidate.inlierDistance, c.winner * d, 1e-9) << c.offset;
    EXPECT_EQ(candidate.distanceChanged != 0, c.changed) << c.offset;
    EXPECT_NEAR(candidate.inlierDistanceChange, std::fabs(c.winner - 1.0) * d, 1e-6);
    const std::size_t raisedIn = c.offset * d <= candidate.inlierDistance ? 200 : 0;
    EXPECT_EQ(candidate.inliers.size(), 200 + raisedIn) << c.offset;
    // Band factor 3: the raised half is an outlier when not an inlier.
    EXPECT_EQ(candidate.outliers.size(), 200 - raisedIn);
    EXPECT_TRUE(candidate.extendedOutliers.empty());
    for (std::size_t i = 0; i < context.points.size(); ++i) {
      const bool inlier = std::find(candidate.inliers.begin(), candidate.inliers.end(),
                                    static_cast<int32_t>(i)) != candidate.inliers.end();
      const int32_t expected = inlier ? 0 : (i < 3 ? 1 : -1);
      EXPECT_EQ(context.points[i].owner, expected) << "point " << i;
    }
  }
}

TEST(RescorePlaneTest, TrialDistancesWithFixedVerticalDistance) {
  const double vertical = 0.1;
  struct Case {
    double inlierDistance;
    bool existing;
    double raised;  // height of the raised half
    double winner;
  };
  const Case cases[] = {
      // From 0.05 toward 0.1 in steps of 0.01 (the raised half stays within 1.5 x 0.05 of the
      // plane, so no trial that leaves it out scores well) ...
      {0.05, false, 0.065, 0.07},
      {0.05, false, 0.055, 0.06},
      // ... toward 0.2 for an existing plane, in steps of 0.03.
      {0.05, true, 0.065, 0.08},
      // Not below the end: only the distance itself.
      {0.2, false, 0.25, 0.2},
      {0.2, false, 0.35, 0.2},
  };
  for (const Case& c : cases) {
    std::vector<Eigen::Vector3f> positions = gridPoints(20, 20, 0.1f);
    for (std::size_t i = 0; i < positions.size(); i += 2) {
      positions[i].z() = static_cast<float>(c.raised);
    }
    PlaneDetectionContext context;
    PlaneCandidate& candidate = planeOver(context, positions);
    candidate.center = Eigen::Vector3f(1, 1, 0);
    candidate.inlierDistance = c.inlierDistance;
    candidate.existing = c.existing ? 1 : 0;
    ASSERT_TRUE(rescorePlane(candidate, context, 4.0, 3.0, kQB, kQE, vertical));
    EXPECT_NEAR(candidate.inlierDistance, c.winner, 1e-9) << c.raised;
    if (c.winner < c.raised) {
      // Band factor 1.5 (not the outlier scale 3): 0.25 is within 1.5 x 0.2.
      EXPECT_EQ(candidate.outliers.size(), c.raised <= 1.5 * c.winner ? 200u : 0u);
      EXPECT_EQ(candidate.extendedOutliers.size(), c.raised <= 1.5 * c.winner ? 0u : 200u);
    }
  }
}

TEST(RescorePlaneTest, KeepsEverythingWithoutAWinnerOrAQuality) {
  PlaneDetectionContext context;
  PlaneCandidate& candidate = planeOver(context, gridPoints(10, 10, 0.1f));
  candidate.inlierDistance = 0.0;  // every trial distance is 0: no trial can score
  for (recon::Point3dProps& p : context.points) p.owner = 0;
  const PlaneCandidate before = candidate;
  EXPECT_FALSE(rescorePlane(candidate, context, 4.0, 3.0, kQB, kQE, 0.0));
  EXPECT_EQ(candidate.inliers, before.inliers);
  EXPECT_EQ(candidate.inlierDistance, 0.0);
  for (const recon::Point3dProps& p : context.points) EXPECT_EQ(p.owner, 0);

  candidate.inlierDistance = 0.05;
  candidate.quality = 0.0;
  EXPECT_FALSE(rescorePlane(candidate, context, 4.0, 3.0, kQB, kQE, 0.0));
  EXPECT_EQ(candidate.inlierDistance, 0.05);
}

// Points of the plane through the origin whose normal is turned from (0, 0, 1) by `degrees`
// about the x axis.
std::vector<Eigen::Vector3f> tiltedPlane(double degrees) {
  const double a = degrees * M_PI / 180.0;
  const Eigen::Vector3f v(0.0f, static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  std::vector<Eigen::Vector3f> points;
  for (int j = -5; j <= 5; ++j) {
    for (int i = -5; i <= 5; ++i)
      points.push_back(0.1f * i * Eigen::Vector3f::UnitX() + 0.1f * j * v);
  }
  return points;
}

TEST(RefinePlaneTest, AppliesTurnsUpTo20DegreesAndRefusesMore) {
  for (double degrees : {15.0, 25.0}) {
    PlaneDetectionContext context;
    PlaneCandidate& candidate = planeOver(context, tiltedPlane(degrees));
    context.gravityValid = true;
    context.gravity = Eigen::Vector3f(0, 0, -1);
    candidate.center = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
    candidate.hullCenter = Eigen::Vector3f::Zero();
    computeFrame(candidate, context);
    candidate.type = kPlaneTypeNone;
    candidate.comparedFirstPass = {3, 4};
    candidate.comparedSecondPass = {5};
    const PlaneCandidate before = candidate;
    const bool applied = refinePlane(candidate, context, 0.0);
    if (degrees > 20.0) {
      EXPECT_FALSE(applied);
      EXPECT_EQ(candidate.normal, before.normal);
      EXPECT_EQ(candidate.center, before.center);
      EXPECT_EQ(candidate.axisX, before.axisX);
      EXPECT_EQ(candidate.comparedFirstPass, before.comparedFirstPass);
      EXPECT_EQ(candidate.refined, 0);
      continue;
    }
    ASSERT_TRUE(applied);
    const double a = degrees * M_PI / 180.0;
    const Eigen::Vector3f truth(0.0f, static_cast<float>(-std::sin(a)),
                                static_cast<float>(std::cos(a)));
    EXPECT_NEAR(candidate.normalChangeDegrees, degrees, 0.01);
    EXPECT_NEAR(candidate.normal.dot(truth), 1.0f, 1e-6f);
    // The old centre projected onto the fitted plane (which passes through the origin).
    const Eigen::Vector3f expectedCenter = before.center - truth * before.center.dot(truth);
    EXPECT_LT((candidate.center - expectedCenter).norm(), 1e-4f);
    // Axes turned with the normal: a right-handed unit frame around it.
    EXPECT_NEAR(candidate.axisZ.dot(candidate.normal), 1.0f, 1e-6f);
    EXPECT_NEAR(candidate.axisX.norm(), 1.0f, 1e-6f);
    EXPECT_NEAR(candidate.axisX.dot(candidate.axisZ), 0.0f, 1e-6f);
    EXPECT_LT((candidate.axisX.cross(candidate.axisY) - candidate.axisZ).norm(), 1e-5f);
    EXPECT_EQ(candidate.type, kPlaneTypeHorizontalUp);
    EXPECT_EQ(candidate.refined, 1);
    EXPECT_TRUE(candidate.comparedFirstPass.empty());
    EXPECT_TRUE(candidate.comparedSecondPass.empty());
  }
}

TEST(RefinePlaneTest, FailsWithoutInliersOrQuality) {
  PlaneDetectionContext context;
  PlaneCandidate& candidate = planeOver(context, tiltedPlane(10.0));
  computeFrame(candidate, context);
  PlaneCandidate empty = candidate;
  empty.inliers.clear();
  EXPECT_FALSE(refinePlane(empty, context, 0.0));
  PlaneCandidate released = candidate;
  released.quality = 0.0;
  EXPECT_FALSE(refinePlane(released, context, 0.0));
  EXPECT_EQ(released.normal, candidate.normal);
  // With a robust loss at the fixed vertical distance the fit still finds the plane, and
  // refineAndRescore goes on to the re-scoring.
  EXPECT_TRUE(refineAndRescore(candidate, context, 4.0, 3.0, kQB, kQE, 0.05));
  EXPECT_NEAR(candidate.normalChangeDegrees, 10.0, 0.01);
}

TEST(ComputeFrameTest, FacesTheCameraAndFallsBackWhenSeenHeadOn) {
  struct Case {
    bool camera;
    Eigen::Vector3f cameraPosition;
    Eigen::Vector3f normal;
    Eigen::Vector3f facing;  // expected normal
    Eigen::Vector3f axisX;   // expected, when given (non-zero)
  };
  const float s = std::sqrt(0.5f);
  const Case cases[] = {
      // Head-on along x: (0, 0, 1) x normal.
      {true, {5, 0, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 1, 0}},
      // Head-on along z (no camera looks down -z): (0, 1, 0) x normal.
      {false, {0, 0, 0}, {0, 0, 1}, {0, 0, 1}, {1, 0, 0}},
      {true, {0, 0, -5}, {0, 0, 1}, {0, 0, -1}, {-1, 0, 0}},
      // Oblique view: v x normal.
      {true, {-3, 0, 3}, {0, 0, -1}, {0, 0, 1}, {0, -1, 0}},
      {true, {1, 2, 3}, {s, s, 0}, {s, s, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    PlaneCandidate candidate;
    candidate.normal = c.normal;
    PlaneDetectionContext context;
    context.cameraValid = c.camera;
    context.cameraPosition = c.cameraPosition;
    const float length = computeFrame(candidate, context);
    EXPECT_TRUE(candidate.normal.isApprox(c.facing, 1e-6f)) << candidate.normal.transpose();
    if (!c.axisX.isZero()) {
      EXPECT_TRUE(candidate.axisX.isApprox(c.axisX, 1e-6f)) << candidate.axisX.transpose();
    }
    EXPECT_TRUE(candidate.axisZ.isApprox(candidate.normal, 1e-6f));
    for (const Eigen::Vector3f* axis : {&candidate.axisX, &candidate.axisY, &candidate.axisZ}) {
      EXPECT_NEAR(axis->norm(), 1.0f, 1e-6f);
    }
    EXPECT_LT((candidate.axisX.cross(candidate.axisY) - candidate.axisZ).norm(), 1e-6f);
    EXPECT_NEAR(length, 1.0f, 1e-6f);
  }
}

// Gift wrapping, counter-clockwise from the lowest of the leftmost points: the plain reference.
std::vector<int32_t> referenceHull(const std::vector<Eigen::Vector2f>& points) {
  int32_t start = 0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    const Eigen::Vector2f& p = points[i];
    const Eigen::Vector2f& q = points[start];
    if (p.x() < q.x() || (p.x() == q.x() && p.y() < q.y())) start = static_cast<int32_t>(i);
  }
  std::vector<int32_t> hull;
  int32_t current = start;
  do {
    hull.push_back(current);
    int32_t next = current == 0 ? 1 : 0;
    for (std::size_t r = 0; r < points.size(); ++r) {
      const Eigen::Vector2d a = (points[next] - points[current]).cast<double>();
      const Eigen::Vector2d b = (points[r] - points[current]).cast<double>();
      if (a.x() * b.y() - a.y() * b.x() < 0.0) next = static_cast<int32_t>(r);
    }
    current = next;
  } while (current != start && hull.size() <= points.size());
  return hull;
}

TEST(ConvexHullTest, MatchesAReferenceOnRandomPoints) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  for (int trial = 0; trial < 10; ++trial) {
    // Square, Gaussian and ring-shaped clouds (the ring puts most points on the hull).
    std::vector<Eigen::Vector2f> points(1000);
    for (Eigen::Vector2f& p : points) {
      if (trial % 3 == 0) {
        p = Eigen::Vector2f(unit(random), unit(random));
      } else if (trial % 3 == 1) {
        p = Eigen::Vector2f(gauss(random), gauss(random));
      } else {
        const float angle = 3.14159265f * unit(random);
        const float radius = 1.0f + 1e-3f * unit(random);
        p = radius * Eigen::Vector2f(std::cos(angle), std::sin(angle));
      }
    }
    EXPECT_EQ(convexHull(points), referenceHull(points)) << "trial " << trial;
  }
}

TEST(ConvexHullTest, SkipsNaNDropsCollinearAndNeedsThreePoints) {
  const float nan = std::nanf("");
  struct Case {
    std::vector<Eigen::Vector2f> points;
    std::vector<int32_t> hull;
  };
  const Case cases[] = {
      // Square with a midpoint on each of two edges and one inside: corners only, chain order.
      {{{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 1}, {1, 1}}, {0, 2, 3, 4}},
      // A NaN point is skipped even where it would have been a vertex.
      {{{0, 0}, {nan, 5}, {1, 0}, {0, 1}}, {0, 2, 3}},
      {{{0, 0}, {1, 0}}, {}},
      {{{0, 0}, {1, 0}, {nan, nan}}, {}},
      // All on one line: nothing encloses.
      {{{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {}},
      // Repeated points.
      {{{0, 0}, {0, 0}, {1, 0}, {1, 0}, {0, 1}}, {0, 3, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(convexHull(c.points), c.hull);
}

TEST(RebuildHullTest, HullFromInliersAndOutliersCutToIt) {
  std::vector<Eigen::Vector3f> positions = gridPoints(5, 5, 0.25f);  // [0, 1]^2
  positions.emplace_back(0.5f, 0.5f, 0.05f);                         // above the hull: kept
  positions.emplace_back(3.0f, 0.5f, 0.05f);                         // beside it: dropped
  positions.emplace_back(0.5f, 0.5f, 0.08f);
  positions.emplace_back(0.5f, -2.0f, 0.08f);
  PlaneDetectionContext context;
  PlaneCandidate& candidate = planeOver(context, positions);
  candidate.inliers.resize(25);
  candidate.outliers = {25, 26};
  candidate.extendedOutliers = {27, 28};
  candidate.center = Eigen::Vector3f(0.5f, 0.5f, 0.0f);
  computeFrame(candidate, context);
  rebuildHull(candidate, context, true);
  EXPECT_EQ(candidate.planeCoordinates.size(), 25u);
  EXPECT_NEAR(extentArea(candidate), 1.0, 1e-6);
  ASSERT_EQ(candidate.hullPoints.size(), 4u);
  ASSERT_EQ(candidate.hullPointsUVs.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(std::fabs(candidate.hullPointsUVs[i].x()), 0.5f, 1e-6f);
    EXPECT_NEAR(candidate.hullPoints[i].z(), 0.0f, 1e-6f);
  }
  EXPECT_EQ(candidate.outliers, std::vector<int32_t>{25});
  EXPECT_EQ(candidate.extendedOutliers, std::vector<int32_t>{27});
}

TEST(MeasureSpreadTest, RadiusWidthAndElongation) {
  const std::vector<Eigen::Vector3f> line = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  const PlaneSpread flat = measureSpread(line, Eigen::Vector3f::UnitZ());
  EXPECT_NEAR(flat.radius, 1.0, 1e-9);
  EXPECT_EQ(flat.width, 0.0);
  EXPECT_TRUE(std::isnan(flat.elongation()));
  const std::vector<Eigen::Vector3f> rectangle = {{0, 0, 0}, {4, 0, 0}, {4, 1, 0}, {0, 1, 0}};
  const PlaneSpread wide = measureSpread(rectangle, Eigen::Vector3f::UnitZ());
  EXPECT_NEAR(wide.radius, std::sqrt(4.25), 1e-6);
  EXPECT_GT(wide.width, 0.0);
  EXPECT_NEAR(wide.elongation(), wide.radius / wide.width, 1e-12);
  EXPECT_EQ(measureSpread(std::vector<Eigen::Vector3f>(line.begin(), line.begin() + 2),
                          Eigen::Vector3f::UnitZ())
                .radius,
            0.0);
}

TEST(SupportTestTest, OwnedRatioQualityAndInlierCount) {
  struct Case {
    int owned;
    double quality;
    int32_t minInliers;
    bool passes;
  };
  const Case cases[] = {
      {75, 1.0, 8, true},      // exactly 0.75
      {74, 1.0, 8, false},     // just below
      {100, 0.97, 8, false},   // below the minimum quality
      {100, 1.0, 101, false},  // too few inliers
  };
  for (const Case& c : cases) {
    PlaneDetectionContext context;
    PlaneCandidate& candidate = planeOver(context, gridPoints(10, 10, 0.1f));
    candidate.quality = c.quality;
    for (int i = 0; i < c.owned; ++i) context.points[i].owner = 0;
    double ratio = -1.0;
    EXPECT_EQ(supportTest(candidate, context.points, 0.98, c.minInliers, 0.75, &ratio), c.passes)
        << c.owned << " owned";
    if (c.quality >= 0.98 && c.minInliers <= 100) {
      EXPECT_NEAR(ratio, c.owned / 100.0, 1e-12);
    }
  }
}

TEST(SupportTestTest, NoInliersNeverPass) {
  PlaneCandidate candidate;
  candidate.quality = 2.0;
  candidate.index = 0;
  double ratio = -1.0;
  EXPECT_FALSE(supportTest(candidate, {}, 0.98, 0, 0.75, &ratio));
  EXPECT_EQ(ratio, -1.0);
}

TEST(CandidateCopyTest, KeepsTheDestinationsComparedLists) {
  PlaneCandidate source;
  source.quality = 2.0;
  source.inliers = {1, 2, 3};
  source.comparedFirstPass = {7};
  PlaneCandidate destination;
  destination.comparedFirstPass = {1};
  destination.comparedSecondPass = {2, 3};
  destination.copyPlaneFrom(source);
  EXPECT_EQ(destination.quality, 2.0);
  EXPECT_EQ(destination.inliers, source.inliers);
  EXPECT_EQ(destination.comparedFirstPass, std::vector<int32_t>{1});
  EXPECT_EQ(destination.comparedSecondPass, (std::vector<int32_t>{2, 3}));
}

}  // namespace
}  // namespace velmar
