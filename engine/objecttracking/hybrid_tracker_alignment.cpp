// Alignment verification against the map's features and the object's pose in an external
// pose source's frame.

#include <TooN/so3.h>

#include <cmath>
#include <map>

#include "engine/map/map_guards.h"
#include "engine/objecttracking/hybrid_tracker.h"
#include "engine/slam/map_point_refinding.h"
#include "engine/solvers/angle_axis.h"

namespace velmar {
namespace {

// The dot product of two unit axes exceeds this when they are less than 30 degrees apart.
constexpr float kCos30Degrees = 0.8660254f;

// Returns axis times angle. The elements are copied because rotationLog() takes a plain row-major
// array.
TooN::Vector<3, float> rotationVectorOf(const TooN::SO3<float>& rotation) {
  const TooN::Matrix<3, 3, float>& m = rotation.get_matrix();
  float rowMajor[9];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) rowMajor[3 * r + c] = m(r, c);
  }
  float vector[3];
  rotationLog(rowMajor, vector);
  return TooN::makeVector(vector[0], vector[1], vector[2]);
}

TooN::SO3<float> rotationFromVector(const TooN::Vector<3, float>& vector) {
  const float r[3] = {vector[0], vector[1], vector[2]};
  float rowMajor[9];
  angleAxisToRotationMatrix(r, rowMajor);
  TooN::Matrix<3, 3, float> m;
  for (int row = 0; row < 3; ++row) {
    for (int c = 0; c < 3; ++c) m(row, c) = rowMajor[3 * row + c];
  }
  // TooN's SO3 re-orthonormalises the matrix (Gram-Schmidt) on construction.
  return TooN::SO3<float>(m);
}

}  // namespace

// Tests a pose against what the map saw from similar viewpoints. Points observed by nearby key
// frames are projected with the pose and searched for in the image by descriptor, and the pose
// passes if enough of them turn up close to their projection.
bool HybridTracker::verifyAlignment(const KeyFrame& frame, const TooN::SE3<float>& pose) {
  const TooN::Matrix<3, 3, float>& rotation = pose.get_rotation().get_matrix();
  const TooN::Vector<3, float> centre = pose * modelScale.boundingSphereCenter;
  const float radius = modelScale.boundingSphereRadius;
  // Distance to the object in units of its radius, at least 1 so the search region does not shrink
  // to nothing near the object. A radius of 0.1 seen from 0.5 gives g = 5 and half-axes of 0.25
  // sideways, 0.5 ahead and 0.75 behind.
  const float g = std::max(std::sqrt(centre * centre) / radius, 1.0f);
  const float lateral = 0.5f * g * radius;
  const float front = g * radius;
  const float behind = 1.5f * g * radius;
  // The third row of a map-to-camera rotation is the camera's viewing direction in map
  // coordinates.
  const TooN::Vector<3, float> axis = rotation[2];
  const CameraModel_<float>& camera = frame->cameraModel;

  MapReader reader(*map_);
  std::map<int, std::shared_ptr<SDTrackingPoint>> candidates;
  for (const KeyFrame& keyFrame : reader.keyFrames()) {
    const TooN::SE3<float>& keyPose = keyFrame.camFromWorld();
    const TooN::Matrix<3, 3, float>& keyRotation = keyPose.get_rotation().get_matrix();
    const TooN::Vector<3, float> keyAxis = keyRotation[2];
    const TooN::Vector<3, float> keyCentre =
        -(keyRotation.T() * keyPose.get_translation());
    // The key frame's camera centre, expressed in the current camera's coordinates; the sign of
    // p[2] chooses between the front and rear half-axis.
    const TooN::Vector<3, float> p = pose * keyCentre;
    const float h = p[2] > 0.0f ? front : behind;
    const float ellipsoid = p[0] * p[0] / (lateral * lateral) +
                            p[1] * p[1] / (lateral * lateral) + p[2] * p[2] / (h * h);
    // Both tests are written negated so that a NaN also rejects the key frame.
    if (!(axis * keyAxis > kCos30Degrees) || !(ellipsoid <= 1.0f)) continue;

    const TooN::Vector<3, float> viewRotation = rotationVectorOf(keyPose.get_rotation().inverse());
    for (const auto& [mapPoint, measurement] : reader.observationsInKeyFrame(keyFrame)) {
      if (mapPoint->bad || !mapPoint->isInitialized) continue;
      // A point seen by several key frames is created once and gathers one observation from each.
      // Points that do not project into the image with this pose are left out.
      auto entry = candidates.find(mapPoint.index());
      if (entry == candidates.end()) {
        auto point = std::make_shared<SDTrackingPoint>(mapPoint);
        point->sceneLevel = mapPoint.sourceLevel();
        point->found = false;
        point->worldPos = mapPoint.worldPos();
        if (!point->project(pose, camera)) continue;
        entry = candidates.emplace(mapPoint.index(), std::move(point)).first;
      }
      SDTrackingPoint& point = *entry->second;
      std::lock_guard<std::mutex> lock(point.mutex);
      point.observations.push_back(PointObservation{measurement.desc, keyCentre, viewRotation,
                                                    measurement.level, measurement.orientation});
    }
  }

  std::vector<std::shared_ptr<SDTrackingPoint>> points;
  points.reserve(candidates.size());
  for (auto& [index, point] : candidates) points.push_back(point);
  // Too few candidates to judge by, so the pose passes: 299 points skip the check, 300 go through
  // it.
  if (points.size() < kVerificationMinPoints) return true;

  std::array<int, 4> counts{};
  refindMapPointsInKeyFrame(counts, frame, points, 12, 80, 0.9f, true, false, nullptr);
  int verified = 0;
  for (const auto& point : points) {
    // Only matches on levels 0 and 1 within two pixels of their projection support the pose.
    if (!point->found || point->sceneLevel > 1) continue;
    const TooN::Vector<2, float> offset = point->pixFound - point->pixProjected;
    if (std::sqrt(offset * offset) <= 2.0f) ++verified;
  }
  const int matched = counts[0] + counts[1];
  const float ratio = matched > 0 ? static_cast<float>(verified) / static_cast<float>(matched) : 0.0f;
  // Both limits must hold. Of 100 matches ten must be verified; of 40 matches four would meet the
  // ratio, but six are still needed.
  return verified >= 6 && ratio >= 0.1f;
}

