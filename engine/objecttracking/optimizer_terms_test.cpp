/*
 * Checks the three residual terms of the pose optimiser against values worked out by hand and
 * against numeric derivatives. The helpers build a pinhole camera, a two-level edge pyramid and
 * points with known measurements. A typical test sets camera and points, calls prepare with a
 * rebuild or search to fill the active list, then evaluates into buffers sized from that list and
 * passes the results to robustWeight or computeInliers. Later prepare calls without rebuild or
 * search change only pose and settings, so hand-written matches and the order of rows survive. The
 * inertia tests feed poses with addPose instead, and check history, mean and confidence before the
 * residuals.
 */
#include "engine/objecttracking/optimizer_terms.h"

#include <gtest/gtest.h>

#include <TooN/so3.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "engine/map/map_point.h"
#include "engine/solvers/robust_loss.h"

namespace velmar {
namespace {

using Pose = TooN::SE3<float>;
using Vector3 = TooN::Vector<3, float>;

constexpr float kDegree = std::numbers::pi_v<float> / 180.0f;

// Focal lengths 500 and 520 with the centre at (320, 240). As they differ, swapping the axes would
// change the expected pixels and Jacobians.
CameraModel_<float> pinholeCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 520.0f, 320.0f, 240.0f}, 0);
  return camera;
}

// Every pixel of both levels an edge of the given direction, so each projected point inside
// the image is matched to its own pixel.
std::vector<EdgePyramidLevel> uniformEdges(float nx = 1.0f, float ny = 0.0f) {
  EdgePyramid pyramid(100.0f);
  // Level 1 is a quarter of level 0 in both directions, which gives the factor 0.25 (and its
  // inverse) in the level 1 expectations below.
  pyramid.setLevelSizes({{640, 480}, {160, 120}});
  for (EdgePyramidLevel& level : pyramid.levels) {
    for (int y = 0; y < level.magnitude.height; ++y) {
      for (int x = 0; x < level.magnitude.width; ++x) {
        level.magnitude.row(y)[x] = 1000.0f;
        level.directionX.row(y)[x] = nx;
        level.directionY.row(y)[x] = ny;
      }
    }
  }
  // Returns a copy of the levels. An EdgeTerms keeps only a pointer to the vector it is given, so
  // the caller must store the result for as long as the term uses it.
  return pyramid.levels;
}

// A feature already marked found, with (fx, fy) as its measured pixel, so a rebuild takes it into
// the active list without any tracker. The level sets the divisor 2^level of its residuals.
std::shared_ptr<SDTrackingPoint> featurePoint(const Vector3& world, float fx, float fy,
                                              int level = 0) {
  auto point = std::make_shared<SDTrackingPoint>(MapPoint());
  point->worldPos = world;
  point->pixFound = TooN::makeVector(fx, fy);
  point->sceneLevel = level;
  point->found = true;
  return point;
}

// Sets only the model side of the edge. The match (found, pixFound, foundEdgeNormal) comes from a
// prepare with search on, or is overwritten by the test afterwards.
std::shared_ptr<EdgeTrackingPoint> edgePoint(const Vector3& world, const Vector3& direction) {
  auto point = std::make_shared<EdgeTrackingPoint>();
  point->worldPos = world;
  point->worldLineDirection = direction;
  return point;
}

// With search true, prepare matches the points and refills the active list; with false it keeps
// list and matches and takes over only pose and weights. The default termWeight of 0 gives each
// point weight 1.
TermSettings edgeSettings(bool search, int level = 0, float directionWeight = 480.0f,
                          float maxOffset = 4.4478f, float termWeight = 0.0f) {
  TermSettings settings;
  settings.search = search;
  settings.searchLevel = level;
  settings.searchRange = 30.0f;
  settings.directionWeight = directionWeight;
  settings.maxOffset = maxOffset;
  settings.termWeight = termWeight;
  return settings;
}

// Flat buffers in active-point order. A feature point takes 2 residuals and 12 Jacobian floats, an
// edge point 3 and 18; both take one cost. The directions stay empty for features.
struct Evaluation {
  std::vector<float> residuals, jacobians, costs, directions;
};

// Sizes the buffers from the active list, so prepare must have filled it first; any later prepare
// that changes the list makes an earlier Evaluation stale.
Evaluation evaluateFeatures(FeaturePointTerms& term) {
  const std::size_t n = term.activePoints().size();
  Evaluation e{std::vector<float>(2 * n), std::vector<float>(12 * n), std::vector<float>(n), {}};
  term.evaluate(e.residuals, e.jacobians, e.costs);
  return e;
}

Evaluation evaluateEdges(EdgeTerms& term) {
  const std::size_t n = term.activePoints().size();
  Evaluation e{std::vector<float>(3 * n), std::vector<float>(18 * n), std::vector<float>(n),
               std::vector<float>(n)};
  term.evaluateWithDirections(e.residuals, e.jacobians, e.costs, e.directions);
  return e;
}

// ---- Feature term ----

