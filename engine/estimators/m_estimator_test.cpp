#include "engine/estimators/m_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/estimators/pose_estimation_test_support.h"

namespace velmar {
namespace {

TEST(MEstimatorTest, RobustWeightByLossKind) {
  struct Case {
    int kind;
    double r2;
    double s2;
    double weight;
  };
  const Case cases[] = {
      {3, 4.0, 16.0, 0.5625},  // Tukey (1 - 1/4)^2
      {3, 16.0, 16.0, 0.0},    // Tukey at the scale
      {3, 17.0, 16.0, 0.0},    // Tukey beyond the scale
      {3, 0.0, 16.0, 1.0},     // Tukey exact fit
      {1, 16.0, 4.0, 0.5},     // Huber sqrt(s2 / r2)
      {1, 1.0, 4.0, 1.0},      // Huber inside the scale
      {2, 4.0, 4.0, 0.5},      // Cauchy 1 / (1 + 1)
      {3, 0.0, 0.0, 1.0},      // exact fit against a zero scale: 1, not 0/0
      {2, 0.0, 0.0, 1.0},      // the same for Cauchy
      {1, 0.0, 0.0, 1.0},      // and Huber
      {3, 1.0, 0.0, 0.0},      // any error against a zero scale: Tukey rejects
      {0, 100.0, 1.0, 1.0},    // no loss
      {5, 100.0, 1.0, 1.0},    // kinds without a weight here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " r2 " << c.r2 << " s2 " << c.s2);
    EXPECT_DOUBLE_EQ(MEstimator::robustWeight(c.r2, c.s2, c.kind), c.weight);
  }
}

TEST(MEstimatorTest, SquaredScaleOfOtherKindsIsTheUnsortedMean) {
  std::vector<double> values = {6.0, 1.0, 3.0, 2.0};
  EXPECT_DOUBLE_EQ(MEstimator::robustSquaredScale(values, 0), 3.0);
  EXPECT_EQ(values, (std::vector<double>{6.0, 1.0, 3.0, 2.0}));
}

TEST(MEstimatorTest, SquaredScaleUsesTheUpperMedianWithSmallSampleCorrection) {
  struct Case {
    int kind;
    double tuning;
  };
  for (const Case& c : {Case{1, 1.345}, Case{2, 4.6851}, Case{3, 4.6851}}) {
    std::vector<double> values = {6.0, 1.0, 3.0, 2.0};
    // n = 4: median values[2] = 3 after sorting; correction 1 + 5 / 2.
    const double scale = std::sqrt(3.0) * 3.5 * 1.4826 * c.tuning;
    EXPECT_NEAR(MEstimator::robustSquaredScale(values, c.kind), scale * scale, 1e-9)
        << "kind " << c.kind;
    EXPECT_EQ(values, (std::vector<double>{1.0, 2.0, 3.0, 6.0}));
  }
}

TEST(MEstimatorTest, SquaredScaleSmallSampleEdges) {
  // n = 3: 2n - 6 = 0, the correction is infinite and every Tukey weight becomes 1.
  std::vector<double> three = {1.0, 4.0, 9.0};
  const double infinite = MEstimator::robustSquaredScale(three, 3);
  EXPECT_TRUE(std::isinf(infinite));
  EXPECT_DOUBLE_EQ(MEstimator::robustWeight(9.0, infinite, 3), 1.0);
  // n = 1: the unsigned 2n - 6 wraps, the correction vanishes.
  std::vector<double> one = {4.0};
  const double scale = 2.0 * 1.4826 * 4.6851;
  EXPECT_NEAR(MEstimator::robustSquaredScale(one, 3), scale * scale, 1e-9);
  // Nothing to estimate from: 0 rather than a read past the list.
  std::vector<double> none;
  EXPECT_EQ(MEstimator::robustSquaredScale(none, 3), 0.0);
  EXPECT_EQ(MEstimator::robustSquaredScale(none, 0), 0.0);
}

// A camera at the true pose looking at points whose found pixels are their exact
// projections, apart from the offsets the tests add.
struct MEstimatorStepTest : public ::testing::Test {
  testing::TrackingScene scene =
      testing::makeTrackingScene(testing::makeCamera(500.0f, 510.0f), 100, 0.0f, 0.0f, 11u);
  MEstimator estimator;

