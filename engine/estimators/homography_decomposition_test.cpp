#include "engine/estimators/homography_decomposition.h"

#include <gtest/gtest.h>

#include <TooN/so3.h>

#include <cmath>
#include <random>

#include "engine/estimators/homography_pose_estimator.h"

namespace velmar {
namespace {

using Matrix3x3f = std::array<float, 9>;
using Points = std::vector<Point2d_<float>>;

TooN::SE3<float> makePose(float rx, float ry, float rz, float tx, float ty, float tz) {
  return TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(rx, ry, rz)),
                          TooN::makeVector(tx, ty, tz));
}

float poseDistance(const TooN::SE3<float>& a, const TooN::SE3<float>& b) {
  const TooN::Vector<6, float> difference = (a * b.inverse()).ln();
  return std::sqrt(difference * difference);
}

// Target points on the plane z = 1 and their exact normalised images under the pose.
void makeScene(const TooN::SE3<float>& pose, Points& target, Points& camera) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> coordinate(-0.5f, 0.5f);
  for (int i = 0; i < 40; ++i) {
    const float x = coordinate(rng);
    const float y = coordinate(rng);
    const TooN::Vector<3, float> p = pose * TooN::makeVector(x, y, 1.0f);
    target.emplace_back(x, y);
    camera.emplace_back(p[0] / p[2], p[1] / p[2]);
  }
}

// The selection chain of the planar pose estimation: plane side through H (keep 4), through
// the candidate normals (keep 2), reprojection (keep 1).
HomographySolution selectPose(const Points& target, const Points& camera,
                              std::vector<HomographySolution> solutions, const Matrix3x3f& h) {
  std::vector<int> inliers(target.size());
  for (std::size_t i = 0; i < inliers.size(); ++i) inliers[i] = static_cast<int>(i);
  scoreSolutionsByPlaneSide(target, solutions, inliers, h, true);
  solutions.resize(4);
  scoreSolutionsByPlaneSide(target, solutions, inliers, h, false);
  solutions.resize(2);
  selectSolutionByReprojection(target, camera, solutions, inliers);
  return solutions.front();
}

// H = scale * [r1 r2 r3 + t] of a known pose: eight candidates with the true pose among
// them whatever the scale and sign of H; the selection chain picks it when H is scaled so
// that the target lies in front (positive third coordinate), as the estimation hands it over.
TEST(HomographyDecompositionTest, RegularHomographyGivesEightCandidatesAndTheTruePose) {
  struct Case {
    TooN::SE3<float> pose;
    float scale;
  };
  const Case cases[] = {
      {makePose(0.1f, -0.2f, 0.05f, 0.1f, -0.05f, 1.0f), 1.0f},
      {makePose(0.4f, 0.3f, -1.2f, -0.2f, 0.1f, 2.5f), 2.5f},
      {makePose(-0.6f, 0.1f, 2.0f, 0.3f, 0.3f, 0.8f), 0.3f},
      {makePose(0.3f, -0.2f, 0.1f, 0.05f, -0.03f, 1.2f), 0.4f},
      {makePose(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f), 1.7f},
  };
  for (const Case& c : cases) {
    for (float sign : {1.0f, -1.0f}) {
      SCOPED_TRACE(testing::Message() << "scale " << sign * c.scale << " pose " << c.pose.ln());
      Matrix3x3f h;
      HomographyPoseEstimator::planeHomographyFromPose(c.pose, h);
      for (float& entry : h) entry *= sign * c.scale;
      std::vector<HomographySolution> solutions;
      decomposeHomography(h, solutions);
      ASSERT_EQ(solutions.size(), 8u);
      float closest = 1e9f;
      for (const HomographySolution& solution : solutions) {
        closest = std::min(closest, poseDistance(solution.pose, c.pose));
        const auto& r = solution.pose.get_rotation().get_matrix();
        EXPECT_NEAR(TooN::determinant(r), 1.0f, 1e-5f);
      }
      EXPECT_LT(closest, 1e-4f);

      if (sign > 0.0f) {
        Points target;
        Points camera;
        makeScene(c.pose, target, camera);
        EXPECT_LT(poseDistance(selectPose(target, camera, solutions, h).pose, c.pose), 1e-4f);
      }
    }
  }
}