TEST(FeaturePointTermsTest, LevelScalingBehindCameraAndInliers) {
  const Pose pose;  // identity: (0, 0, 2) projects to the principal point
  FeaturePointTerms term;
  term.setCameraAndPose(pinholeCamera(), pose);
  auto level0 = featurePoint(TooN::makeVector(0.0f, 0.0f, 2.0f), 323.0f, 244.0f, 0);
  auto level2 = featurePoint(TooN::makeVector(0.0f, 0.0f, 2.0f), 323.0f, 244.0f, 2);
  auto behind = featurePoint(TooN::makeVector(0.0f, 0.0f, -1.0f), 0.0f, 0.0f, 0);
  auto lost = featurePoint(TooN::makeVector(0.0f, 0.0f, 2.0f), 0.0f, 0.0f, 0);
  // Not found, so the rebuild leaves it out: four points given, three active. Point indices below
  // therefore run level0, level2, behind.
  lost->found = false;
  term.setPoints({level0, lost, level2, behind});
  TermSettings settings;
  settings.rebuild = true;
  term.prepare(pose, settings);
  ASSERT_EQ(term.activePoints().size(), 3u);
  Evaluation e = evaluateFeatures(term);
  // The point projects to (320, 240) and was found at (323, 244), which leaves (3, 4) and a cost
  // of 9 + 16 = 25.
  EXPECT_FLOAT_EQ(e.residuals[0], 3.0f);
  EXPECT_FLOAT_EQ(e.residuals[1], 4.0f);
  EXPECT_FLOAT_EQ(e.costs[0], 25.0f);
  // The same offset on level 2 is divided by 2^2 = 4, giving (0.75, 1) and a cost of 25 / 16.
  EXPECT_FLOAT_EQ(e.residuals[2], 0.75f);
  EXPECT_FLOAT_EQ(e.residuals[3], 1.0f);
  EXPECT_FLOAT_EQ(e.costs[1], 25.0f / 16.0f);
  // Each feature point owns 12 floats, so offset 12 is the first row of the level 2 point. Its
  // rows must shrink by the same 4 as its residuals, or the gradient would not fit the cost.
  for (int k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(e.jacobians[12 + k], e.jacobians[k] / 4.0f);
  // Behind the camera both residuals take the fixed large value, and 2e10 is the sum of their two
  // squares. The zero rows mean that the point cannot pull on the pose.
  EXPECT_EQ(e.residuals[4], 100000.0f);
  EXPECT_EQ(e.residuals[5], 100000.0f);
  EXPECT_EQ(e.costs[2], 2e10f);
  for (int k = 24; k < 36; ++k) EXPECT_EQ(e.jacobians[static_cast<std::size_t>(k)], 0.0f);

  // Plain kernel: weights 1 / k^2, cost half the sum of e / k^2. Tukey drops the far point.
  std::vector<float> weights(6);
  const float plain = term.robustWeight(kLossNone, e.residuals, 100.0f, weights);
  // The level factor counts twice here: once in the residual (25 / 16) and once more in the weight
  // 1 / k^2 with k = 4, hence the second division by 16.
  EXPECT_FLOAT_EQ(plain, 0.5f * (25.0f + 25.0f / 16.0f / 16.0f + 2e10f));
  EXPECT_EQ(weights[0], 1.0f);
  EXPECT_EQ(weights[3], 1.0f / 16.0f);
  term.robustWeight(kLossTukey, e.residuals, 100.0f, weights);
  EXPECT_EQ(weights[4], 0.0f);
  EXPECT_GT(weights[2], 0.0f);
  // Tukey's weight is (1 - e / b)^2, times 1 / k^2 here. With b = 100 the level 0 point gets
  // 0.75^2 = 0.5625 and the level 2 point (1 - 0.015625)^2 / 16, about 0.0606.
  EXPECT_FLOAT_EQ(weights[2], weights[0] / 16.0f * std::pow(1.0f - 25.0f / 16.0f / 100.0f, 2.0f) /
                                  std::pow(1.0f - 25.0f / 100.0f, 2.0f));
  std::vector<float> none;
  EXPECT_EQ(term.robustWeight(kLossTukey, none, 100.0f, none), 0.0f);

  // Inliers: bound^2 > cost, strictly.
  EXPECT_EQ(term.computeInliers(e.costs, 5.0f), 1);
  // The cost of 25 equals 5^2 exactly and so fails the strict comparison; 25 / 16 passes. With
  // 5.01 the limit rises to 25.1 and both points pass.
  EXPECT_FALSE(level0->isInlier);
  EXPECT_TRUE(level2->isInlier);
  EXPECT_FALSE(behind->isInlier);
  EXPECT_EQ(term.computeInliers(e.costs, 5.01f), 2);

  // Low levels only keeps levels 0 and 1; without rebuild the list stays.
  settings.lowLevelsOnly = true;
  // Rebuild is still on, so the list is refilled from the given points. The level 2 point goes and
  // the two level 0 points stay, the one behind the camera included.
  term.prepare(pose, settings);
  EXPECT_EQ(term.activePoints().size(), 2u);
  settings.lowLevelsOnly = false;
  // With rebuild off, lifting the level limit alone does not bring the level 2 point back.
  settings.rebuild = false;
  term.prepare(pose, settings);
  EXPECT_EQ(term.activePoints().size(), 2u);
}

// ---- Edge term ----

class EdgeTermsTest : public ::testing::Test {
 protected:
  // One edge point at depth 2 on the optical axis, matched by the search, then given its
  // measured edge: normal (1, 0) (a vertical image edge) at pixFound.
  std::shared_ptr<EdgeTrackingPoint> matched(const Vector3& direction, int level = 0,
                                             float termWeight = 0.0f,
                                             float directionWeight = 480.0f) {
    // The order matters: camera and points must be in place before the prepare call that searches,
    // since the search fills the active list from them. The normal is written after it, as the
    // search would otherwise replace it.
    term.setCameraAndPose(pinholeCamera(), pose);
    auto point = edgePoint(TooN::makeVector(0.0f, 0.0f, 2.0f), direction);
    point->imageNormal = TooN::makeVector(1.0f, 0.0f);  // kept by a zero-length projection
    term.setPoints(&levels, {point});
    term.prepare(pose, edgeSettings(true, level, directionWeight, 4.4478f, termWeight));
    EXPECT_TRUE(point->found);
    point->foundEdgeNormal = TooN::makeVector(1.0f, 0.0f);
    return point;
  }

  Pose pose;
  // The term keeps a raw pointer to this vector. Declared before the term, it is destroyed after
  // it.
  std::vector<EdgePyramidLevel> levels = uniformEdges();
  EdgeTerms term;
};

// Measured minus projected, split along the found normal and along the edge. Across the edge the
// full offset counts; along it only what exceeds half of maxOffset does.
TEST_F(EdgeTermsTest, SlidingResidualsAcrossAndAlongTheEdge) {
  struct Case {
    int level;
    float across, along;  // offset of the projection from the match
    float r0, r1;
  };
  // Half of maxOffset to either side: 2.2239 pixels on level 0. The length is in search-level
  // pixels, so on level 1 it spans 2.2239 / 0.25 = 8.8956 full-size pixels.
  const float o = 4.4478f / 2.0f;
  const float coarseO = o / 0.25f;
  // For {0, 0.5, 5} the rest along the edge is 5 - 2.2239, so r1 = -2.7761. For {1, 4, 8} the 8
  // pixels stay below 8.8956 and r1 is 0, while r0 = -4 * 0.25 = -1. For {1, 4, 12} r1 = -(12 -
  // 8.8956) * 0.25, about -0.776.
  for (const Case& c : {Case{0, 1.5f, 1.0f, -1.5f, 0.0f}, Case{0, -2.0f, -2.0f, 2.0f, 0.0f},
                        Case{0, 0.5f, 5.0f, -0.5f, -(5.0f - o)},
                        Case{0, 0.0f, -3.0f, 0.0f, 3.0f - o}, Case{1, 4.0f, 8.0f, -1.0f, 0.0f},
                        Case{1, 4.0f, 12.0f, -1.0f, -(12.0f - coarseO) * 0.25f}}) {
    auto point = matched(TooN::makeVector(0.0f, 0.01f, 0.0f), c.level);
    // Projection at (320, 240); tau = (0, 1).
    point->pixFound = TooN::makeVector(320.0f - c.across, 240.0f - c.along);
    // Search stays off; another search would overwrite the pixFound just placed by hand.
    term.prepare(pose, edgeSettings(false, c.level));
    const Evaluation e = evaluateEdges(term);
    EXPECT_NEAR(e.residuals[0], c.r0, 1e-4f) << c.level << " " << c.across << " " << c.along;
    EXPECT_NEAR(e.residuals[1], c.r1, 1e-4f) << c.level << " " << c.across << " " << c.along;
    // The projected edge runs along tau: no direction residual.
    EXPECT_NEAR(e.residuals[2], 0.0f, 1e-3f);
  }
}

// Turns the projected edge against the fixed measured one. An edge has no sense of direction, so
// 175 degrees must count like 5.
TEST_F(EdgeTermsTest, DirectionInlierTestAtSixDegrees) {
  struct Case {
    float degrees;
    float directionWeight;
    bool inlier;
  };
  // The limit at six degrees is cos(6) - 1 = -0.00548. Five degrees gives -0.00381 and passes,
  // seven gives -0.00745 and fails. The rows with weight 0 and 1 show that the test uses the
  // unweighted direction, not the third residual.
  for (const Case& c :
       {Case{0.0f, 480.0f, true}, Case{5.0f, 480.0f, true}, Case{-5.0f, 480.0f, true},
        Case{7.0f, 480.0f, false}, Case{175.0f, 480.0f, true}, Case{5.0f, 0.0f, true},
        Case{7.0f, 0.0f, false}, Case{7.0f, 1.0f, false}}) {
    // At depth 2 the projected direction is (5 sin a, 5 cos a) pixels, that is a five-pixel edge
    // at angle a from the vertical measured edge.
    const float a = c.degrees * kDegree;
    // fy / fx = 1.04: the image angle is a.
    auto point = matched(TooN::makeVector(0.02f * std::sin(a), 0.02f * std::cos(a) / 1.04f, 0.0f),
                         0, 0.0f, c.directionWeight);
    // The match lies on the projection, so both position residuals are 0 and only the angle
    // decides.
    point->pixFound = TooN::makeVector(320.0f, 240.0f);
    term.prepare(pose, edgeSettings(false, 0, c.directionWeight));
    const Evaluation e = evaluateEdges(term);
    // The sign factor folds angles above 90 degrees: cos(175) = -0.9962 becomes 0.9962, so the
    // residual is -0.0038 as for 5 degrees.
    const float expected = std::cos(c.degrees * kDegree) * (std::cos(a) < 0 ? -1.0f : 1.0f) - 1.0f;
    EXPECT_NEAR(e.directions[0], expected, 1e-6f) << c.degrees;
    EXPECT_NEAR(e.residuals[2], expected * c.directionWeight, 1e-3f) << c.degrees;
    EXPECT_EQ(term.computeInliers(e.residuals, e.directions, 1.0f, 6.0f), c.inlier ? 1 : 0)
        << c.degrees << " weight " << c.directionWeight;
    EXPECT_EQ(point->isInlier, c.inlier);
  }
}

TEST_F(EdgeTermsTest, DistanceInlierTestAndCostSum) {
  auto point = matched(TooN::makeVector(0.0f, 0.01f, 0.0f));
  point->pixFound = TooN::makeVector(317.0f, 236.0f);  // 3 across, 4 along (slides 2.22)
  term.prepare(pose, edgeSettings(false));
  const Evaluation e = evaluateEdges(term);
  // r0 = -3 and r1 = -(4 - 2.2239) = -1.7761, so the sum is about 12.15 and the distance about
  // 3.49. Limits of 0.1 percent on either side of it avoid relying on exact float equality.
  const float squared = e.residuals[0] * e.residuals[0] + e.residuals[1] * e.residuals[1];
  EXPECT_EQ(term.computeInliers(e.residuals, e.directions, std::sqrt(squared) * 0.999f, 6.0f), 0);
  EXPECT_EQ(term.computeInliers(e.residuals, e.directions, std::sqrt(squared) * 1.001f, 6.0f), 1);
  EXPECT_FLOAT_EQ(term.inlierCostSum(), squared);
}

TEST_F(EdgeTermsTest, ZeroLengthEdgeAndPointsBehindTheCamera) {
  // A model edge along the viewing ray projects to a point: finite cost from the position
  // residuals, no direction residual or gradient.
  for (const Vector3& direction :
       {TooN::makeVector(0.0f, 0.0f, 0.0f), TooN::makeVector(0.0f, 0.0f, 0.5f)}) {
    // The second direction runs along the optical axis through the point, so both ends project to
    // the same pixel. No normal can be derived from that, and the one preset in the helper stays
    // in use.
    auto point = matched(direction);
    point->pixFound = TooN::makeVector(318.0f, 240.0f);
    term.prepare(pose, edgeSettings(false));
    const Evaluation e = evaluateEdges(term);
    EXPECT_FLOAT_EQ(e.residuals[0], -2.0f);
    EXPECT_EQ(e.residuals[2], 0.0f);
    EXPECT_FLOAT_EQ(e.costs[0], 4.0f);
    // Floats 12 to 17 are the third row, the direction residual. It must be zero rather than the
    // result of dividing by a zero length.
    for (int k = 12; k < 18; ++k) EXPECT_EQ(e.jacobians[static_cast<std::size_t>(k)], 0.0f);
  }
  // Moved behind the camera after the match.
  auto point = matched(TooN::makeVector(0.0f, 0.01f, 0.0f));
  // Moves the point from depth 2 to 2 - 3 = -1. As search is off, the point stays active and the
  // evaluation has to deal with it.
  const Pose away(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, -3.0f));
  term.prepare(away, edgeSettings(false));
  const Evaluation e = evaluateEdges(term);
  EXPECT_EQ(e.residuals[0], 100000.0f);
  EXPECT_EQ(e.residuals[2], 100000.0f);
  // 3e10 is the sum of the squares of the three fixed residuals of 100000.
  EXPECT_EQ(e.costs[0], 3e10f);
  for (float j : e.jacobians) EXPECT_EQ(j, 0.0f);
  std::vector<float> weights(3);
  term.robustWeight(kLossTukey, e.residuals, 100.0f, weights);
  EXPECT_EQ(weights[0], 0.0f);
}

TEST_F(EdgeTermsTest, KernelsAndTermWeight) {
  // Residuals (3, 4, 0): e = 25, against b = 16 (e above b) and b = 36 (e below b).
  struct Case {
    // The expected rho and weight are for one point, before the term weight of 40 is applied.
    int32_t kernel;
    float b;
    float rho, weight;
  };
  const float minWeight = 1.17549435e-38f;
  // Huber with b = 16 has root 4 against a residual norm of 5: rho = 2 * 4 * 5 - 16 = 24 and
  // weight 4 / 5; with b = 36 it stays quadratic. Tukey levels off at b / 3 with weight 0 once e
  // exceeds b. Kernel number 7 must give the same result as kLossNone.
  for (const Case& c :
       {Case{kLossHuber, 16.0f, 2.0f * 4.0f * 5.0f - 16.0f, 4.0f / 5.0f},
        Case{kLossHuber, 36.0f, 25.0f, 1.0f}, Case{kLossTukey, 16.0f, 16.0f / 3.0f, 0.0f},
        Case{kLossTukey, 36.0f, 12.0f * (1.0f - std::pow(1.0f - 25.0f / 36.0f, 3.0f)),
             std::pow(1.0f - 25.0f / 36.0f, 2.0f)},
        Case{kLossCauchy, 16.0f, 16.0f * std::log(1.0f + 25.0f / 16.0f),
             1.0f / (1.0f + 25.0f / 16.0f)},
        Case{kLossSoftL1, 16.0f, 32.0f * (std::sqrt(1.0f + 25.0f / 16.0f) - 1.0f),
             1.0f / std::sqrt(1.0f + 25.0f / 16.0f)},
        Case{kLossNone, 16.0f, 25.0f, 1.0f}, Case{7, 16.0f, 25.0f, 1.0f},
        Case{kLossHuber, 1e-30f, 2.0f * 1e-15f * 5.0f - 1e-30f, minWeight}}) {
    // Two equal points, though only one is active: the loop runs over the residuals passed in,
    // while the term weight depends on the active count.
    std::vector<float> residuals = {3.0f, 4.0f, 0.0f, 3.0f, 4.0f, 0.0f};
    // Term weight 40 over the one active point.
    auto point = matched(TooN::makeVector(0.0f, 0.01f, 0.0f), 0, 40.0f);
    ASSERT_EQ(term.termWeight(), 40.0f);
    std::vector<float> weights(6);
    const float cost = term.robustWeight(c.kernel, residuals, c.b, weights);
    // Half of the weighted sum over two equal points is 40 * rho; for Huber with b = 16, 0.5 * 40
    // * (24 + 24) = 960.
    EXPECT_NEAR(cost, 40.0f * c.rho, 1e-4f * std::max(1.0f, 40.0f * c.rho))
        << c.kernel << " " << c.b;
    // The last entry belongs to a residual of 0 and still carries the point's weight: the kernel
    // works on the squared norm of a point, not on single residuals.
    EXPECT_NEAR(weights[5], 40.0f * c.weight, 1e-6f) << c.kernel << " " << c.b;
    // Tukey may drop a point completely; the other kernels must keep a positive weight even for a
    // tiny b.
    EXPECT_GE(weights[0], c.kernel == kLossTukey ? 0.0f : 40.0f * minWeight);
  }
  // No active point: weight 1, no division by zero.
  term.setPoints(&levels, {});
  term.prepare(pose, edgeSettings(true, 0, 480.0f, 4.4478f, 40.0f));
  EXPECT_EQ(term.termWeight(), 1.0f);
}

