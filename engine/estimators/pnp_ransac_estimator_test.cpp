/*
 * Checks the PnP RANSAC estimator against synthetic scenes whose true pose, pixels and outlier
 * flags are known. A test builds a scene, hands its point lists to an estimator on the stack and
 * compares the outputs with the scene or with fixed expectations; two helpers unpack the layout
 * pose for that. Tests that reach the sampling loop seed the shared random engine first, so their
 * draws do not depend on which tests ran before. Some outputs start with odd values, so that an
 * untouched output can be told from a written one.
 */
#include "engine/estimators/pnp_ransac_estimator.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

#include "engine/estimators/pnp_test_support.h"
#include "engine/foundation/compute/random_engine.h"

namespace velmar {
namespace {

using testing::makePnpScene;
using testing::PnpScene;
using testing::rotationError;

// Returning a concrete matrix copies the block before the temporary 4x4 dies; with an `auto`
// return type the block would refer to a destroyed object. Eigen also converts from row-major to
// its default storage here, so element (r, c) of the result is R(r, c).
Eigen::Matrix3f rotationOf(const LayoutPose& pose) {
  return rowMajorFromLayoutPose(pose).topLeftCorner<3, 3>();
}
// Takes t from the last column and, like `rotationOf`, copies it out before the temporary is gone.
Eigen::Vector3f translationOf(const LayoutPose& pose) {
  return rowMajorFromLayoutPose(pose).topRightCorner<3, 1>();
}

// Shows how `setParameters` reconciles ratio and minimum inliers: the stricter one wins. With 100
// points and a minimum of 8, a ratio of 0.02 rises to 8 / 100 = 0.08; with 50 points, a ratio of
// 0.5 raises the minimum from 4 to 25.
TEST(PnpRansacEstimatorTest, ParametersGiveMinimumInliersAndIterations) {
  struct Case {
    const char* name;
    int n;
    float confidence;
    int minimumInliers;
    int maximumIterations;
    int sampleSize;
    float inlierRatio;
    bool fixed;
    int expectedMinimum;
    float expectedRatio;
    int expectedIterations;
  };
  // The uncapped counts equal ceil(log(1 - confidence) / log(1 - ratio^3)): a ratio of 0.08 gives
  // about 8992.2, so 8993, and 0.5 gives about 34.5, so 35. The exponent is 3 although these rows
  // have sample sizes 8 and 4. The fixed rows keep the given maximum unchanged, even 0.
  const Case cases[] = {
      {"recogniser", 100, 0.99f, 8, 300, 8, 0.02f, false, 8, 0.08f, 300},
      {"recogniser uncapped", 100, 0.99f, 8, 100000, 8, 0.02f, false, 8, 0.08f, 8993},
      {"relocaliser", 100, 0.99f, 8, 50, 8, 0.02f, false, 8, 0.08f, 50},
      {"calibration", 30, 1.0f, 30, 3000, 30, 0.4f, false, 30, 1.0f, 1},
      {"fixed", 100, 0.99f, 8, 1000, 4, 0.4f, true, 40, 0.4f, 1000},
      {"fixed zero", 100, 0.99f, 8, 0, 4, 0.4f, true, 40, 0.4f, 0},
      {"ratio raises minimum", 50, 0.99f, 4, 300, 4, 0.5f, false, 25, 0.5f, 35},
  };
  for (const Case& c : cases) {
    const PnpScene scene = makePnpScene(c.n, 0.0f, 0.0f, 1u);
    // The weights may be a temporary because the estimator has its own `weights_` vector; the two
    // point lists may not, as it only refers to them.
    PnpRansacEstimator estimator(scene.cameraMatrix(), scene.worldPoints, scene.imagePoints,
                                 std::vector<float>(static_cast<std::size_t>(c.n), 1.0f));
    estimator.setParameters(c.confidence, c.minimumInliers, c.maximumIterations, c.sampleSize,
                            c.inlierRatio, 5.991f, c.fixed, false);
    EXPECT_EQ(estimator.minimumInliers(), c.expectedMinimum) << c.name;
    EXPECT_FLOAT_EQ(estimator.inlierRatio(), c.expectedRatio) << c.name;
    EXPECT_EQ(estimator.iterations(), c.expectedIterations) << c.name;
  }
}

// With weighting on, each threshold is the base times the weight: 3 x 1, 3 x 2, and 3 x 1 for the
// missing third weight. The second call must rebuild the list from the base, so the earlier 6 may
// not linger.
TEST(PnpRansacEstimatorTest, WeightedThresholdsScaleByWeight) {
  const PnpScene scene = makePnpScene(3, 0.0f, 0.0f, 1u);
  PnpRansacEstimator estimator(scene.cameraMatrix(), scene.worldPoints, scene.imagePoints,
                               {1.0f, 2.0f});  // one weight short: it counts as 1
  estimator.setParameters(0.99f, 8, 300, 4, 0.4f, 3.0f, false, true);
  EXPECT_EQ(estimator.thresholds(), (std::vector<float>{3.0f, 6.0f, 3.0f}));
  estimator.setParameters(0.99f, 8, 300, 4, 0.4f, 3.0f, false, false);
  EXPECT_EQ(estimator.thresholds(), (std::vector<float>{3.0f, 3.0f, 3.0f}));
}

// Seven points are one short of the default minimum of 8, since `setParameters` is not called. The
// iteration counter of 0 shows that `run` gave up before sampling.
TEST(PnpRansacEstimatorTest, TooFewCorrespondencesWriteOnlyTheIdentityPose) {
  const PnpScene scene = makePnpScene(7, 0.0f, 0.0f, 2u);
  PnpRansacEstimator estimator(scene.cameraMatrix(), scene.worldPoints, scene.imagePoints,
                               std::vector<float>(7, 1.0f));
  LayoutPose pose;
  pose.fill(3.0);
  std::vector<bool> mask = {true, false};
  int count = 42;
  float threshold = 4.5f;
  EXPECT_FALSE(estimator.run(pose, mask, count, threshold));
  EXPECT_EQ(pose, identityLayoutPose());
  EXPECT_EQ(mask, (std::vector<bool>{true, false}));
  EXPECT_EQ(count, 42);
  EXPECT_EQ(threshold, 4.5f);
  EXPECT_EQ(estimator.iterationCounter(), 0);
}

TEST(PnpRansacEstimatorTest, NoAcceptedHypothesisReportsFailure) {
  // Observations scattered over a huge area: no pose brings any point within 70 px.
  PnpScene scene = makePnpScene(40, 0.0f, 0.0f, 4u);
  // A local generator scatters the pixels, so this step takes no draws from the engine that the
  // estimator samples with.
  std::mt19937 random(9);
  std::uniform_real_distribution<float> far(-1e6f, 1e6f);
  for (auto& pixel : scene.imagePoints) pixel = Eigen::Vector2f(far(random), far(random));
  engineRandomEngine().seed(17);
  PnpRansacEstimator estimator(scene.cameraMatrix(), scene.worldPoints, scene.imagePoints,
                               std::vector<float>(40, 1.0f));
  // Fixed iterations make the counter predictable: with no hypothesis accepted, the loop still has
  // to count to exactly 50.
  estimator.setParameters(0.99f, 8, 50, 4, 0.4f, 5.991f, true, false);
  LayoutPose pose;
  // These starting values differ from the failure values, so the checks below prove that a failure
  // after sampling overwrites them, unlike the early return for too few points.
  std::vector<bool> mask = {true};
  int count = 5;
  float threshold = 0.0f;
  EXPECT_FALSE(estimator.run(pose, mask, count, threshold));
  EXPECT_EQ(pose, identityLayoutPose());
  EXPECT_TRUE(mask.empty());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(threshold, -1.0f);
  EXPECT_EQ(estimator.iterationCounter(), 50);
}

TEST(PnpRansacEstimatorTest, ExactDataMakesEveryPointAnInlier) {
  const PnpScene scene = makePnpScene(60, 0.0f, 0.0f, 6u);
  engineRandomEngine().seed(5);
  PnpRansacEstimator estimator(scene.cameraMatrix(), scene.worldPoints, scene.imagePoints,
                               std::vector<float>(60, 1.0f));
  LayoutPose pose;
  std::vector<bool> mask;
  int count = 0;
  float threshold = 0.0f;
  ASSERT_TRUE(estimator.run(pose, mask, count, threshold));
  EXPECT_EQ(count, 60);
  EXPECT_EQ(mask, std::vector<bool>(60, true));
  // Near a zero angle `rotationError` is coarse: the float just below 1 already gives an arc
  // cosine of about 3.5e-4 rad, so a bound much tighter than 1e-3 could fail on rounding alone.
  EXPECT_LT(rotationError(rotationOf(pose), scene.rotation), 1e-3f);
  EXPECT_LT((translationOf(pose) - scene.translation).norm(), 5e-3f);
  // The threshold is the largest residual among the inliers.
  float largest = 0.0f;
  const Eigen::Matrix3f r = rotationOf(pose);
  const Eigen::Vector3f t = translationOf(pose);
  // The maximum may run over all points only because the mask check above expects each of them to
  // be an inlier; with outliers present it would have to skip the unmarked ones.
  for (std::size_t i = 0; i < scene.worldPoints.size(); ++i) {
    const Eigen::Vector3f camera = r * scene.worldPoints[i] + t;
    const Eigen::Vector2f pixel(PnpScene::kUc + PnpScene::kFu * camera.x() / camera.z(),
                                PnpScene::kVc + PnpScene::kFv * camera.y() / camera.z());
    largest = std::max(largest, (pixel - scene.imagePoints[i]).norm());
  }
  EXPECT_NEAR(threshold, largest, 1e-3f);
  EXPECT_LT(threshold, 0.05f);
}

// The robustness table: 100 correspondences, 0.5 px noise, growing shares of gross outliers
// (40 to 200 px off), seeded engine, 1000 fixed iterations. Bounds: rotation within 0.01 rad,
// translation within 0.03 at a depth of 6 (0.5 %), no outlier marked, at least 90 % of the
// clean points marked, threshold below 5 px.
struct RobustCase {
  const char* name;
  float outlierFraction;
  float maxRotationError;     // radians
  float maxTranslationError;  // scene units, at a depth of 6
};

// GoogleTest finds this function by argument-dependent lookup when it prints a parameter, so it
// has to stay in the namespace of `RobustCase`.
void PrintTo(const RobustCase& c, std::ostream* out) {
  *out << c.name << " (outlier share " << c.outlierFraction << ")";
}

class PnpRansacRobustnessTest : public ::testing::TestWithParam<RobustCase> {};

TEST_P(PnpRansacRobustnessTest, RecoversThePoseAndTheCleanPoints) {
  const RobustCase& c = GetParam();
  // The scene puts its outliers first: a share of 0.3 displaces points 0 to 29, and 0.5 displaces
  // points 0 to 49.
  const PnpScene scene = makePnpScene(100, 0.5f, c.outlierFraction, 31u);
  engineRandomEngine().seed(2024);
  PnpRansacEstimator estimator(scene.cameraMatrix(), scene.worldPoints, scene.imagePoints,
                               std::vector<float>(100, 1.0f));
  estimator.setParameters(0.99f, 8, 1000, 6, 0.4f, 5.991f, true, false);
  LayoutPose pose;
  std::vector<bool> mask;
  int count = 0;
  float threshold = 0.0f;
  ASSERT_TRUE(estimator.run(pose, mask, count, threshold));
  EXPECT_LT(rotationError(rotationOf(pose), scene.rotation), c.maxRotationError);
  EXPECT_LT((translationOf(pose) - scene.translation).norm(), c.maxTranslationError);
  // Fatal on a mismatch, because the loop below uses mask positions to index `isOutlier`.
  ASSERT_EQ(mask.size(), 100u);
  int cleanMarked = 0;
  int clean = 0;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (scene.isOutlier[i]) {
      EXPECT_FALSE(mask[i]) << "outlier " << i << " marked as inlier";
    } else {
      // The bound after the loop depends on this count: 70 clean points need 63 marked, 50 need
      // 45.
      ++clean;
      cleanMarked += mask[i] ? 1 : 0;
    }
  }
  // The a-contrario threshold trims the tail of the pixel noise: most clean points stay in.
  EXPECT_GE(cleanMarked, clean * 90 / 100);
  // `cleanMarked` leaves out marked outliers, so this equality ties the reported count to the mask
  // and also fails if an outlier slipped in.
  EXPECT_EQ(count, cleanMarked);
  EXPECT_LT(threshold, 5.0f);
}

INSTANTIATE_TEST_SUITE_P(OutlierShares, PnpRansacRobustnessTest,
                         ::testing::Values(RobustCase{"NoOutliers", 0.0f, 0.01f, 0.03f},
                                           RobustCase{"Outliers30Percent", 0.3f, 0.01f, 0.03f},
                                           RobustCase{"Outliers50Percent", 0.5f, 0.01f, 0.03f}),
                         [](const ::testing::TestParamInfo<RobustCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in this
                           // suffix and needs it to be unique, so a new row cannot be named "30%".
                           return std::string(info.param.name);
                         });

// The engine is not reseeded between the runs, so the second draws other samples and its pose need
// not equal the first; it is compared with the true pose instead. An iteration counter carried
// over would read 400, not 200.
TEST(PnpRansacEstimatorTest, ASecondRunStartsFromACleanState) {
  const PnpScene scene = makePnpScene(80, 0.5f, 0.3f, 8u);
  engineRandomEngine().seed(99);
  PnpRansacEstimator estimator(scene.cameraMatrix(), scene.worldPoints, scene.imagePoints,
                               std::vector<float>(80, 1.0f));
  estimator.setParameters(0.99f, 8, 200, 6, 0.4f, 5.991f, true, false);
  LayoutPose first;
  LayoutPose second;
  std::vector<bool> firstMask;
  std::vector<bool> secondMask;
  int firstCount = 0;
  int secondCount = 0;
  float firstThreshold = 0.0f;
  float secondThreshold = 0.0f;
  ASSERT_TRUE(estimator.run(first, firstMask, firstCount, firstThreshold));
  ASSERT_TRUE(estimator.run(second, secondMask, secondCount, secondThreshold));
  EXPECT_EQ(estimator.iterationCounter(), 200);
  EXPECT_LT(rotationError(rotationOf(second), scene.rotation), 0.01f);
  EXPECT_EQ(secondCount, static_cast<int>(std::count(secondMask.begin(), secondMask.end(), true)));
}

TEST(PnpRansacEstimatorTest, PointOnTheCameraPlaneDoesNotDisturbTheEstimate) {
  PnpScene scene = makePnpScene(50, 0.0f, 0.0f, 12u);
  // World point whose camera depth is exactly 0: its residual is not a number.
  const Eigen::Vector3f onCameraPlane =
      scene.rotation.transpose() * (Eigen::Vector3f(1.0f, 1.0f, 0.0f) - scene.translation);
  // The point comes from R^T (c - t), the inverse of R X + t, for c = (1, 1, 0). Only the world
  // point is replaced; the pixel at index 10 still belongs to the old one.
  scene.worldPoints[10] = onCameraPlane;
  engineRandomEngine().seed(3);
  PnpRansacEstimator estimator(scene.cameraMatrix(), scene.worldPoints, scene.imagePoints,
                               std::vector<float>(50, 1.0f));
  LayoutPose pose;
  std::vector<bool> mask;
  int count = 0;
  float threshold = 0.0f;
  ASSERT_TRUE(estimator.run(pose, mask, count, threshold));
  EXPECT_FALSE(mask[10]);
  EXPECT_LT(rotationError(rotationOf(pose), scene.rotation), 1e-2f);
}

// The solver must see only the common prefix of the lists: 30 and 12 give 12 pairs, 9 and 30 give
// 9. Three pairs are below the four that EPnP needs.
TEST(PnpRansacEstimatorTest, PoseFromAllUsesTheCommonLengthOfBothLists) {
  const PnpScene scene = makePnpScene(30, 0.0f, 0.0f, 14u);
  struct Case {
    const char* name;
    std::size_t worldCount;
    std::size_t imageCount;
    bool solvable;
  };
  const Case cases[] = {
      {"equal", 30, 30, true},
      {"fewer image points", 30, 12, true},
      {"fewer world points", 9, 30, true},
      {"three in common", 3, 30, false},
  };
  for (const Case& c : cases) {
    // The shortened lists are named locals, because the estimator keeps references to them until
    // the end of the loop body.
    const std::vector<Eigen::Vector3f> world(scene.worldPoints.begin(),
                                             scene.worldPoints.begin() + c.worldCount);
    const std::vector<Eigen::Vector2f> image(scene.imagePoints.begin(),
                                             scene.imagePoints.begin() + c.imageCount);
    PnpRansacEstimator estimator(scene.cameraMatrix(), world, image, {});
    LayoutPose pose;
    // No element of an identity pose is 5, so the identity expected for the unsolvable row must
    // have been written by the call.
    pose.fill(5.0);
    EXPECT_EQ(estimator.computePoseFromAll(pose), c.solvable) << c.name;
    if (c.solvable) {
      EXPECT_LT(rotationError(rotationOf(pose), scene.rotation), 1e-3f) << c.name;
      EXPECT_LT((translationOf(pose) - scene.translation).norm(), 5e-3f) << c.name;
    } else {
      EXPECT_EQ(pose, identityLayoutPose()) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmar
