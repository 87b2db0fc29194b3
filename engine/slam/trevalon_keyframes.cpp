// The mapper's re-finding of map points in a new key frame and the gauge of its adjustment.

#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <memory>
#include <numbers>

#include "engine/map/map_guards.h"
#include "engine/map/observation_lookup.h"
#include "engine/map/sd_tracking_point.h"
#include "engine/slam/map_point_refinding.h"
#include "engine/slam/trevalon.h"

namespace velmar {

namespace {

TooN::Vector<3, float> centreOf(const KeyFrame& keyFrame) {
  const TooN::SE3<float>& pose = keyFrame.camFromWorld();
  return -(pose.get_rotation().inverse() * pose.get_translation());
}

// The larger of the two lists sets the size, so an index into either one fits the flags.
std::size_t featureCount(const KeyFrame& keyFrame) {
  return std::max(keyFrame->features.size(), keyFrame->featurePoints.size());
}

// Angle between two unit rays as the re-finding records it: 0.0001 degrees for parallel rays.
float observationAngle(float cosine) {
  // Rounding can push the cosine of two unit rays above 1, where acos returns NaN. The result is
  // kept above zero so that an observer in the same direction still beats the starting maxParallax
  // of 0 and becomes the reference.
  if (cosine >= 1.0f) return 0.0001f;
  return static_cast<float>(std::acos(cosine) * 180.0 / std::numbers::pi);
}

}  // namespace

// Works in three stages: map points that project into the view become candidates, the matcher
// marks those it finds, and each found one yields an observation, a reference view and perhaps a
// feature flag. The output lists are replaced, not extended. The return value is the number of
// observations, not the matcher's own count.
int Trevalon::findMapPointsInKeyFrame(const KeyFrame& keyFrame,
                                      std::vector<Observation>& observations,
                                      std::vector<bool>& featureFlags,
                                      std::vector<std::pair<KeyFrame, Measurement>>& references) {
  MapReader reader(*map);
  const CameraModel_<float>& camera = keyFrame->cameraModel;
  const float limit = camera.maxNormalizedRadiusSquared();
  const float gate = limit * limit;
  const TooN::SE3<float> pose = keyFrame.camFromWorld();
  const float width = static_cast<float>(camera.cameraWidth);
  const float height = static_cast<float>(camera.cameraHeight);

  std::vector<std::shared_ptr<SDTrackingPoint>> candidates;
  for (const MapPoint& point : reader.mapPoints()) {
    if (point->bad) continue;
    const TooN::Vector<3, float> inCamera = pose * point.worldPos();
    // Must precede the divisions by z below; it drops points behind the camera and those so near
    // that x / z would blow up.
    if (inCamera[2] < 0.001f) continue;
    const float x = inCamera[0] / inCamera[2];
    const float y = inCamera[1] / inCamera[2];
    if (x * x + y * y > gate) continue;
    CameraModel_<float>::Vector2 pixel;
    if (!camera.projectPoint(CameraModel_<float>::Vector3(inCamera[0], inCamera[1], inCamera[2]),
                             pixel)) {
      continue;
    }
    // The upper bounds are exclusive: at a width of 640, x = 639.5 passes and 640 does not. A NaN
    // coordinate fails as well.
    if (!(pixel.x() >= 0.0f && pixel.y() >= 0.0f && pixel.x() < width && pixel.y() < height)) {
      continue;
    }
    // The matcher gets a tracking point of its own, so its results are not written into the one
    // held by the window.
    auto tracked = std::make_shared<SDTrackingPoint>(point);
    tracked->pixProjected = TooN::makeVector(pixel.x(), pixel.y());
    std::shared_ptr<SDTrackingPoint> windowPoint;
    if (window != nullptr) windowPoint = window->trackingPointOf(point);
    if (windowPoint) {
      // The state is read once as a whole, so the level and the reference observation copied here
      // belong together.
      const SDTrackingPoint::Published published = windowPoint->published();
      tracked->sceneLevel = published.sceneLevel;
      tracked->referenceObservation = published.referenceObservation;
      // A confirmed inlier gets the re-finding's second chance on its last matched view.
      tracked->confirmedInlier = published.confirmedInlier;
    } else {
      tracked->sceneLevel = point.sourceLevel();
    }
    if (const Map::PointObservations* observers = findObservationsOfPoint(*map, point)) {
      std::lock_guard<std::mutex> lock(tracked->mutex);
      tracked->observations.reserve(observers->size());
      for (const auto& [observer, measurement] : *observers) {
        PointObservation view;
        view.descriptor = measurement.desc;
        view.level = measurement.level;
        view.orientation = measurement.orientation;
        tracked->observations.push_back(std::move(view));
      }
    }
    candidates.push_back(std::move(tracked));
  }

  std::array<int, 4> foundPerLevel{0, 0, 0, 0};
  refindMapPointsInKeyFrame(foundPerLevel, keyFrame, candidates, config.MEAS_MATCHING_RANGE,
                            config.MEAS_MATCHING_THRESHOLD, config.MEAS_MATCHING_RATIO,
                            config.MEAS_MATCHING_FIXED, /*exclusive=*/false, nullptr);
  // An upper bound used for reserving; the loop over the candidates can still drop found points
  // outside the radius gate.
  const int found = foundPerLevel[0] + foundPerLevel[1] + foundPerLevel[2] + foundPerLevel[3];
  observations.clear();
  observations.reserve(static_cast<std::size_t>(found));
  references.clear();
  references.reserve(static_cast<std::size_t>(found));
  featureFlags.assign(featureCount(keyFrame), false);

  // Features by position, to flag the ones a re-found point took.
  std::map<std::tuple<float, float, int>, std::size_t> featureAt;
  for (std::size_t f = 0; f < keyFrame->features.size(); ++f) {
    const InterestPoint& feature = keyFrame->features[f];
    // The key compares floats exactly, so a feature is found again only if pixFound holds its very
    // coordinates. Where two features share position and level, emplace keeps the first.
    featureAt.emplace(std::make_tuple(feature.coordsPixel[0], feature.coordsPixel[1], feature.level),
                      f);
  }

  const TooN::Vector<3, float> centre = centreOf(keyFrame);
  const int length = keyFrame->descriptorLength;
  // maxParallax is map-owned: written under a write hold.
  MapWriter writer(*map);
  for (const std::shared_ptr<SDTrackingPoint>& tracked : candidates) {
    if (!tracked->found) continue;
    float x = 0.0f;
    float y = 0.0f;
    camera.unproject(tracked->pixFound[0], tracked->pixFound[1], x, y);
    if (x * x + y * y > gate) continue;
    const MapPoint point = tracked->mapPoint();
    if (point.get() == nullptr) continue;
    // Being seen again takes the point off probation: cullRecentPoints no longer looks at it.
    recentPoints.erase(point);

    const TooN::Vector<3, float> toNew = TooN::unit(centre - point.worldPos());
    // Starts as the key frame itself, which insertKeyFrame reads as having no second view. Added
    // here, after the last skip, so that the list stays in step with observations.
    references.emplace_back(keyFrame, Measurement());
    std::pair<KeyFrame, Measurement>& reference = references.back();
    // The parallax is measured afresh as the widest angle at the point between the new centre and
    // any other observer. Observers at 2, 7 and 4 degrees leave 7, with the second as the
    // reference.
    point->maxParallax = 0.0f;
    if (const Map::PointObservations* observers = findObservationsOfPoint(*map, point)) {
      for (const auto& [observer, measurement] : *observers) {
        if (observer == keyFrame) continue;
        const TooN::Vector<3, float> toObserver = TooN::unit(centreOf(observer) - point.worldPos());
        const float angle = observationAngle(toNew * toObserver);
        if (angle > point->maxParallax) {
          point->maxParallax = angle;
          reference = {observer, measurement};
        }
      }
    }

    Measurement measurement;
    measurement.level = tracked->sceneLevel;
    measurement.rootPos = tracked->pixFound;
    const std::vector<unsigned char>& descriptor = tracked->referenceObservation.descriptor;
    // The descriptor is cut to the key frame's length: 64 bytes become 32 when the length is 32, a
    // shorter one stays whole, and a negative length counts as zero.
    const std::size_t bytes =
        std::min(descriptor.size(), static_cast<std::size_t>(std::max(length, 0)));
    measurement.desc.assign(descriptor.begin(),
                            descriptor.begin() + static_cast<std::ptrdiff_t>(bytes));
    measurement.orientation = static_cast<float>(tracked->interestPoint.angle);
    observations.emplace_back(keyFrame, point, std::move(measurement));
    // Without a feature at this exact position and level no flag is set, and createNewPoints may
    // still match the feature that lies there.
    const auto taken = featureAt.find(
        std::make_tuple(tracked->pixFound[0], tracked->pixFound[1], tracked->sceneLevel));
    if (taken != featureAt.end() && taken->second < featureFlags.size()) {
      featureFlags[taken->second] = true;
    }
  }
  return static_cast<int>(observations.size());
}

// Holds some key frames still so the adjustment cannot drift as a whole. Those with the smallest
// mean reprojection error are preferred: one beside the first key frame, or two when the first is
// not in the list.
void Trevalon::selectFixedKeyFrames(const std::vector<KeyFrame>& keyFrames) {
  MapReader reader(*map);
  // Fixed flags are map-owned: written under a write hold.
  MapWriter writer(*map);
  KeyFrame best;
  KeyFrame second;
  float bestError = FLT_MAX;
  float secondError = FLT_MAX;
  bool firstSeen = false;
  bool latestSeen = false;
  for (const KeyFrame& keyFrame : keyFrames) {
    // The first key frame's own flag is left as it is; here it only decides whether a second
    // choice is needed.
    if (keyFrame == firstKeyFrame) {
      firstSeen = true;
      continue;
    }
    // Clears what an earlier call chose, since the choice is made anew each time.
    keyFrame.setFixed(false);
    // The latest key frame does not compete on error; it is fixed only in the fallback at the end.
    if (keyFrame == latestKeyFrame) {
      latestSeen = true;
      continue;
    }
    const TooN::SE3<float> pose = keyFrame.camFromWorld();
    const CameraModel_<float>& camera = keyFrame->cameraModel;
    float sum = 0.0f;
    int count = 0;
    if (reader.hasKeyFrame(keyFrame)) {
      for (const auto& [point, measurement] : reader.observationsInKeyFrame(keyFrame)) {
        if (point->bad) continue;
        const TooN::Vector<3, float> inCamera = pose * point.worldPos();
        CameraModel_<float>::Vector2 pixel;
        camera.projectPoint(CameraModel_<float>::Vector3(inCamera[0], inCamera[1], inCamera[2]),
                            pixel);
        sum += std::hypot(pixel.x() - measurement.rootPos[0], pixel.y() - measurement.rootPos[1]);
        ++count;
      }
    }
    // NaN fails both comparisons below, so a key frame without usable measurements cannot be
    // chosen. An error of zero would have made it the best.
    const float error = count == 0 ? std::numeric_limits<float>::quiet_NaN()
                                   : sum / static_cast<float>(count);
    // Keeps the two smallest errors in one pass. For 2.0, 1.5 and 1.8, the 1.5 moves 2.0 to second
    // place and 1.8 then replaces it.
    if (error < bestError) {
      second = best;
      secondError = bestError;
      best = keyFrame;
      bestError = error;
    } else if (error < secondError) {
      second = keyFrame;
      secondError = error;
    }
  }
  best.setFixed(true);
  second.setFixed(!firstSeen);
  // The first key frame alone leaves the adjustment's scale free, and with a short baseline
  // also its rotation (a plane start's first key frame pair, whose plane points are not yet in
  // the adjustment). With no other key frame to choose, the latest holds the gauge with it.
  if (firstSeen && latestSeen && bestError == FLT_MAX) latestKeyFrame.setFixed(true);
}

}  // namespace velmar