TEST_F(EdgeTermsTest, EmptyPyramidOrCameraWithoutSizeFindsNothing) {
  auto point = edgePoint(TooN::makeVector(0.0f, 0.0f, 2.0f), TooN::makeVector(0.0f, 0.01f, 0.0f));
  // The term holds a pointer to this local vector until the next setPoints call, which comes
  // before the end of the test.
  std::vector<EdgePyramidLevel> none;
  term.setCameraAndPose(pinholeCamera(), pose);
  term.setPoints(&none, {point});
  term.prepare(pose, edgeSettings(true));
  EXPECT_TRUE(term.activePoints().empty());
  term.setPoints(nullptr, {point});
  term.prepare(pose, edgeSettings(true));
  EXPECT_TRUE(term.activePoints().empty());
  // The default-constructed camera is paired with the full pyramid, so here the camera alone
  // causes the empty result.
  term.setCameraAndPose(CameraModel_<float>(), pose);
  term.setPoints(&levels, {point});
  term.prepare(pose, edgeSettings(true));
  EXPECT_TRUE(term.activePoints().empty());
}

TEST_F(EdgeTermsTest, InlierRatioGrid) {
  term.setCameraAndPose(pinholeCamera(), pose);
  std::vector<std::shared_ptr<EdgeTrackingPoint>> points;
  // Writes the projection and inlier flag directly. The grid reads these from the given points, so
  // no search or prepare is needed.
  const auto add = [&](float x, float y, bool inlier) {
    auto point = std::make_shared<EdgeTrackingPoint>();
    point->pixProjected = TooN::makeVector(x, y);
    point->isInlier = inlier;
    points.push_back(point);
  };
  // All on one integer row: H = 0, no grid.
  for (int i = 0; i < 20; ++i) add(100.0f + 10.0f * i, 200.0f, true);
  term.setPoints(&levels, points);
  EXPECT_TRUE(term.inlierRatioGrid(40, 5).empty());

  // Box (100, 100)-(300, 180): cell max(ceil(200 / 5), 40) = 40, 5 x 2 cells. Cell (0, 0)
  // gets 8 points, 6 inliers; cell (4, 1) 7 points; the corner points land in the last cells.
  points.clear();
  // Six inliers out of eight make the 0.75 expected for cell 0.
  for (int i = 0; i < 8; ++i) add(100.5f + i, 101.0f + i, i < 6);
  // Seven points alone would leave the cell at -1. The eighth, an outlier, lifts it over the limit
  // and gives 7 / 8. Its x of 300 would map to column 200 / 40 = 5, one past the end, and counts
  // for column 4.
  for (int i = 0; i < 7; ++i) add(290.0f + i, 170.0f, true);
  add(300.0f, 180.0f, false);  // the 8th of cell (4, 1), on the box's far corner
  term.setPoints(&levels, points);
  const std::vector<float> grid = term.inlierRatioGrid(40, 5);
  ASSERT_EQ(grid.size(), 10u);
  for (std::size_t i = 0; i < grid.size(); ++i) {
    // Cells are stored row by row, so cell (4, 1) has index 1 * 5 + 4 = 9. The others hold no
    // points.
    const float expected = i == 0 ? 0.75f : (i == 9 ? 7.0f / 8.0f : -1.0f);
    EXPECT_FLOAT_EQ(grid[i], expected) << i;
  }
}

