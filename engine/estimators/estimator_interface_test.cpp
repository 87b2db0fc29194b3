#include "engine/estimators/estimator_interface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/estimators/bundle_baal.h"
#include "engine/estimators/m_estimator.h"
#include "engine/estimators/pose_estimation_test_support.h"

namespace velmar {
namespace {

using testing::makeCamera;

// Points whose pixFound lies `error` pixels right of their exact projection under the
// identity pose, all on the optical-axis plane at depth 2.
struct ClassifyInliersTest : public ::testing::Test {
  KeyFrame frame;
  std::vector<std::unique_ptr<TrackingPoint>> storage;
  std::vector<TrackingPoint*> points;
  BundleBaal estimator;  // robust off by default
  EstimationResult result;

  ClassifyInliersTest() { frame.setCameraModel(makeCamera(500.0f, 500.0f)); }

  TrackingPoint* add(float error, bool found, int level = 0) {
    auto point = std::make_unique<TrackingPoint>();
    point->worldPos = TooN::makeVector(0.0f, 0.0f, 2.0f);
    point->pixFound = TooN::makeVector(320.0f + error, 240.0f);
    point->found = found;
    point->sceneLevel = level;
    points.push_back(point.get());
    storage.push_back(std::move(point));
    return points.back();
  }
  bool classify() { return estimator.classifyInliers(frame, points, TooN::SE3<float>(), result); }
};

TEST_F(ClassifyInliersTest, CountsRatiosAndMeans) {
  // Ten entries: four not found, three inliers (errors 1, 2, 3 = threshold), three outliers.
  for (float error : {1.0f, 2.0f, 3.0f}) add(error, true);
  for (float error : {4.0f, 5.0f, 6.0f}) add(error, true);
  for (int i = 0; i < 4; ++i) add(0.0f, false)->isInlier = true;
  EXPECT_TRUE(classify());
  EXPECT_EQ(result.inlierCount, 3);
  EXPECT_DOUBLE_EQ(result.inlierRatio, static_cast<double>(3.0f / 10.0f));
  EXPECT_FLOAT_EQ(result.inlierMeanSquaredError, 14.0f / 3.0f);
  EXPECT_FLOAT_EQ(result.outlierMeanSquaredError, 77.0f / 3.0f);
  EXPECT_FLOAT_EQ(result.meanSquaredError, 91.0f / 6.0f);  // over the six found points
  EXPECT_EQ(result.robustThreshold, 0.0f);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(points[i]->isInlier, i < 3);
    EXPECT_EQ(points[i]->found, i < 3);  // outliers drop out; unfound stay unfound
  }
  // The inliers are fresh records.
  ASSERT_EQ(result.inliers.size(), 3u);
  for (const auto& inlier : result.inliers) {
    EXPECT_TRUE(inlier->isInlier);
    EXPECT_EQ(inlier->worldPos[2], 2.0f);
    EXPECT_NE(inlier.get(), points[0]);
  }
  result.inliers[0]->worldPos[2] = 9.0f;
  EXPECT_EQ(points[0]->worldPos[2], 2.0f);

  // A second call skips the points that lost `found`.
  EXPECT_TRUE(classify());
  EXPECT_EQ(result.inlierCount, 3);
  EXPECT_FLOAT_EQ(result.meanSquaredError, 14.0f / 3.0f);
}

TEST_F(ClassifyInliersTest, WithoutInlierCopiesTheClassificationIsTheSame) {
  // A stale copy from an earlier call must not survive either.
  result.inliers.push_back(std::make_shared<TrackingPoint>());
  estimator.collectInliers = false;
  for (float error : {1.0f, 2.0f, 3.0f, 4.0f}) add(error, true);
  add(0.0f, false);
  EXPECT_TRUE(classify());
  EXPECT_EQ(result.inlierCount, 3);
  EXPECT_DOUBLE_EQ(result.inlierRatio, static_cast<double>(3.0f / 5.0f));
  EXPECT_FLOAT_EQ(result.inlierMeanSquaredError, 14.0f / 3.0f);
  EXPECT_FLOAT_EQ(result.outlierMeanSquaredError, 16.0f);
  EXPECT_TRUE(result.inliers.empty());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(points[i]->isInlier, i < 3);
    EXPECT_EQ(points[i]->found, i < 3);
  }
}