// Learns the map's metric scale and the object's pose in the external frame. fillResult() calls it
// only for reported frames that carry an external pose.
void HybridTracker::updateExternalAlignment(const KeyFrame& frame) {
  const TooN::SE3<float>& external = frame.externalPose();
  {
    MapReader reader(*map_);
    const double size = reader.physicalSize();
    // 0 or a negative size other than the "unset" -1 counts as none: dividing by it would
    // make the bridged pose non-finite.
    if (size > 0.0) metricScale = size;
  }
  // A bridged pose was itself derived from the alignment, so learning from it would only confirm
  // the old value.
  const bool goodFrame = trackedBothPasses && consecutiveFailures == 0;
  if (goodFrame) {
    targetOffsetEstimator_.addSample(external.inverse(), currentPose);
    const double scale = targetOffsetEstimator_.estimate();
    if (targetOffsetEstimator_.update(0.0001, 0.00001, 0.0001) && std::isfinite(scale) &&
        scale > 0.0) {
      estimatedScale = scale;
    }
  }
  // The estimate wins when it differs from the current scale by more than 5 percent: 0.22 replaces
  // 0.20, but 0.205 does not. An unset scale of -1 gives a ratio above 1, so any accepted estimate
  // replaces it.
  if (estimatedScale != -1.0 && std::fabs((metricScale - estimatedScale) / metricScale) > 0.05) {
    metricScale = estimatedScale;
  }
  if (metricScale == -1.0) return;

  TooN::SE3<float> scaled = currentPose;
  // Scaling must come before the composition, because external poses and map poses use different
  // length units.
  scaled.get_translation() *= static_cast<float>(metricScale);
  const TooN::SE3<float> world = external.inverse() * scaled;
  AlignmentSample sample;
  sample.translation = world.get_translation();
  sample.rotation = rotationVectorOf(world.get_rotation());

  if (!goodFrame) {
    // The mean may only span an unbroken run of good frames.
    alignmentSamples.clear();
    return;
  }
  alignmentSamples.push_back(sample);
  AlignmentSample mean;
  for (const AlignmentSample& s : alignmentSamples) {
    mean.translation += s.translation;
    mean.rotation += s.rotation;
  }
  const float n = static_cast<float>(alignmentSamples.size());
  mean.translation /= n;
  mean.rotation /= n;
  // Trimmed after averaging, so with ten samples kept the mean covers those and the new one.
  if (alignmentSamples.size() > kMaxAlignmentSamples) {
    alignmentSamples.erase(alignmentSamples.begin());
  }

  const TooN::Vector<3, float> translation = worldFromObject.get_translation();
  const TooN::Vector<3, float> rotation = rotationVectorOf(worldFromObject.get_rotation());
  // Translation error is taken relative to the mean's length, and the small constant prevents a
  // division by zero.
  const float meanLength = std::sqrt(mean.translation * mean.translation) + 1e-9f;
  float distance = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const float dt = (translation[i] - mean.translation[i]) / meanLength;
    const float dr = rotation[i] - mean.rotation[i];
    distance += dt * dt + dr * dr;
  }
  // Small changes keep the stored pose, which holds the alignment still. At a mean length of 1, a
  // shift of 0.03 replaces it and one of 0.01 does not.
  if (std::sqrt(distance) >= 0.02f) {
    worldFromObject = TooN::SE3<float>(rotationFromVector(mean.rotation), mean.translation);
    externalAlignmentValid = true;
  }
}

}  // namespace velmar