// ---- Jacobians against central differences ----

Pose perturbed(const Pose& pose, int component, float step) {
  // Changes one component and applies the step from the left, as the Jacobian rows are defined.
  // Multiplying on the other side would measure a different derivative.
  PoseInertiaTerm::PoseVector delta{};
  delta[static_cast<std::size_t>(component)] = step;
  return poseFromVector(delta) * pose;
}

void expectRowsMatch(const std::vector<float>& analytic, const std::vector<float>& plus,
                     const std::vector<float>& minus, float step, std::size_t component,
                     const char* what) {
  for (std::size_t row = 0; row < plus.size(); ++row) {
    // The residual is measured minus predicted, while the rows hold the derivative of the
    // prediction; hence the minus sign.
    const float numeric = -(plus[row] - minus[row]) / (2.0f * step);
    // The tolerance follows the largest entry of the row, and is at least 1e-3. A row with an
    // entry of 250 (500 / depth 2) allows 0.25 for its small entries too, which float differences
    // need.
    float scale = 1.0f;
    for (std::size_t k = 0; k < 6; ++k) scale = std::max(scale, std::fabs(analytic[6 * row + k]));
    EXPECT_NEAR(analytic[6 * row + component], numeric, 1e-3f * scale)
        << what << " row " << row << " column " << component;
  }
}

