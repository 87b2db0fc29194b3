// Cylinder targets: descriptor gates, PnP poses and clusters on synthetic correspondences whose
// camera points are exact projections of the entry's cylinder points under a known pose.
#include <gtest/gtest.h>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <Eigen/Core>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/recognition/base_classification.h"

namespace velmar {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr float kCircumference = 1.25f;  // normalised target units
constexpr float kHalfHeight = 0.375f;    // a 4:3 label: height / width / 2

zentavio::sdk::CameraFrameMetadata metadata() {
  return zentavio::sdk::CameraFrameMetadata(60.0f, {kWidth, kHeight},
                                            zentavio::sdk::CameraPosition::Back, 2, 0);
}

CameraModel_<float> camera() {
  CameraModel_<float> model;
  model.setFromFrameMetadata(kWidth, kHeight, metadata());
  return model;
}

// A point of the label at normalised (x, y) on a cylinder with its axis along z: the label's
// centre column faces +y, its top edge is at z = 2 * kHalfHeight.
std::array<float, 4> labelPoint(float x, float y) {
  const float radius = kCircumference / 6.2831855f;
  const float angle = 6.2831855f / kCircumference * x + 1.5707964f;
  return {radius * std::cos(angle), radius * std::sin(angle), kHalfHeight - y, 0.0f};
}

// Upright cylinder facing the camera (label centre towards it, label top up in the image),
// turned by `turn` (axis times angle) and shifted to `translation`.
TooN::SE3<float> cylinderPose(const TooN::Vector<3, float>& turn,
                              const TooN::Vector<3, float>& translation) {
  TooN::Matrix<3, 3, float> facing = TooN::Zeros;
  facing(0, 0) = -1.0f;
  facing(1, 2) = -1.0f;
  facing(2, 1) = -1.0f;
  return TooN::SE3<float>(TooN::SO3<float>(turn) * TooN::SO3<float>(facing), translation);
}

std::array<float, 2> project(const TooN::SE3<float>& pose, const std::array<float, 4>& point) {
  const TooN::Vector<3, float> p = pose * TooN::makeVector(point[0], point[1], point[2]);
  const CameraModel_<float> model = camera();
  return {model.focalLength(0) * p[0] / p[2] + model.projCenter(0),
          model.focalLength(1) * p[1] / p[2] + model.projCenter(1)};
}

// An entry of `count` label points with random descriptor rows of `rowBytes`, and the camera
// key points of every pose in `poses` (each instance in turn) whose descriptors are the
// entry's with the first `flippedBits` bits inverted.
struct CylinderScene {
  ZTMTTarget entry;
  std::vector<InterestPoint> framePoints;
  Layer<unsigned char> frameDescriptors;