  // Projects every found point at `pose` and computes its Jacobian, as an iteration does.
  void projectAll(const TooN::SE3<float>& pose) {
    for (TrackingPoint* point : scene.points) {
      if (point->found && point->project(pose, scene.frame->cameraModel)) {
        point->computePoseJacobian();
      }
    }
  }
};

// Tight inliers (0.1 px) and two points off by 2.5 px and 3.5 px: the data scale rejects
// both, the fixed 8 px^2 keeps the first (6.25 < 8) and rejects the second (12.25 > 8).
TEST_F(MEstimatorStepTest, DataScaleForTheFirstSixIterationsThenFixed) {
  std::mt19937 random(5u);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (TrackingPoint* point : scene.points) {
    point->pixFound += TooN::makeVector(noise(random), noise(random));
  }
  scene.points[10]->pixFound[0] += 2.5f;
  scene.points[20]->pixFound[1] += 3.5f;
  struct Case {
    int iterations;
    bool middleIsInlier;
  };
  for (const Case& c : {Case{6, false}, Case{7, true}, Case{50, true}}) {
    SCOPED_TRACE(c.iterations);
    for (TrackingPoint* point : scene.points) point->found = true;
    estimator.iterations = c.iterations;
    TooN::SE3<float> pose = scene.truePose;
    EstimationResult result;
    EXPECT_TRUE(estimator.estimatePose(scene.frame, scene.points, pose, result));
    EXPECT_EQ(scene.points[10]->isInlier, c.middleIsInlier);
    EXPECT_FALSE(scene.points[20]->isInlier);
    EXPECT_TRUE(scene.points[30]->isInlier);
    EXPECT_LT(testing::rotationDistance(pose, scene.truePose), 1e-3f);
  }
}

TEST_F(MEstimatorStepTest, NoIterationsLeaveThePoseAndTheMarks) {
  estimator.iterations = 0;
  const TooN::SE3<float> start = testing::perturbedPose(scene.truePose, 3.0f, 0.02f);
  TooN::SE3<float> pose = start;
  for (std::size_t i = 0; i < scene.points.size(); ++i) scene.points[i]->isInlier = i % 2 == 0;
  EstimationResult result;
  estimator.setLevelWeighting(false);
  EXPECT_TRUE(estimator.estimatePose(scene.frame, scene.points, pose, result));
  EXPECT_EQ(testing::rotationDistance(pose, start), 0.0f);
  EXPECT_EQ(testing::translationDistance(pose, start), 0.0f);
  EXPECT_EQ(result.inlierCount, 50);         // the marks the points came with
  EXPECT_FALSE(scene.points[0]->isVisible);  // nothing projected
  EXPECT_TRUE(estimator.levelWeighting);
}

TEST_F(MEstimatorStepTest, NoFoundPointLeavesThePoseAndStillSucceeds) {
  for (TrackingPoint* point : scene.points) point->found = false;
  TooN::SE3<float> pose = scene.truePose;
  EstimationResult result;
  EXPECT_TRUE(estimator.estimatePose(scene.frame, scene.points, pose, result));
  EXPECT_EQ(testing::translationDistance(pose, scene.truePose), 0.0f);
  EXPECT_EQ(result.inlierCount, 0);
  EXPECT_EQ(result.meanSquaredError, FLT_MAX);
}

TEST_F(MEstimatorStepTest, StepsWithoutAUsableScaleAreZero) {
  struct Case {
    const char* name;
    std::size_t found;  // found points, all exact unless offset
    float offset;       // added to the first found point
  };
  // All exact: median 0. Three points with one exact: the 0 median times the infinite
  // correction is not a number.
  for (const Case& c : {Case{"all exact", 100, 0.0f}, Case{"three, zero median", 3, 4.0f}}) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
      scene.points[i]->found = i < c.found;
      scene.points[i]->isInlier = i % 3 == 0;
    }
    scene.points[0]->pixFound[0] += c.offset;
    projectAll(scene.truePose);
    const TooN::Vector<6, float> step = estimator.computeStep(scene.frame, scene.points, 0.0);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(step[k], 0.0f) << k;
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
      EXPECT_EQ(scene.points[i]->isInlier, i % 3 == 0) << i;
    }
    scene.points[0]->pixFound[0] -= c.offset;
  }
}

// With three found points the small-sample correction makes the scale infinite: every
// weight is 1, whatever the loss, however large the error. With four, Tukey rejects.
TEST_F(MEstimatorStepTest, ThreeFoundPointsWeighAllOne) {
  const float offsets[] = {1.0f, 2.0f, 400.0f, 1.5f};
  for (std::size_t found : {3u, 4u}) {
    for (int kind : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << found << " found, kind " << kind);
      estimator.robustLossKind = kind;
      for (std::size_t i = 0; i < scene.points.size(); ++i) {
        scene.points[i]->found = i < found;
        scene.points[i]->pixFound = TooN::makeVector(0.0f, 0.0f);
      }
      projectAll(scene.truePose);
      for (std::size_t i = 0; i < found; ++i) {
        scene.points[i]->pixFound = scene.points[i]->pixProjected;
        scene.points[i]->pixFound[0] += offsets[i];
      }
      estimator.computeStep(scene.frame, scene.points, 0.0);
      const bool tukeyRejects = found == 4 && kind == 3;
      EXPECT_EQ(scene.points[2]->isInlier, !tukeyRejects);
      EXPECT_TRUE(scene.points[0]->isInlier);
      EXPECT_FALSE(scene.points[5]->isInlier);  // not found
    }
  }
}

// A found point that does not project (behind the camera, or off the image) is no inlier and
// leaves the step as it is without it.
TEST_F(MEstimatorStepTest, PointsThatDoNotProjectAddNothing) {
  const TooN::SE3<float> start = testing::perturbedPose(scene.truePose, 1.0f, 0.01f);
  projectAll(start);
  const TooN::Vector<6, float> reference =
      estimator.computeStep(scene.frame, scene.points, MEstimator::kFixedSquaredScale);
  auto behind = std::make_unique<TrackingPoint>();
  behind->worldPos = scene.truePose.inverse() * TooN::makeVector(0.2f, 0.1f, -2.0f);
  behind->found = true;
  behind->isInlier = true;
  auto offImage = std::make_unique<TrackingPoint>();
  offImage->worldPos = scene.truePose.inverse() * TooN::makeVector(3.0f, 0.0f, 2.0f);
  offImage->found = true;
  offImage->isInlier = true;
  scene.points.push_back(behind.get());
  scene.points.push_back(offImage.get());
  projectAll(start);
  const TooN::Vector<6, float> step =
      estimator.computeStep(scene.frame, scene.points, MEstimator::kFixedSquaredScale);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(step[k], reference[k]) << k;
  EXPECT_FALSE(behind->isInlier);
  EXPECT_FALSE(offImage->isInlier);
  scene.points.resize(scene.points.size() - 2);
}

}  // namespace
}  // namespace velmar