TEST(OptimizerTermsJacobianTest, RowsAreNegatedCentralDifferences) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const auto levels = uniformEdges();
  for (int trial = 0; trial < 20; ++trial) {
    // The depth is 1.7 to 2.3 and points lie at most 0.3 * sqrt(3) = 0.52 from the origin, so they
    // stay in front of the camera under any of these rotations.
    const Pose pose =
        poseFromVector({0.1f * unit(random), 0.1f * unit(random), 2.0f + 0.3f * unit(random),
                        0.3f * unit(random), 0.3f * unit(random), 0.3f * unit(random)});
    std::vector<std::shared_ptr<SDTrackingPoint>> features;
    std::vector<std::shared_ptr<EdgeTrackingPoint>> edges;
    for (int i = 0; i < 10; ++i) {
      const Vector3 world =
          TooN::makeVector(0.3f * unit(random), 0.3f * unit(random), 0.3f * unit(random));
      // Levels cycle through 0, 1 and 2, so the divisors 1, 2 and 4 all take part.
      features.push_back(
          featurePoint(world, 320.0f + 50.0f * unit(random), 240.0f + 50.0f * unit(random), i % 3));
      // Long model edges (about 150 pixels) keep the float rounding of the direction small.
      edges.push_back(edgePoint(
          world, TooN::makeVector(0.6f * unit(random), 0.6f * unit(random), 0.1f * unit(random))));
    }
    FeaturePointTerms featureTerm;
    featureTerm.setCameraAndPose(pinholeCamera(), pose);
    featureTerm.setPoints(features);
    TermSettings rebuild;
    rebuild.rebuild = true;
    featureTerm.prepare(pose, rebuild);

    for (const int level : {0, 1}) {
      EdgeTerms edgeTerm;
      edgeTerm.setCameraAndPose(pinholeCamera(), pose);
      edgeTerm.setPoints(&levels, edges);
      edgeTerm.prepare(pose, edgeSettings(true, level));
      // Measured edges at random angles (10 to 60 degrees off the projection), away from the
      // sliding bound (o = 2.22 / s) on either side.
      const float o = 2.2239f / (level == 0 ? 1.0f : 0.25f);
      for (const auto& point : edgeTerm.activePoints()) {
        // At 10 to 60 degrees the cosine stays at 0.5 or more, so a small step cannot flip the
        // sign that folds the direction residual.
        const float angle = (10.0f + 50.0f * std::fabs(unit(random))) * kDegree;
        const float c = std::cos(angle), s = std::sin(angle);
        const TooN::Vector<2, float> n = point->imageNormal;
        point->foundEdgeNormal = TooN::makeVector(c * n[0] - s * n[1], s * n[0] + c * n[1]);
        const TooN::Vector<2, float> tau =
            TooN::makeVector(-point->foundEdgeNormal[1], point->foundEdgeNormal[0]);
        // Either 0.2 or 3 times the bound. The residual along the edge has a kink at the bound,
        // and a difference taken across it would match neither side. On level 0 that is 0.44 or
        // 6.67 pixels against 2.22, while a step moves the projection by roughly one pixel or
        // less.
        const float along = (unit(random) > 0.0f ? 0.2f : 3.0f) * o * (unit(random) > 0 ? 1 : -1);
        const TooN::Vector<2, float> normal = point->foundEdgeNormal;
        point->pixFound = point->pixProjected - along * tau - 3.0f * unit(random) * normal;
      }
      edgeTerm.prepare(pose, edgeSettings(false, level));
      const Evaluation analytic = evaluateEdges(edgeTerm);
      for (std::size_t k = 0; k < 6; ++k) {
        const float step = 2e-3f;
        // With search off, the matches and the active order stay fixed, so row i means the same
        // residual in all three evaluations.
        edgeTerm.prepare(perturbed(pose, static_cast<int>(k), step), edgeSettings(false, level));
        const Evaluation plus = evaluateEdges(edgeTerm);
        edgeTerm.prepare(perturbed(pose, static_cast<int>(k), -step), edgeSettings(false, level));
        const Evaluation minus = evaluateEdges(edgeTerm);
        expectRowsMatch(analytic.jacobians, plus.residuals, minus.residuals, step, k, "edge");
      }
    }

    // Default settings leave rebuild off, so the list from the earlier prepare is kept while the
    // pose alone varies.
    featureTerm.prepare(pose, TermSettings());
    const Evaluation analytic = evaluateFeatures(featureTerm);
    for (std::size_t k = 0; k < 6; ++k) {
      const float step = 1e-3f;
      featureTerm.prepare(perturbed(pose, static_cast<int>(k), step), TermSettings());
      const Evaluation plus = evaluateFeatures(featureTerm);
      featureTerm.prepare(perturbed(pose, static_cast<int>(k), -step), TermSettings());
      const Evaluation minus = evaluateFeatures(featureTerm);
      expectRowsMatch(analytic.jacobians, plus.residuals, minus.residuals, step, k, "feature");
    }
  }
}