  CylinderScene(int count, int rowBytes, int flippedBits,
                const std::vector<TooN::SE3<float>>& poses) {
    std::mt19937 generator(11);
    std::uniform_real_distribution<float> x(-0.3f, 0.3f);
    std::uniform_real_distribution<float> y(-0.3f, 0.3f);
    std::uniform_int_distribution<int> byte(0, 255);
    entry.model->info.isCylinder = 1;
    entry.model->info.baseCircumference = kCircumference;
    entry.model->info.name = "can";
    entry.descriptors = Layer<unsigned char>(rowBytes, count);
    for (int i = 0; i < count; ++i) {
      InterestPoint point;
      point.coordsNormed = {x(generator), y(generator)};
      entry.keyPoints.push_back(point);
      entry.cylinderPoints.push_back(labelPoint(point.coordsNormed[0], point.coordsNormed[1]));
      for (int b = 0; b < rowBytes; ++b) {
        entry.descriptors.row(i)[b] = static_cast<unsigned char>(byte(generator));
      }
    }
    const int rows = count * static_cast<int>(poses.size());
    frameDescriptors = Layer<unsigned char>(rowBytes, rows);
    int row = 0;
    for (const TooN::SE3<float>& pose : poses) {
      for (int i = 0; i < count; ++i, ++row) {
        InterestPoint point;
        point.coordsPixel = project(pose, entry.cylinderPoints[static_cast<std::size_t>(i)]);
        framePoints.push_back(point);
        std::copy(entry.descriptors.row(i), entry.descriptors.row(i) + rowBytes,
                  frameDescriptors.row(row));
        for (int bit = 0; bit < flippedBits; ++bit) {
          frameDescriptors.row(row)[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        }
      }
    }
  }

  std::vector<RecognitionCandidate> verify(int32_t maxResults) const {
    BaseClassification classification;
    std::vector<RecognitionCandidate> candidates;
    classification.verifyCylinderCandidate(candidates, entry, {kWidth, kHeight}, framePoints,
                                           frameDescriptors, Layer<unsigned char>(), metadata(),
                                           maxResults);
    return candidates;
  }
};

void expectPoseNear(const TooN::SE3<float>& found, const TooN::SE3<float>& truth) {
  const TooN::SO3<float> difference = found.get_rotation() * truth.get_rotation().inverse();
  EXPECT_LT(TooN::norm(difference.ln()), 1e-3f);
  EXPECT_LT(TooN::norm(found.get_translation() - truth.get_translation()), 1e-3f)
      << found.get_translation() << " vs " << truth.get_translation();
}

const TooN::SE3<float> kTruth =
    cylinderPose(TooN::makeVector(0.1f, -0.2f, 0.15f), TooN::makeVector(0.05f, kHalfHeight, 1.5f));

TEST(CylinderVerificationTest, MatchGatesAndTheRecoveredPose) {
  struct Case {
    int count;
    int rowBytes;
    int flippedBits;
    bool found;
  };
  const Case cases[] = {
      {19, 32, 0, false},   // too few matches
      {20, 32, 0, true},    // enough: PnP runs
      {20, 64, 85, true},   // 85 is close for 64-byte rows
      {20, 32, 85, false},  // but not for 32-byte rows
      {20, 32, 79, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.count << " points, " << c.rowBytes << " bytes, " << c.flippedBits << " bits");
    engineRandomEngine().seed(3);
    const CylinderScene scene(c.count, c.rowBytes, c.flippedBits, {kTruth});
    const std::vector<RecognitionCandidate> candidates = scene.verify(1);
    ASSERT_EQ(candidates.size(), c.found ? 1u : 0u);
    if (!c.found) continue;
    const RecognitionCandidate& candidate = candidates[0];
    EXPECT_TRUE(candidate.verified);
    EXPECT_EQ(candidate.model.get(), scene.entry.model.get());
    EXPECT_EQ(candidate.matches, static_cast<uint32_t>(c.count));
    EXPECT_EQ(candidate.inliers, static_cast<uint32_t>(c.count));
    EXPECT_EQ(candidate.framePoints, 0u);
    expectPoseNear(candidate.pose, kTruth);
  }
}

TEST(CylinderVerificationTest, AmbiguousMatchesAreDropped) {
  // Two model rows with one descriptor: every frame point has its best and second-best match
  // at the same distance, a ratio of 1.
  engineRandomEngine().seed(3);
  CylinderScene scene(30, 32, 0, {kTruth});
  for (int i = 0; i < 30; i += 2) {
    std::copy(scene.entry.descriptors.row(i), scene.entry.descriptors.row(i) + 32,
              scene.entry.descriptors.row(i + 1));
  }
  EXPECT_TRUE(scene.verify(1).empty());  // 0 of 30 pass the ratio test
}

TEST(CylinderVerificationTest, PnpWithoutAPoseGivesAnUnverifiedCandidate) {
  const CameraModel_<float> model = camera();
  const Eigen::Matrix3f cameraMatrix = model.spaceConversionMatrix;
  std::vector<Eigen::Vector3f> points;
  std::vector<Eigen::Vector2f> observations;
  for (int i = 0; i < 7; ++i) {
    const std::array<float, 4> point = labelPoint(-0.3f + 0.1f * i, 0.05f * i - 0.2f);
    points.emplace_back(point[0], point[1], point[2]);
    const std::array<float, 2> pixel = project(kTruth, point);
    observations.emplace_back(pixel[0], pixel[1]);
  }
  RecognitionCandidate candidate;
  candidate.verified = true;
  candidate.inliers = 5;
  // Seven correspondences are fewer than the eight inliers a pose needs: the estimator
  // reports the identity.
  BaseClassification::estimatePoseByPnp(cameraMatrix, observations, points,
                                        std::vector<float>(7, 1.0f), candidate);
  EXPECT_FALSE(candidate.verified);
  EXPECT_EQ(candidate.inliers, 0u);
  EXPECT_EQ(candidate.targetIndex, -1);
}

TEST(CylinderVerificationTest, TwoInstancesGiveTwoCandidatesWhenSeveralAreWanted) {
  const TooN::SE3<float> left =
      cylinderPose(TooN::makeVector(0.0f, 0.1f, 0.0f), TooN::makeVector(-0.45f, kHalfHeight, 1.6f));
  const TooN::SE3<float> right =
      cylinderPose(TooN::makeVector(0.1f, -0.1f, 0.0f), TooN::makeVector(0.45f, kHalfHeight, 1.6f));
  engineRandomEngine().seed(3);
  const CylinderScene scene(30, 32, 0, {left, right});
  // Each instance forms one or more clusters of camera points (the clusters agree in their
  // point spacing); every cluster with a pose gives a candidate of the instance it lies on.
  const std::vector<RecognitionCandidate> several = scene.verify(3);
  ASSERT_GE(several.size(), 2u);
  uint32_t leftMatches = 0;
  uint32_t rightMatches = 0;
  for (const RecognitionCandidate& candidate : several) {
    EXPECT_EQ(candidate.model.get(), scene.entry.model.get());
    const bool onLeft = candidate.pose.get_translation()[0] < 0.0f;
    expectPoseNear(candidate.pose, onLeft ? left : right);
    (onLeft ? leftMatches : rightMatches) += candidate.matches;
  }
  EXPECT_GT(leftMatches, 0u);
  EXPECT_GT(rightMatches, 0u);
  EXPECT_LE(leftMatches, 30u);
  EXPECT_LE(rightMatches, 30u);
  // One wanted: a single pose from all 60 matches (RANSAC keeps one of the instances).
  const std::vector<RecognitionCandidate> one = scene.verify(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].matches, 60u);
  EXPECT_GE(one[0].inliers, 30u);
}

}  // namespace
}  // namespace velmar