TEST_F(ClassifyInliersTest, EmptyGroupsAndNothingFound) {
  struct Case {
    const char* name;
    std::vector<float> errors;  // negative: not found
    bool expected;
    bool inlierMeanIsNan;
    bool outlierMeanIsNan;
  };
  const Case cases[] = {
      {"all inliers", {0.5f, 1.0f}, true, false, true},
      {"no inlier", {4.0f, 8.0f}, true, true, false},
      {"nothing found", {-1.0f, -1.0f}, false, false, false},
      {"empty", {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage.clear();
    points.clear();
    for (float error : c.errors) add(std::abs(error), error >= 0.0f)->isInlier = true;
    result.inlierCount = 99;
    result.inliers.push_back(std::make_shared<TrackingPoint>());
    result.robustThreshold = 5.0f;
    EXPECT_EQ(classify(), c.expected);
    EXPECT_EQ(std::isnan(result.inlierMeanSquaredError), c.inlierMeanIsNan);
    EXPECT_EQ(std::isnan(result.outlierMeanSquaredError), c.outlierMeanIsNan);
    EXPECT_EQ(result.robustThreshold, 0.0f);
    EXPECT_EQ(result.finalCost, FLT_MAX);
    if (!c.expected) {
      EXPECT_EQ(result.inlierCount, 0);
      EXPECT_EQ(result.inlierRatio, 0.0);
      EXPECT_TRUE(result.inliers.empty());
      EXPECT_EQ(result.meanSquaredError, FLT_MAX);
      EXPECT_EQ(result.inlierMeanSquaredError, FLT_MAX);
      EXPECT_EQ(result.outlierMeanSquaredError, FLT_MAX);
      for (TrackingPoint* point : points) EXPECT_FALSE(point->isInlier);
    }
  }
}

TEST_F(ClassifyInliersTest, RobustModeKeepsTheFitsMarksAndIgnoresTheThreshold) {
  add(10.0f, true)->isInlier = true;  // far beyond the threshold, kept by the fit
  add(0.0f, true)->isInlier = false;  // exact, rejected by the fit
  estimator.setRobust(true);
  EXPECT_TRUE(classify());
  EXPECT_TRUE(points[0]->isInlier);
  EXPECT_FALSE(points[1]->isInlier);
  EXPECT_FALSE(points[1]->found);
  EXPECT_FLOAT_EQ(result.inlierMeanSquaredError, 100.0f);
}

TEST_F(ClassifyInliersTest, LevelWeightingDividesByTheLevelsScaleFactors) {
  frame.level(2).scaleFactors = {4.0f, 4.0f};
  add(8.0f, true, 2);   // 8 px on level 2: 2 px after weighting
  add(8.0f, true, 99);  // a level the pyramid lacks counts as level 0
  EXPECT_TRUE(classify());
  EXPECT_TRUE(points[0]->isInlier);
  EXPECT_FALSE(points[1]->isInlier);
  EXPECT_FLOAT_EQ(result.inlierMeanSquaredError, 4.0f);

  points[1]->found = true;
  estimator.setLevelWeighting(false);
  EXPECT_TRUE(classify());
  EXPECT_FALSE(points[0]->isInlier);
}

TEST_F(ClassifyInliersTest, PointsAtOrBehindTheCameraOrWithoutAPixelAreOutliersWithoutAnError) {
  add(1.0f, true);
  TrackingPoint* behind = add(0.0f, true);
  behind->worldPos = TooN::makeVector(0.0f, 0.0f, -2.0f);  // mirrors onto the image centre
  TrackingPoint* onPlane = add(0.0f, true);
  onPlane->worldPos = TooN::makeVector(0.1f, 0.0f, 0.0f);  // depth 0: no finite pixel
  TrackingPoint* noPixel = add(std::nanf(""), true);
  EXPECT_TRUE(classify());
  EXPECT_EQ(result.inlierCount, 1);
  EXPECT_FALSE(behind->isInlier);
  EXPECT_FALSE(behind->found);
  EXPECT_FALSE(onPlane->isInlier);
  EXPECT_FALSE(noPixel->isInlier);
  EXPECT_FALSE(noPixel->found);
  EXPECT_FLOAT_EQ(result.meanSquaredError, 1.0f);
  EXPECT_TRUE(std::isnan(result.outlierMeanSquaredError));

  // Not even when nothing else is measured.
  points = {noPixel};
  noPixel->found = true;
  EXPECT_TRUE(classify());
  EXPECT_EQ(result.inlierCount, 0);
}

// Both estimators on a synthetic scene with known pose: 200 points, 0.5 px noise, 20 %
// outliers displaced by at least 20 px, the start pose 5 degrees and 5 % of the distance off.
TEST(PoseEstimatorsTest, ConvergeToTheTruePoseAndFlagTheOutliers) {
  struct Case {
    const char* name;
    bool bundle;
  };
  for (const Case& c : {Case{"least squares", true}, Case{"M-estimator", false}}) {
    SCOPED_TRACE(c.name);
    testing::TrackingScene scene =
        testing::makeTrackingScene(makeCamera(500.0f, 510.0f), 200, 0.5f, 0.2f, 17u);
    std::unique_ptr<EstimatorInterface> estimator;
    if (c.bundle) {
      estimator = std::make_unique<BundleBaal>();
      estimator->setRobust(true);
      estimator->robustLossKind = 3;
      estimator->robustLossScale = 2.5;
    } else {
      estimator = std::make_unique<MEstimator>();
    }
    TooN::SE3<float> pose = testing::perturbedPose(scene.truePose, 5.0f, 0.05f);
    ASSERT_GT(testing::rotationDistance(pose, scene.truePose), 0.08f);
    EstimationResult result;
    EXPECT_TRUE(estimator->estimatePose(scene.frame, scene.points, pose, result));
    EXPECT_LT(testing::rotationDistance(pose, scene.truePose), 2e-3f);
    EXPECT_LT(testing::translationDistance(pose, scene.truePose), 0.01f);
    int wrong = 0;
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
      if (scene.points[i]->isInlier == scene.isOutlier[i]) ++wrong;
    }
    EXPECT_LE(wrong, 2);
    EXPECT_NEAR(result.inlierRatio, 0.8, 0.011);
    EXPECT_LT(result.inlierMeanSquaredError, 1.0f);  // about 2 * 0.5^2
  }
}

}  // namespace
}  // namespace velmar