// ---- Pose inertia ----

Pose poseWithRotation(float angle,
                      const Vector3& translation = TooN::makeVector(0.0f, 0.0f, 2.0f)) {
  // A rotation about y only, so the angle appears as component 4 of the pose vector, after three
  // translations.
  return Pose(TooN::SO3<float>(TooN::makeVector(0.0f, angle, 0.0f)), translation);
}

TEST(PoseInertiaTermTest, HistoryLengthJumpsAndConfidence) {
  PoseInertiaTerm term;
  term.addPose(poseWithRotation(0.0f));
  EXPECT_EQ(term.history().size(), 1u);
  EXPECT_EQ(term.confidence(), 0.0f);
  term.addPose(poseWithRotation(0.0f));
  EXPECT_FLOAT_EQ(term.confidence(), 0.05f);
  // The angles step by at most 0.002, too little to count as a jump, so the history grows to its
  // limit of 20 and the confidence to 1.
  for (int i = 0; i < 30; ++i) term.addPose(poseWithRotation(0.001f * (i % 3)));
  EXPECT_EQ(term.history().size(), 20u);
  EXPECT_FLOAT_EQ(term.confidence(), 1.0f);

  // A jump of g = 0.16 (rotation only) drops 10 samples before the new one is appended.
  const float meanAngle = term.historyMean()[4];
  term.addPose(poseWithRotation(meanAngle + 0.16f));
  // Twenty samples less ten dropped plus the new one.
  EXPECT_EQ(term.history().size(), 11u);
  EXPECT_FLOAT_EQ(term.confidence(), 9.0f * 0.95f / 18.0f + 0.05f);
  // The newest sample weighs base^20, the oldest base^(21 - n): the mean leans to the new one.
  const float base = (20.0f - 11.0f) * 0.39f / 20.0f + 1.11f;
  // Recomputes the mean independently. With 11 samples the base is 9 * 0.39 / 20 + 1.11 = 1.2855
  // and the exponents run from 10 to 20, so the newest weighs about 12 times as much as the
  // oldest.
  double weighted = 0.0, total = 0.0;
  for (std::size_t j = 0; j < term.history().size(); ++j) {
    const double w = std::pow(double(base), 21.0 - 11.0 + double(j));
    weighted += w * term.history()[j][4];
    total += w;
  }
  EXPECT_NEAR(term.historyMean()[4], weighted / total, 1e-5);

  // A translation jump of the mean's scale: g = |dt| / (0.707 |t|) = 0.5 / 1.414 -> all 10 dropped.
  term.addPose(poseWithRotation(term.historyMean()[4], TooN::makeVector(0.0f, 0.0f, 2.5f)));
  // Of the 11 samples one survives the drop of 10, and the new pose joins it.
  EXPECT_EQ(term.history().size(), 2u);

  const float confidence = term.confidence();
  term.resetHistory();
  EXPECT_TRUE(term.history().empty());
  EXPECT_EQ(term.confidence(), confidence);
  for (float v : term.historyMean()) EXPECT_EQ(v, 0.0f);
}

