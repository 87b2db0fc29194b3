/*
 * Builds the first map points from two key frames whose poses are already set. Matches between the
 * current and the first key frame are triangulated in the current camera, moved to world
 * coordinates and filtered by radius, ray angle and, on request, pixel error. Survivors gather in
 * a candidate map keyed by current feature index while the map reader is alive. After it is
 * released they are unpacked into the two output vectors; nothing here inserts them into the map.
 */
#include "engine/initialization/two_view_points.h"

#include <TooN/se3.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/initialization/jacobian_test.h"
#include "engine/initialization/point_candidates.h"
#include "engine/initialization/two_view_geometry.h"
#include "engine/map/map_guards.h"

namespace velmar {

namespace {

// Descriptor gates in bits and as a ratio, both strict: 39 against 50 passes (0.78), 40 against 50
// does not.
constexpr float kMaxDistance = 60.0f;
constexpr float kMaxRatio = 0.8f;
constexpr float kMinParallaxDegrees = 3.0f;
// In squared pixels, so an error of up to about 2.24 pixels in each view is accepted.
constexpr float kMaxGivenPoseError = 5.0f;

// The inverse pose maps the camera's origin into the world, so its translation is the camera's
// position there.
TooN::Vector<3, float> cameraCentre(const TooN::SE3<float>& camFromWorld) {
  return camFromWorld.inverse().get_translation();
}

// The point must already be in this camera's coordinates. The result stays squared: an offset of 3
// and 4 pixels gives 25.
float squaredPixelError(const CameraModel_<float>& camera, const TooN::Vector<3, float>& point,
                        const std::array<float, 2>& pixel) {
  CameraModel_<float>::Vector2 projected;
  camera.projectPoint(CameraModel_<float>::Vector3(point[0], point[1], point[2]), projected);
  const float du = projected.x() - pixel[0];
  const float dv = projected.y() - pixel[1];
  return du * du + dv * dv;
}

}  // namespace

float rayAngleDegrees(const TooN::Vector<3, float>& point, const TooN::Vector<3, float>& centreA,
                      const TooN::Vector<3, float>& centreB) {
  const TooN::Vector<3, float> a = TooN::unit(centreA - point);
  const TooN::Vector<3, float> b = TooN::unit(centreB - point);
  const float dot = a * b;
  // Rounding can lift the product of two unit vectors just above 1, where acos gives NaN. A NaN
  // would slip through the caller's "angle < minimum" test, so nearly parallel rays report 0
  // instead.
  if (dot >= 1.0f) return 0.0f;
  return static_cast<float>(std::acos(dot) * 180.0 / std::numbers::pi);
}

// index must be a valid feature index; it is not checked against the feature list. A feature
// without a descriptor row gets no descriptor bytes.
Measurement featureMeasurement(const KeyFrame& keyFrame, int index) {
  const InterestPoint& feature = keyFrame->features[static_cast<std::size_t>(index)];
  Measurement measurement;
  measurement.level = feature.level;
  measurement.rootPos = TooN::makeVector(feature.coordsPixel[0], feature.coordsPixel[1]);
  const Layer<unsigned char>& descriptors = keyFrame->descriptors;
  if (index < descriptors.height && descriptors.width > 0) {
    const unsigned char* row = descriptors.row(index);
    measurement.desc.assign(row, row + descriptors.width);
  }
  measurement.orientation = static_cast<float>(feature.angle);
  return measurement;
}

void createTwoViewPoints(Map& map, const KeyFrame& firstKeyFrame, const KeyFrame& current,
                         std::vector<MapPoint>& newPoints, std::vector<Observation>& newObservations,
                         bool useGivenPose) {
  newPoints.clear();
  newObservations.clear();
  // Declared outside the block so that the candidates outlive the reader.
  PointCandidateMap candidates;
  {
    MapReader reader(map);
    const TooN::SE3<float> currentPose = current.camFromWorld();
    const TooN::SE3<float> referencePose = firstKeyFrame.camFromWorld();
    // Takes current-camera coordinates through the world into the first key frame's camera.
    const TooN::SE3<float> relative = referencePose * currentPose.inverse();
    const TooN::SE3<float> worldFromCurrent = currentPose.inverse();
    const TooN::Vector<3, float> currentCentre = cameraCentre(currentPose);
    const TooN::Vector<3, float> referenceCentre = cameraCentre(referencePose);
    const CameraModel_<float>& currentCamera = current->cameraModel;
    const CameraModel_<float>& referenceCamera = firstKeyFrame->cameraModel;

    std::vector<PointMatch> matches;
    // The current frame is the query side, so each of its features has at most one match, while
    // one feature of the first key frame may serve several.
    matchDescriptorsWithRatioTest(current->descriptors, firstKeyFrame->descriptors, matches,
                                  kMaxDistance, kMaxRatio, {});
    const int currentCount = static_cast<int>(current->features.size());
    const int referenceCount = static_cast<int>(firstKeyFrame->features.size());
    for (const PointMatch& match : matches) {
      const int c = match.queryIndex;
      const int r = match.trainIndex;
      // Match indices are descriptor rows, which need not agree in number with the features.
      if (c < 0 || c >= currentCount || r < 0 || r >= referenceCount) continue;
      const InterestPoint& currentFeature = current->features[static_cast<std::size_t>(c)];
      const InterestPoint& referenceFeature = firstKeyFrame->features[static_cast<std::size_t>(r)];
      float nc[2];
      float nr[2];
      currentCamera.unproject(currentFeature.coordsPixel[0], currentFeature.coordsPixel[1], nc[0],
                              nc[1]);
      referenceCamera.unproject(referenceFeature.coordsPixel[0], referenceFeature.coordsPixel[1],
                                nr[0], nr[1]);
      if (!insideRadiusLimit(currentCamera, nc[0], nc[1]) ||
          !insideRadiusLimit(referenceCamera, nr[0], nr[1])) {
        continue;
      }
      TooN::Vector<3, float> point;
      // The argument order follows relative: the current view is the [I | 0] camera, so the point
      // comes out in its coordinates.
      if (!triangulatePointLinear(relative, nc, nr, point)) continue;
      const TooN::Vector<3, float> world = worldFromCurrent * point;
      const float angle = rayAngleDegrees(world, currentCentre, referenceCentre);
      // For a point midway between the cameras, 3 degrees corresponds to a depth of about 19.1
      // baselines.
      if (angle < kMinParallaxDegrees) continue;
      if (useGivenPose) {
        // The point is already in the current camera's frame; the other view needs the world point
        // moved by its own pose.
        const float currentError = squaredPixelError(currentCamera, point,
                                                     currentFeature.coordsPixel);
        const float referenceError = squaredPixelError(referenceCamera, referencePose * world,
                                                       referenceFeature.coordsPixel);
        if (std::max(currentError, referenceError) > kMaxGivenPoseError) continue;
      }
      // Asked before pointCandidateAt runs, so it describes the map as it was before this match.
      const bool isNew = candidates.find(c) == candidates.end();
      PointCandidate& candidate = pointCandidateAt(candidates, c);
      if (isNew) {
        candidate.measurement = featureMeasurement(current, c);
        candidate.point.setSourceLevelAndResponse(currentFeature.level,
                                                  static_cast<float>(currentFeature.response));
        // Reads the bytes from the candidate's measurement, so that has to be filled first.
        candidate.point.setDescriptor(candidate.measurement.desc.data(),
                                      static_cast<float>(currentFeature.angle),
                                      static_cast<int>(candidate.measurement.desc.size()));
        candidate.response = static_cast<float>(currentFeature.response);
      }
      candidate.point.setWorldPos(world);
      candidate.point->isInitialized = false;
      candidate.point->maxParallax = angle;
      candidate.observations.emplace_back(firstKeyFrame, featureMeasurement(firstKeyFrame, r));
    }
  }
  for (auto& [index, candidate] : candidates) {
    newPoints.push_back(candidate.point);
    // The current frame's observation goes ahead of the first key frame's, which puts a point's
    // pair at positions 2i and 2i + 1.
    newObservations.emplace_back(current, candidate.point, candidate.measurement);
    for (const auto& [keyFrame, measurement] : candidate.observations) {
      newObservations.emplace_back(keyFrame, candidate.point, measurement);
    }
  }
}

}  // namespace velmar
