#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/estimators/pnp_ransac_estimator.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/recognition/base_classification.h"
#include "engine/recognition/descriptor_matching.h"

namespace velmar {
namespace {

constexpr int kShortDescriptorBytes = 32;
constexpr float kShortRowMaxDistance = 80.0f;
constexpr float kLongRowMaxDistance = 100.0f;
constexpr double kMaxDistanceRatio = 0.8;
constexpr std::size_t kMinimumMatches = 20;

constexpr float kPnpConfidence = 0.99f;
constexpr int kPnpMinimumInliers = 8;
constexpr int kPnpIterations = 300;
constexpr int kPnpSampleSize = 8;
constexpr float kPnpInlierRatio = 0.02f;
constexpr float kPnpThreshold = 5.991f;
constexpr double kTwoPi = 6.283185307179586;

// Rows of the rotation made orthonormal by Gram-Schmidt, first row first.
TooN::Matrix<3, 3, float> orthonormalRows(const LayoutPose& pose) {
  TooN::Vector<3, float> rows[3];
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      rows[row][column] = static_cast<float>(pose[static_cast<std::size_t>(4 * row + column)]);
    }
  }
  for (int row = 0; row < 3; ++row) {
    for (int earlier = 0; earlier < row; ++earlier) {
      rows[row] -= (rows[row] * rows[earlier]) * rows[earlier];
    }
    rows[row] /= TooN::norm(rows[row]);
  }
  TooN::Matrix<3, 3, float> rotation;
  for (int row = 0; row < 3; ++row) rotation[row] = rows[row];
  return rotation;
}

}  // namespace

void BaseClassification::verifyCylinderCandidate(
    std::vector<RecognitionCandidate>& candidates, const ZTMTTarget& entry,
    std::array<int32_t, 2> imageSize, const std::vector<InterestPoint>& framePoints,
    const Layer<unsigned char>& frameDescriptors, const BaseLayer<unsigned char>& /*mask*/,
    const zentavio::sdk::CameraFrameMetadata& metadata, int32_t maxResults) {
  if (entry.keyPoints.empty() ||
      static_cast<std::size_t>(entry.descriptors.height) != entry.keyPoints.size() ||
      entry.cylinderPoints.size() != entry.keyPoints.size() || framePoints.empty() ||
      static_cast<std::size_t>(frameDescriptors.height) != framePoints.size()) {
    return;
  }
  std::vector<std::vector<PointMatch>> nearest;
  matchTwoNearest(frameDescriptors, entry.descriptors, nearest, 2);
  const float maxDistance =
      frameDescriptors.width <= kShortDescriptorBytes ? kShortRowMaxDistance : kLongRowMaxDistance;
  std::vector<PointMatch> kept;
  for (std::vector<PointMatch>& list : nearest) {
    if (list.size() < 2) continue;
    PointMatch first = list[0];
    std::swap(first.queryIndex, first.trainIndex);  // query: model point, train: frame point
    if (first.queryIndex < 0 || first.trainIndex < 0) continue;
    const float ratio = first.distance / list[1].distance;
    // A ratio that is not a number (two zero distances) fails the comparison.
    if (first.distance < maxDistance && static_cast<double>(ratio) < kMaxDistanceRatio) {
      kept.push_back(first);
    }
  }
  if (kept.size() < kMinimumMatches) return;

  CameraModel_<float> camera;
  camera.setFromFrameMetadata(imageSize[0], imageSize[1], metadata);
  const Eigen::Matrix3f cameraMatrix = camera.spaceConversionMatrix;

  std::vector<Eigen::Vector3f> points;
  std::vector<Eigen::Vector2f> observations;
  points.reserve(kept.size());
  observations.reserve(kept.size());
  for (const PointMatch& match : kept) {
    const std::array<float, 4>& point =
        entry.cylinderPoints[static_cast<std::size_t>(match.queryIndex)];
    const InterestPoint& frame = framePoints[static_cast<std::size_t>(match.trainIndex)];
    points.emplace_back(point[0], point[1], point[2]);
    observations.emplace_back(frame.coordsPixel[0], frame.coordsPixel[1]);
  }

  // One pose from all matches; when several targets may be reported, further poses from the
  // matches that no earlier pose explains, while enough of them remain. (Clusters of camera
  // points agreeing in their spacing split one instance into small patches whose poses are
  // far off: patches are compact, so the spacing across two of them never agrees with the
  // spacing inside.)
  std::vector<bool> inlierMask;
  std::vector<TooN::Vector<3, float>> origins;  // cylinder frame origins in the camera frame
  const auto minimumAxisDistance =
      static_cast<float>(2.0 * entry.model->info.baseCircumference / kTwoPi);
  while (points.size() >= kMinimumMatches) {
    const std::vector<float> weights(points.size(), 1.0f);
    RecognitionCandidate candidate;
    estimatePoseByPnp(cameraMatrix, observations, points, weights, candidate, &inlierMask);
    if (!candidate.verified) return;
    candidate.model = entry.model;
    candidate.matches = static_cast<uint32_t>(points.size());
    // Two solid cylinders cannot have axes closer than a diameter: a later pose that close to
    // an earlier one refits the leftovers of the same instance.
    const TooN::Vector<3, float> origin = candidate.pose.get_translation();
    bool sameInstance = false;
    for (const TooN::Vector<3, float>& earlier : origins) {
      sameInstance = sameInstance || TooN::norm(origin - earlier) < minimumAxisDistance;
    }
    if (!sameInstance) {
      origins.push_back(origin);
      candidates.push_back(std::move(candidate));
    }
    if (maxResults <= 1 || inlierMask.size() != points.size()) return;
    std::size_t unexplained = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (inlierMask[i]) continue;
      points[unexplained] = points[i];
      observations[unexplained] = observations[i];
      ++unexplained;
    }
    if (unexplained == points.size()) return;  // nothing explained: the same pose again
    points.resize(unexplained);
    observations.resize(unexplained);
  }
}

void BaseClassification::estimatePoseByPnp(const Eigen::Matrix3f& cameraMatrix,
                                           const std::vector<Eigen::Vector2f>& observations,
                                           const std::vector<Eigen::Vector3f>& points,
                                           const std::vector<float>& weights,
                                           RecognitionCandidate& candidate,
                                           std::vector<bool>* inlierMask) {
  candidate = RecognitionCandidate();
  PnpRansacEstimator estimator(cameraMatrix, points, observations, weights);
  estimator.setParameters(kPnpConfidence, kPnpMinimumInliers, kPnpIterations, kPnpSampleSize,
                          kPnpInlierRatio, kPnpThreshold, false, false);
  LayoutPose pose = identityLayoutPose();
  std::vector<bool> inliers;
  int inlierCount = 0;
  float error = 0.0f;
  estimator.run(pose, inliers, inlierCount, error);
  if (inlierMask != nullptr) *inlierMask = inliers;
  if (isIdentityPose(pose) || inlierCount == 0) {
    candidate.verified = false;
    return;
  }
  candidate.verified = true;
  const TooN::Vector<3, float> translation = TooN::makeVector(
      static_cast<float>(pose[12]), static_cast<float>(pose[13]), static_cast<float>(pose[14]));
  candidate.pose = TooN::SE3<float>(TooN::SO3<float>(orthonormalRows(pose)), translation);
  candidate.inliers = static_cast<uint32_t>(inlierCount);
}

}  // namespace velmar