TEST(PoseInertiaTermTest, ResidualsRowsAndTukeyWeight) {
  PoseInertiaTerm term;
  const Pose mean = poseWithRotation(0.2f, TooN::makeVector(0.0f, 0.0f, 2.0f));
  term.addPose(mean);
  // The second, equal pose leaves the mean unchanged but raises the confidence from 0 to 0.05.
  // With one pose the inertia weight below would be 0; now it is 50000 * 0.05 = 2500.
  term.addPose(mean);
  TermSettings settings;
  settings.inertiaWeight = 50000.0f * term.confidence();
  const Pose pose = poseWithRotation(0.25f, TooN::makeVector(0.02f, 0.0f, 2.0f));
  term.prepare(pose, settings);
  std::vector<float> residuals(6), jacobians(36), costs(1), weights(6);
  term.evaluate(residuals, jacobians, costs);
  // Translation residuals are divided by the length of the mean translation, here 2, so an offset
  // of 0.02 becomes 0.01. The small addend keeps the division finite for a mean at the origin.
  const float s = 1.0f / (2.0f + 1e-6f);
  EXPECT_NEAR(residuals[0], -0.02f * s, 1e-6f);
  EXPECT_NEAR(residuals[4], 0.05f, 1e-5f);  // -ln(Rbar R^T) = -(0.2 - 0.25) about y
  const TooN::Matrix<3, 3, float> relative =
      mean.get_rotation().get_matrix() * pose.get_rotation().get_matrix().T();
  for (int r = 0; r < 3; ++r) {
    // Upper rows hold s on the translation diagonal, lower rows the negated relative rotation in
    // the last three columns; the two blocks do not mix.
    for (int c = 0; c < 6; ++c) {
      EXPECT_FLOAT_EQ(jacobians[static_cast<std::size_t>(6 * r + c)], r == c ? s : 0.0f);
      EXPECT_FLOAT_EQ(jacobians[static_cast<std::size_t>(6 * (r + 3) + c)],
                      c < 3 ? 0.0f : -relative[r][c - 3]);
    }
  }
  float squared = 0.0f;
  for (float r : residuals) squared += r * r;
  EXPECT_FLOAT_EQ(costs[0], squared);
  // Tukey with b = 0.0225: within 0.15 the prior weighs in, beyond it vanishes.
  const float cost = term.robustWeight(kLossTukey, residuals, 0.0225f, weights);
  // The squared norm is 0.01^2 + 0.05^2 = 0.0026, so the weight is (1 - 0.0026 / 0.0225)^2 * 2500,
  // about 1956.
  EXPECT_FLOAT_EQ(weights[0], std::pow(1.0f - squared / 0.0225f, 2.0f) * settings.inertiaWeight);
  EXPECT_FLOAT_EQ(
      cost, evaluateRobustLoss(kLossTukey, squared, 0.0225f).rho * settings.inertiaWeight / 2.0f);
  // Now 0.4 rad from the mean: 0.16 is far above 0.0225, so the prior lets go of the pose.
  term.prepare(poseWithRotation(0.6f), settings);
  term.evaluate(residuals, jacobians, costs);
  term.robustWeight(kLossTukey, residuals, 0.0225f, weights);
  EXPECT_EQ(weights[3], 0.0f);
  EXPECT_EQ(term.estimateScale(kLossTukey, 1.0f, costs), 0.0f);
}

// Covers a general rotation, an angle small enough for the first-order branch, and 3 rad, just
// below pi. Beyond pi the logarithm returns a different, shorter vector for the same rotation, so
// the round trip would not hold.
TEST(PoseVectorTest, RoundTripAndSmallAngles) {
  for (const PoseInertiaTerm::PoseVector& v :
       {PoseInertiaTerm::PoseVector{1, 2, 3, 0.1f, -0.2f, 0.3f},
        PoseInertiaTerm::PoseVector{0, 0, 0, 1e-9f, 0, 0},
        PoseInertiaTerm::PoseVector{0, 0, 1, 0, 3.0f, 0}}) {
    const PoseInertiaTerm::PoseVector back = vectorFromPose(poseFromVector(v));
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(back[k], v[k], 1e-5f) << k;
  }
}

}  // namespace
}  // namespace velmar
