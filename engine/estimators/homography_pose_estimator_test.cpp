#include "engine/estimators/homography_pose_estimator.h"

#include <gtest/gtest.h>

#include "engine/estimators/homography_pose_estimator_test_support.h"

namespace velmar {
namespace {

using namespace homography_pose_estimator_test;

float rotationError(const TooN::SE3<float>& a, const TooN::SE3<float>& b) {
  const TooN::Vector<3, float> w = (a.get_rotation() * b.get_rotation().inverse()).ln();
  return std::sqrt(w * w);
}

float translationError(const TooN::SE3<float>& a, const TooN::SE3<float>& b) {
  const TooN::Vector<3, float> d = a.get_translation() - b.get_translation();
  return std::sqrt(d * d);
}

TEST_F(HomographyPoseEstimatorTest, DefaultsOfTheEstimatorAndItsParameters) {
  const FrameDescription description;
  EXPECT_EQ(description.ransacIterations, 20);
  EXPECT_EQ(description.targetWidth, 320);
  EXPECT_EQ(description.targetHeight, 320);
  EXPECT_EQ(description.cameraWidth, 640);
  EXPECT_EQ(description.cameraHeight, 480);
  EXPECT_EQ(description.inlierThreshold, 5.0);
  EXPECT_EQ(description.fieldOfView, 50.0);
  EXPECT_FALSE(description.usePriors);
  EXPECT_EQ(description.inlierReselections, 0);
  EXPECT_EQ(description.cameraMetadata.getFieldOfView(), -1.0f);
  EXPECT_EQ(description.cameraMetadata.getFrameSize(), zentavio::sdk::Size<int>(0, 0));
  EXPECT_EQ(description.cameraMetadata.getCameraPosition(), zentavio::sdk::CameraPosition::Back);
  EXPECT_EQ(description.cameraMetadata.getColorSpace(), 5);
  EXPECT_EQ(description.cameraMetadata.getTimeValue(), 1);
  EXPECT_EQ(estimator.squaredThreshold, 5.0);
  EXPECT_TRUE(estimator.solutions.empty());
  EXPECT_EQ(rotationError(estimator.bestSolution.pose, TooN::SE3<float>()), 0.0f);
}

// 100 correspondences, 30 % outliers well beyond the 5 px threshold, 300 iterations.
TEST_F(HomographyPoseEstimatorTest, RansacRecoversThePoseAndFlagsTheTrueInliers) {
  PlanarScene scene;
  scene.generate(100, 0.3, 0.0f, 1);
  ASSERT_TRUE(estimator.estimatePoseFromPoints(scene.target, scene.camera2d, {}, flags, pose, false,
                                               scene.description));
  EXPECT_EQ(flags, scene.truth);
  EXPECT_LT(rotationError(pose, scene.pose), 1e-3f);
  EXPECT_LT(translationError(pose, scene.pose), 1e-3f);
  EXPECT_LT(scene.maxTransferError(estimator.cameraHomography), 0.05f);
  EXPECT_EQ(estimator.squaredThreshold, 25.0);
  EXPECT_EQ(estimator.solutions.size(), 1u);
}

// Noise and outlier levels with their bounds (0.5 px noise, seeded engine, 300 iterations).
TEST_F(HomographyPoseEstimatorTest, RobustnessOverNoiseAndOutlierLevels) {
  struct Case {
    double outlierFraction;
    float maxTransferPixels;
    float maxRotationRadians;
    float maxTranslation;  // target units (the target's larger side is 1)
  };
  const Case cases[] = {
      {0.0, 0.6f, 0.01f, 0.01f},
      {0.3, 0.8f, 0.015f, 0.015f},
      {0.5, 1.0f, 0.02f, 0.02f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "outliers " << c.outlierFraction);
    for (uint32_t seed = 10; seed < 15; ++seed) {
      PlanarScene scene;
      scene.generate(100, c.outlierFraction, 0.5f, seed);
      ASSERT_TRUE(estimator.estimatePoseFromPoints(scene.target, scene.camera2d, {}, flags, pose,
                                                   false, scene.description));
      EXPECT_EQ(flags, scene.truth) << "seed " << seed;
      EXPECT_LT(scene.maxTransferError(estimator.cameraHomography), c.maxTransferPixels);
      EXPECT_LT(rotationError(pose, scene.pose), c.maxRotationRadians);
      EXPECT_LT(translationError(pose, scene.pose), c.maxTranslation);
    }
  }
}

// With a tight gate (2 px against 1 px noise) the four-point hypothesis leaves true inliers
// out; selecting them again with the refined homography takes them back in and refines on
// them. Outliers stay out, and the default keeps the single selection.
TEST_F(HomographyPoseEstimatorTest, ReselectedInliersRecoverTheTrueInliersTheHypothesisMissed) {
  int missedOnce = 0, missedReselected = 0;
  float transferOnce = 0.0f, transferReselected = 0.0f;
  for (uint32_t seed = 20; seed < 26; ++seed) {
    PlanarScene scene;
    scene.description.inlierThreshold = 2.0;
    scene.generate(100, 0.3, 1.0f, seed);
    std::vector<int32_t> once, reselected;
    for (int32_t rounds : {0, 1}) {
      engineRandomEngine().seed(seed);
      scene.description.inlierReselections = rounds;
      ASSERT_TRUE(estimator.estimatePoseFromPoints(scene.target, scene.camera2d, {}, flags, pose,
                                                   false, scene.description));
      (rounds == 0 ? once : reselected) = flags;
      (rounds == 0 ? transferOnce : transferReselected) +=
          scene.maxTransferError(estimator.cameraHomography);
    }
    for (std::size_t i = 0; i < flags.size(); ++i) {
      if (scene.truth[i] == 0) {
        EXPECT_EQ(reselected[i], 0) << "outlier " << i << ", seed " << seed;
      } else {
        missedOnce += once[i] == 0;
        missedReselected += reselected[i] == 0;
      }
    }
  }
  EXPECT_GT(missedOnce, 0);  // the case the option is for
  EXPECT_LT(missedReselected, missedOnce);
  EXPECT_LE(transferReselected, transferOnce);
}

// Fewer than ten correspondences go through the direct linear transform on all of them;
// exactly four complete the system with a zero row.
TEST_F(HomographyPoseEstimatorTest, FewCorrespondencesUseTheDirectLinearTransform) {
  for (int count : {4, 5, 9}) {
    SCOPED_TRACE(testing::Message() << count << " correspondences");
    PlanarScene scene;
    scene.description.ransacIterations = 0;  // RANSAC would return the identity
    scene.generate(count, 0.0, 0.0f, 3);
    ASSERT_TRUE(estimator.estimatePoseFromPoints(scene.target, scene.camera2d, {}, flags, pose,
                                                 false, scene.description));
    EXPECT_EQ(flags, std::vector<int32_t>(static_cast<std::size_t>(count), 1));
    EXPECT_LT(rotationError(pose, scene.pose), 1e-3f);
    EXPECT_LT(translationError(pose, scene.pose), 1e-3f);
  }
}

TEST_F(HomographyPoseEstimatorTest, FailuresLeaveNoInlierFlagSet) {
  PlanarScene scene;
  scene.generate(40, 0.0, 0.0f, 4);
  struct Case {
    std::string name;
    Points target;
    Points camera;
    int32_t iterations;
  };
  Points three(scene.target.begin(), scene.target.begin() + 3);
  Points threeCamera(scene.camera2d.begin(), scene.camera2d.begin() + 3);
  Points shorter(scene.camera2d.begin(), scene.camera2d.end() - 1);
  Points farAway;
  for (const auto& p : scene.camera2d) farAway.emplace_back(p.x + 2000.0f, p.y + 2000.0f);
  const std::vector<Case> cases = {
      {"three correspondences", three, threeCamera, 300},
      {"lists of different lengths", scene.target, shorter, 300},
      // No iteration: the identity homography goes through the inlier gate, and no
      // correspondence fits it.
      {"no RANSAC iteration", scene.target, farAway, 0},
  };
  for (const Case& c : cases) {
    flags.assign(3, 7);
    scene.description.ransacIterations = c.iterations;
    EXPECT_FALSE(estimator.estimatePoseFromPoints(c.target, c.camera, {}, flags, pose, false,
                                                  scene.description))
        << c.name;
    EXPECT_EQ(flags, std::vector<int32_t>(c.target.size(), 0)) << c.name;
  }
}

// Points related by a pure rotation (no translation) give a homography that is a multiple
// of a rotation: one decomposition candidate, no pose, and no flag may claim an inlier.
TEST_F(HomographyPoseEstimatorTest, RotationOnlyHomographyFailsWithoutInliers) {
  PlanarScene scene;
  const Points target = {Point2d_<float>(-0.5f, -0.5f), Point2d_<float>(0.5f, -0.5f),
                         Point2d_<float>(0.5f, 0.5f), Point2d_<float>(-0.5f, 0.5f)};
  Points camera;
  for (const auto& p : target) camera.emplace_back(-p.y, p.x);  // 90 degrees about z
  EXPECT_FALSE(
      estimator.estimatePoseFromPoints(target, camera, {}, flags, pose, true, scene.description));
  EXPECT_EQ(estimator.solutions.size(), 1u);
  EXPECT_EQ(flags, std::vector<int32_t>(4, 0));
}

// A correspondence that makes the transform of every sample containing it non-finite is
// skipped with its samples instead of ending the estimation.
TEST_F(HomographyPoseEstimatorTest, NonFiniteCorrespondenceDoesNotAbortRansac) {
  PlanarScene scene;
  scene.generate(100, 0.3, 0.0f, 5);
  scene.camera2d[7] = Point2d_<float>(NAN, 100.0f);
  scene.truth[7] = 0;
  ASSERT_TRUE(estimator.estimatePoseFromPoints(scene.target, scene.camera2d, {}, flags, pose, false,
                                               scene.description));
  EXPECT_EQ(flags, scene.truth);
  EXPECT_LT(rotationError(pose, scene.pose), 1e-3f);
}

// Priors of the right length with usePriors select PROSAC; the most promising records are
// the inliers here.
TEST_F(HomographyPoseEstimatorTest, ProsacUsesTheMostPromisingCorrespondencesFirst) {
  PlanarScene scene;
  scene.description.usePriors = true;
  scene.generate(80, 0.4, 0.0f, 6);
  std::vector<float> priors(scene.truth.size());
  for (std::size_t i = 0; i < priors.size(); ++i) {
    priors[i] = scene.truth[i] ? static_cast<float>(i) : 1000.0f + static_cast<float>(i);
  }
  // An unusable prior ranks last.
  priors[static_cast<std::size_t>(std::find(scene.truth.begin(), scene.truth.end(), 0) -
                                  scene.truth.begin())] = NAN;
  // Two iterations leave room for one hypothesis: it comes from the four smallest priors.
  for (int32_t iterations : {300, 2}) {
    scene.description.ransacIterations = iterations;
    ASSERT_TRUE(estimator.estimatePoseFromPoints(scene.target, scene.camera2d, priors, flags, pose,
                                                 false, scene.description))
        << iterations << " iterations";
    EXPECT_EQ(flags, scene.truth);
    EXPECT_LT(rotationError(pose, scene.pose), 1e-3f);
  }
  // With one iteration no hypothesis is drawn: failure, not an unset homography.
  scene.description.ransacIterations = 1;
  EXPECT_FALSE(estimator.estimatePoseFromPoints(scene.target, scene.camera2d, priors, flags, pose,
                                                false, scene.description));
  EXPECT_EQ(flags, std::vector<int32_t>(scene.truth.size(), 0));
}

// One iteration is enough for RANSAC on clean data but leaves PROSAC nothing to draw: a
// prior list of another length must select RANSAC.
TEST_F(HomographyPoseEstimatorTest, PriorsOfAnotherLengthSelectRansac) {
  PlanarScene scene;
  scene.description.usePriors = true;
  scene.description.ransacIterations = 1;
  scene.generate(40, 0.0, 0.0f, 10);
  const std::vector<float> tooFew(scene.truth.size() - 1, 1.0f);
  EXPECT_TRUE(estimator.estimatePoseFromPoints(scene.target, scene.camera2d, tooFew, flags, pose,
                                               false, scene.description));
  EXPECT_EQ(flags, scene.truth);
  const std::vector<float> matching(scene.truth.size(), 1.0f);
  EXPECT_FALSE(estimator.estimatePoseFromPoints(scene.target, scene.camera2d, matching, flags, pose,
                                                false, scene.description));
}

// Lens distortion is removed before the homography is estimated; already normalised points
// are used as given.
TEST_F(HomographyPoseEstimatorTest, DistortedPixelsAndNormalisedPointsGiveThePose) {
  PlanarScene scene(2, {-0.2, 0.05, 0.001, -0.001});
  scene.generate(60, 0.2, 0.0f, 7);
  ASSERT_TRUE(estimator.estimatePoseFromPoints(scene.target, scene.camera2d, {}, flags, pose, false,
                                               scene.description));
  EXPECT_EQ(flags, scene.truth);
  EXPECT_LT(rotationError(pose, scene.pose), 2e-3f);
  EXPECT_LT(translationError(pose, scene.pose), 2e-3f);

  Points normalizedTarget;
  Points normalizedCamera;
  for (std::size_t i = 0; i < scene.target.size(); ++i) {
    normalizedTarget.emplace_back(scene.target[i].x / kTargetSide - 0.5f,
                                  scene.target[i].y / kTargetSide - 0.5f);
    float x, y;
    scene.camera.unproject(scene.camera2d[i].x, scene.camera2d[i].y, x, y);
    normalizedCamera.emplace_back(x, y);
  }
  TooN::SE3<float> normalizedPose;
  ASSERT_TRUE(estimator.estimatePoseFromPoints(normalizedTarget, normalizedCamera, {}, flags,
                                               normalizedPose, true, scene.description));
  EXPECT_EQ(flags, scene.truth);
  EXPECT_LT(rotationError(normalizedPose, scene.pose), 2e-3f);
}

TEST_F(HomographyPoseEstimatorTest, ThreeFloatPointsGiveTheSameResult) {
  PlanarScene scene;
  scene.generate(50, 0.2, 0.5f, 8);
  std::vector<std::array<float, 3>> target;
  std::vector<std::array<float, 3>> camera;
  for (std::size_t i = 0; i < scene.target.size(); ++i) {
    target.push_back({scene.target[i].x, scene.target[i].y, 9.0f});
    camera.push_back({scene.camera2d[i].x, scene.camera2d[i].y, -1.0f});
  }
  engineRandomEngine().seed(99);
  ASSERT_TRUE(estimator.estimatePose(target, camera, {}, flags, pose, false, scene.description));
  std::vector<int32_t> pointFlags;
  TooN::SE3<float> pointPose;
  engineRandomEngine().seed(99);
  ASSERT_TRUE(estimator.estimatePoseFromPoints(scene.target, scene.camera2d, {}, pointFlags,
                                               pointPose, false, scene.description));
  EXPECT_EQ(flags, pointFlags);
  EXPECT_EQ(translationError(pose, pointPose), 0.0f);
}

TEST(RansacIterationCountTest, SamplesForConfidenceCappedAtTheBudget) {
  struct Case {
    double confidence;
    double outlierRatio;
    int32_t sampleSize;
    int32_t maxIterations;
    int32_t expected;
  };
  const Case cases[] = {
      {0.999, 0.5, 4, 1000, 107},  // ln(0.001) / ln(1 - 0.5^4) = 107.03
      {0.999, 0.3, 4, 1000, 25},   // 25.16
      {0.999, 0.5, 2, 1000, 24},   // squared directly: 24.01
      {0.999, 0.5, 4, 50, 50},     // capped
      {0.999, 1.0, 4, 80, 80},     // no inlier: the budget
      {0.999, 0.0, 4, 80, 0},      // no outlier: nothing to draw
      {1.0, 0.5, 4, 1000, 1000},   // certainty: the budget
      {0.999, 0.5, 4, -3, -3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HomographyPoseEstimator::ransacIterationCount(c.confidence, c.outlierRatio,
                                                            c.sampleSize, c.maxIterations),
              c.expected)
        << c.confidence << " " << c.outlierRatio << " " << c.sampleSize << " " << c.maxIterations;
  }
}

TEST(SampleDegeneracyTest, NewestPointAgainstEveryEarlierPair) {
  struct Case {
    std::string name;
    Points points;
    int32_t count;
    bool nonDegenerate;
  };
  const std::vector<Case> cases = {
      {"general position", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 4, true},
      {"collinear with the first pair", {{0, 0}, {1, 0}, {0, 1}, {2, 0}}, 4, false},
      {"collinear with a later pair", {{5, 5}, {0, 0}, {0, 1}, {0, 3}}, 4, false},
      {"repeats an earlier point", {{0, 0}, {1, 0}, {0, 1}, {1, 0}}, 4, false},
      {"older points are not tested among themselves", {{0, 0}, {1, 0}, {2, 0}, {0, 1}}, 4, true},
      {"two points", {{1, 1}, {1, 1}}, 2, true},
      {"count beyond the list", {{0, 0}, {1, 0}}, 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HomographyPoseEstimator::isSampleNonDegenerate(c.points, c.count), c.nonDegenerate)
        << c.name;
  }
}

}  // namespace
}  // namespace velmar