TEST(HomographyDecompositionTest, ScaledRotationGivesOneCandidateWithoutTranslation) {
  const Matrix3x3f rotation90 = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  for (float scale : {2.0f, -0.5f}) {
    Matrix3x3f h = rotation90;
    for (float& entry : h) entry *= scale;
    std::vector<HomographySolution> solutions(3);
    decomposeHomography(h, solutions);
    ASSERT_EQ(solutions.size(), 1u) << "scale " << scale;
    const auto& r = solutions[0].pose.get_rotation().get_matrix();
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) EXPECT_NEAR(r[row][col], rotation90[row * 3 + col], 1e-6f);
    }
    EXPECT_EQ(solutions[0].pose.get_translation()[0], 0.0f);
    EXPECT_EQ(solutions[0].translation, (std::array<float, 3>{0, 0, 0}));
  }
}

TEST(HomographyDecompositionTest, NonFiniteHomographyGivesNoCandidate) {
  Matrix3x3f h = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  h[4] = NAN;
  std::vector<HomographySolution> solutions(2);
  decomposeHomography(h, solutions);
  EXPECT_TRUE(solutions.empty());
}

HomographySolution candidate(double distance, std::array<float, 3> normal, float depth) {
  HomographySolution solution;
  solution.distance = distance;
  solution.normal = normal;
  solution.pose.get_translation() = TooN::makeVector(0.0f, 0.0f, depth - 1.0f);
  return solution;
}

// Only a quotient that truncates to at least 1 counts: 0.5 counts as little as a point
// behind the plane. Equal scores keep their order.
TEST(PlaneSideScoreTest, CountsQuotientsOfAtLeastOne) {
  const Points target = {Point2d_<float>(0.0f, 0.0f), Point2d_<float>(0.2f, -0.1f)};
  const std::vector<int> inliers = {0, 1};
  std::vector<HomographySolution> solutions = {
      candidate(4.0, {0, 0, 2}, 1),    // quotient 0.5: 0
      candidate(-1.0, {0, 0, 2}, 2),   // negative: 0
      candidate(1.0, {0, 0, 2}, 3),    // 2: both
      candidate(2.0, {0, 0, 2}, 4),    // exactly 1: both
      candidate(1.5, {1, 0, 1.4f}, 5)  // 0.933 and 1.067: one
  };
  scoreSolutionsByPlaneSide(target, solutions, inliers, {}, false);
  std::vector<float> order;
  std::vector<int> scores;
  for (const HomographySolution& s : solutions) {
    order.push_back(s.pose.get_translation()[2] + 1.0f);
    scores.push_back(s.score);
  }
  EXPECT_EQ(order, (std::vector<float>{3, 4, 5, 1, 2}));
  EXPECT_EQ(scores, (std::vector<int>{-2, -2, -1, 0, 0}));

  // Through the homography's third row instead of the normals.
  const Matrix3x3f h = {1, 0, 0, 0, 1, 0, 0, 0, 3};
  scoreSolutionsByPlaneSide(target, solutions, inliers, h, true);
  EXPECT_EQ(solutions[0].distance, 1.0);  // quotient 3
  EXPECT_EQ(solutions[0].score, -2);
}

TEST(ReprojectionSelectionTest, SmallestSumWinsFirstOnTiesAndBadDepthCosts) {
  const Points target = {Point2d_<float>(0.0f, 0.0f), Point2d_<float>(0.5f, 0.5f)};
  // Seen by a camera 1 unit behind the plane (depth 2).
  const Points camera = {Point2d_<float>(0.0f, 0.0f), Point2d_<float>(0.25f, 0.25f)};
  const std::vector<int> inliers = {0, 1};
  {
    std::vector<HomographySolution> solutions = {candidate(1, {}, 3), candidate(1, {}, 2),
                                                 candidate(1, {}, 2)};
    selectSolutionByReprojection(target, camera, solutions, inliers);
    EXPECT_EQ(solutions[0].pose.get_translation()[2], 1.0f);
    EXPECT_EQ(solutions[0].score, -1);
    EXPECT_EQ(solutions[1].score, 1);
    EXPECT_EQ(solutions[2].score, 1);
  }
  {
    // A depth below 0.001 costs 1e4 per point, more than any real error here.
    std::vector<HomographySolution> solutions = {candidate(1, {}, 0.0005f), candidate(1, {}, 50)};
    selectSolutionByReprojection(target, camera, solutions, inliers);
    EXPECT_EQ(solutions[0].pose.get_translation()[2], 49.0f);
  }
}

}  // namespace
}  // namespace velmar
