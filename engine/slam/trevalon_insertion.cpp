// The mapper's "ADD KEYFRAME" task: a key frame chosen by the tracker becomes part of the map.

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "engine/initialization/two_view_geometry.h"
#include "engine/map/map_guards.h"
#include "engine/map/observation_lookup.h"
#include "engine/map/sd_tracking_point.h"
#include "engine/slam/trevalon.h"

namespace velmar {

namespace {

// insertKeyFrame drops a key frame with nine or fewer re-found points; ten are enough.
constexpr int kMinRefoundPoints = 10;
// Least distance from the last key frame as a share of that frame's median scene depth. With a
// depth of 2 map units the camera must have moved at least 0.02.
constexpr double kMinLastKeyFrameRatio = 0.01;
// Below this parallax an initialised map treats a promotion as a rotation-mode point.
constexpr float kRotationParallaxDegrees = 5.0f;
// Smallest camera z a triangulated point may have, tested in both views, so points behind or
// almost in a camera are refused.
constexpr float kMinDepth = 0.001f;
constexpr int kTreeCount = 4;
constexpr int kForestOwner = -1;
// The test against this is strict: 16 new points enter the map on their count alone, while 15 need
// one of the other two conditions in insertKeyFrame.
constexpr std::size_t kMinNewPoints = 15;

// The pose maps a world point X to R * X + t, so the camera centre is the point it maps to zero:
// -(R inverse * t).
TooN::Vector<3, float> centreOf(const KeyFrame& keyFrame) {
  const TooN::SE3<float>& pose = keyFrame.camFromWorld();
  return -(pose.get_rotation().inverse() * pose.get_translation());
}

// Every point of the observations gets the medoid of the descriptors seen of it. The caller
// holds the map; the descriptor lists keep their buffers from point to point.
void refreshDescriptors(const Map& map, const std::vector<Observation>& observations) {
  std::vector<std::vector<unsigned char>> descriptors;
  for (const Observation& observation : observations) {
    const MapPoint& point = std::get<1>(observation);
    const Map::PointObservations* observers = findObservationsOfPoint(map, point);
    if (observers == nullptr) continue;
    // The size must match this point's observers exactly. Going from five observers to three drops
    // two lists that would otherwise bring another point's descriptors into the medoid.
    descriptors.resize(observers->size());
    std::size_t k = 0;
    for (const auto& [observer, measurement] : *observers) {
      descriptors[k++].assign(measurement.desc.begin(), measurement.desc.end());
    }
    point.setMedoidDescriptor(descriptors);
  }
}

}  // namespace

// A key frame is refused when some key frame of the map is both near it and looks much the same
// way, or when it has hardly moved from the last one. Distances are divided by the other frame's
// median scene depth, so the answer does not hang on the map's scale.
bool Trevalon::isKeyFrameNovel(const KeyFrame& keyFrame) const {
  MapReader reader(*map);
  const std::vector<KeyFrame>& keyFrames = reader.keyFrames();
  if (keyFrames.empty()) return true;
  const TooN::Vector<3, float> centre = centreOf(keyFrame);
  const TooN::SO3<float> rotation = keyFrame.camFromWorld().get_rotation();
  // The cone is narrower once the map is initialised: a camera angle of 60 degrees gives 10
  // degrees then and 20 before, so early key frames must differ more in direction.
  const double divisor = initialized ? 6.0 : 3.0;
  const float halfCone =
      static_cast<float>(std::cos(keyFrame->cameraModel.angle / divisor * std::numbers::pi / 180.0));
  bool novel = true;
  for (const KeyFrame& other : keyFrames) {
    const TooN::SE3<float>& pose = other.camFromWorld();
    const TooN::Vector<3, float> seen = pose * centre;
    const float distance = TooN::norm(seen);
    // The negated comparison also skips a ratio that is NaN, so such a frame never counts as near.
    if (!(distance / other->sceneDepthMedian < config.MAPPING_CHECK_KF_MIN_BASELINE_RATIO)) continue;
    // This point lies one unit ahead of the new camera, seen from the other one. Its direction
    // takes in the offset between the centres as well as the turn, and equals the plain angle
    // between the axes only when the centres coincide.
    const TooN::Vector<3, float> ahead =
        seen + (pose.get_rotation() * rotation.inverse()) * TooN::makeVector(0.0f, 0.0f, 1.0f);
    const float cosine = ahead[2] / TooN::norm(ahead);
    if (cosine > halfCone) {
      novel = false;
      break;
    }
  }
  const KeyFrame& last = keyFrames.back();
  const TooN::SE3<float> relative = last.camFromWorld() * keyFrame.camFromWorld().inverse();
  // This test ignores direction: a camera that only turned on the spot after the last key frame is
  // not novel, however far it turned.
  if (TooN::norm(relative.get_translation()) / last->sceneDepthMedian < kMinLastKeyFrameRatio) {
    novel = false;
  }
  return novel;
}

void Trevalon::insertKeyFrame(KeyFrame keyFrame) {
  if (!isKeyFrameNovel(keyFrame)) return;
  std::vector<Observation> observations;
  std::vector<bool> featureFlags;
  std::vector<std::pair<KeyFrame, Measurement>> references;
  // Must run before the key frame joins the map. It fills observations and references in step, so
  // references[i] is the partner view for observations[i] in the loop below.
  const int refound = findMapPointsInKeyFrame(keyFrame, observations, featureFlags, references);
  if (refound < kMinRefoundPoints || observations.size() < kMinRefoundPoints) return;

  int initializedSeen = 0;
  {
    MapWriter writer(*map);
    const CameraModel_<float>& camera = keyFrame->cameraModel;
    const float limit = camera.maxNormalizedRadiusSquared();
    const float gate = limit * limit;
    const TooN::SE3<float> worldFromCamera = keyFrame.camFromWorld().inverse();
    for (std::size_t i = 0; i < observations.size(); ++i) {
      const MapPoint& point = std::get<1>(observations[i]);
      const Measurement& measurement = std::get<2>(observations[i]);
      // Such a point keeps its position and is only counted; the count later helps decide whether
      // the new points are accepted.
      if (point->isInitialized) {
        ++initializedSeen;
        continue;
      }
      const auto& [reference, referenceMeasurement] = references[i];
      // findMapPointsInKeyFrame leaves the key frame itself as the reference when no other
      // observer exists, and one view gives no baseline to triangulate from.
      if (reference == keyFrame) continue;
      const TooN::SE3<float> relative = reference.camFromWorld() * worldFromCamera;
      const double ratio = static_cast<double>(TooN::norm(relative.get_translation())) /
                           static_cast<double>(reference->sceneDepthMedian);
      if (!(ratio >= config.MAPPING_MIN_BASELINE_RATIO)) continue;
      float x1[2];
      float x2[2];
      camera.unproject(measurement.rootPos[0], measurement.rootPos[1], x1[0], x1[1]);
      const CameraModel_<float>& referenceCamera = reference->cameraModel;
      referenceCamera.unproject(referenceMeasurement.rootPos[0], referenceMeasurement.rootPos[1],
                                x2[0], x2[1]);
      if (x1[0] * x1[0] + x1[1] * x1[1] > gate) continue;
      const float referenceLimit = referenceCamera.maxNormalizedRadiusSquared();
      if (x2[0] * x2[0] + x2[1] * x2[1] > referenceLimit * referenceLimit) continue;
      TooN::Vector<3, float> position;
      // The position is in the new camera's coordinates and relative takes it to the reference
      // camera, hence the two depth checks that follow and the change to world coordinates at the
      // end.
      if (!triangulatePointLinear(relative, x1, x2, position)) continue;
      if (!(position[2] >= kMinDepth) || !((relative * position)[2] >= kMinDepth)) continue;
      const bool rotationMode =
          ratio < config.MAPPING_MIN_BASELINE_RATIO + config.MAPPING_ROTPT_DECISION_BASELINE_DIST ||
          (initialized && point->maxParallax < kRotationParallaxDegrees);
      float error = 0.0f;
      const float observed[2] = {measurement.rootPos[0], measurement.rootPos[1]};
      const bool passed = jacobianTest(keyFrame, reference, position, observed, rotationMode, error);
      // A point that fails keeps its old position and stays uninitialised, so a later key frame
      // can try again with another view.
      if (passed) {
        point.setWorldPos(worldFromCamera * position);
        point->isInitialized = true;
      }
    }
    // All observations go in, also those of points the loop skipped or could not initialise; more
    // views are what lets them pass later.
    writer.addKeyFrame(keyFrame);
    writer.addObservations(observations);
    latestKeyFrame = keyFrame;
  }

  std::size_t keyFrameCount = 0;
  {
    MapReader reader(*map);
    keyFrameCount = reader.keyFrames().size();
    // Descriptors are map-owned: written under a write hold.
    MapWriter writer(*map);
    refreshDescriptors(*map, observations);
  }

  // Culling comes before createNewPoints, which adds its points to recentPoints. The points made
  // for this key frame are therefore first judged at the next insertion.
  cullRecentPoints();

  std::vector<MapPoint> newPoints;
  std::vector<Observation> newObservations;
  createNewPoints(keyFrame, newPoints, newObservations, featureFlags);
  // If none of the conditions holds, the new points do not enter the map. They are still listed in
  // recentPoints, and a later cullRecentPoints forgets them once it finds no observations for
  // them.
  if (newPoints.size() > kMinNewPoints || initializedSeen > initializedPointThreshold ||
      keyFrameCount <= 2) {
    {
      MapWriter writer(*map);
      writer.addMapPoints(newPoints);
      writer.addObservations(newObservations);
    }
    MapReader reader(*map);
    MapWriter writer(*map);
    refreshDescriptors(*map, newObservations);
  }

  {
    // Built after both additions, so the forest covers the points accepted above.
    MapWriter writer(*map);
    writer.buildForest(writer.mapPoints(), kTreeCount, kForestOwner);
  }
  queueBundleAdjustLocal(keyFrame);
  bool pointsChanged = false;
  {
    MapReader reader(*map);
    pointsChanged = reader.pointsChanged();
  }
  if (pointsChanged) queueHandleBadPoints();
  queueRemoveRedundantKeyFrames();
}

// Each recent point is forgotten if the map has no observations of it, marked bad if it is weakly
// supported, or kept for the next call.
void Trevalon::cullRecentPoints() {
  MapReader reader(*map);
  std::vector<MapPoint> forgotten;
  std::vector<MapPoint> culled;
  for (const MapPoint& point : recentPoints) {
    const Map::PointObservations* observations = findObservationsOfPoint(*map, point);
    if (observations == nullptr) {
      forgotten.push_back(point);
      continue;
    }
    const std::size_t observers = observations->size();
    std::shared_ptr<SDTrackingPoint> tracked;
    if (window != nullptr) tracked = window->trackingPointOf(point);
    // A point the tracker holds as an inlier needs two observers to stay, any other point three.
    // With two observers and no inlier state, the next test decides.
    if (tracked && tracked->published().isInlier && observers > 1) continue;
    if (observers > 2) continue;
    // Only uninitialised points are culled, and none at all before the map itself is initialised.
    if (point->isInitialized || !initialized) continue;
    culled.push_back(point);
  }
  if (!culled.empty()) {
    // The bad flags are map-owned: written under a write hold.
    MapWriter writer(*map);
    for (const MapPoint& point : culled) point->bad = true;
    writer.setPointsChanged();
  }
  // Erased after the loop, because erasing the current element while iterating over recentPoints
  // would invalidate the iterator.
  for (const MapPoint& point : forgotten) recentPoints.erase(point);
  for (const MapPoint& point : culled) recentPoints.erase(point);
}

}  // namespace velmar
