/*
 * Runs one key-frame batch of the external-pose mapper through the map. insertKeyFrames drives it:
 * map points are searched for in the new key frames, matches join the map, new points are created,
 * and the touched points are refined with key-frame poses held fixed. Points that pass refinement
 * are copied to the exported cloud and leave the map, then weak points and old unobserved key
 * frames are culled. The steps share refreshedPoints, which collects the points to refine and
 * export, and the bad flag, which marks a point for the next removeBadPoints. Key frames that get
 * no observations wait in pendingKeyFrames.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "engine/map/map_guards.h"
#include "engine/slam/ep_trevalon.h"

namespace velmar {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kMinRefindDepth = 0.05f;
// The median filter runs only above this count: 10 hits are all kept, 11 are filtered.
constexpr std::size_t kMedianFilterHits = 10;
// Floor of the filter's threshold in squared pixels, so that a key frame whose median error is
// tiny does not lose good matches.
constexpr float kMinErrorThreshold = 5.0f;
constexpr float kMedianErrorFactor = 2.25f;
constexpr float kMaxReprojectionError = 5.0f;  // squared pixels
// Compared with the source level, which serves here as a count of the key frames a point was
// searched in.
constexpr int kMaxSearches = 100;
constexpr int kKeyFramesKeptPerBatchKeyFrame = 30;
constexpr int kRobustLossKind = 2;
constexpr double kRobustLossScale = 5.0;
constexpr float kDuplicateDepth = 10.0f;
constexpr float kDuplicateParallax = 7.0f;
constexpr float kDuplicateCoverage = 1.5f;

using Vector2 = TooN::Vector<2, float>;
using Vector3 = TooN::Vector<3, float>;

// Compares identity, not content: two handles are equal when they refer to the same key-frame
// object.
bool sameKeyFrame(const KeyFrame& a, const KeyFrame& b) { return a.get() == b.get(); }

// Maps a pixel to camera coordinates on the plane at depth 1, with the lens model undone, which is
// the form triangulation takes.
Vector2 unprojected(const KeyFrame& keyFrame, float u, float v) {
  float x = 0.0f;
  float y = 0.0f;
  keyFrame->cameraModel.unproject(u, v, x, y);
  return TooN::makeVector(x, y);
}

// Squared pixel distance between the projection of a camera-space point and `pixel`.
float squaredProjectionError(const KeyFrame& keyFrame, const Vector3& inCamera, float u, float v) {
  Eigen::Vector2f projected;
  keyFrame->cameraModel.projectPoint(Eigen::Vector3f(inCamera[0], inCamera[1], inCamera[2]),
                                     projected);
  const float du = projected[0] - u;
  const float dv = projected[1] - v;
  return du * du + dv * dv;
}

// Solves R * c + t = 0 for the centre c in world coordinates. With no rotation and t = (0.8, 0, 0)
// the centre is (-0.8, 0, 0).
Vector3 cameraCentre(const TooN::SE3<float>& camFromWorld) {
  return -(camFromWorld.get_rotation().inverse() * camFromWorld.get_translation());
}

}  // namespace

// Copies one interest point into a self-contained measurement. The feature index must be valid, as
// it is not checked against the feature list. The descriptor has exactly descriptorLength bytes: a
// table row that is absent or shorter leaves the remaining bytes zero, and a negative length gives
// an empty descriptor.
Measurement measurementOf(const KeyFrame& keyFrame, int feature, int descriptorLength) {
  const InterestPoint& point = keyFrame->features[static_cast<std::size_t>(feature)];
  Measurement measurement;
  measurement.level = point.level;
  measurement.rootPos = TooN::makeVector(point.coordsPixel[0], point.coordsPixel[1]);
  measurement.desc.assign(static_cast<std::size_t>(std::max(descriptorLength, 0)), 0);
  const Layer<unsigned char>& table = keyFrame->descriptors;
  if (feature < table.height && table.data != nullptr) {
    std::copy_n(table.row(feature),
                std::min<std::size_t>(measurement.desc.size(), static_cast<std::size_t>(table.width)),
                measurement.desc.begin());
  }
  measurement.orientation = static_cast<float>(point.angle);
  return measurement;
}

// Adds the points and observations, first bringing in each key frame the observations mention that
// the map does not hold yet. Key frames and points go in before the observations that refer to
// them.
void EPTrevalon::addToMap(const std::vector<MapPoint>& points,
                          const std::vector<Observation>& observations) {
  // A set, because one key frame usually appears in many observations and must be added once.
  std::set<KeyFrame> joining;
  {
    MapReader reader(*map);
    for (const Observation& observation : observations) {
      if (!reader.hasKeyFrame(std::get<0>(observation))) joining.insert(std::get<0>(observation));
    }
  }
  MapWriter writer(*map);
  for (const KeyFrame& newcomer : joining) {
    writer.addKeyFrame(newcomer);
    // A key frame is either in the map or pending, so joining the map takes it off the pending
    // list.
    std::erase_if(pendingKeyFrames,
                  [&](const KeyFrame& pending) { return sameKeyFrame(pending, newcomer); });
  }
  if (!points.empty()) writer.addMapPoints(points);
  writer.addObservations(observations);
}

// The order of steps matters: re-finding sets the bad flags and fills refreshedPoints, refinement
// decides isInitialized, and the export reads both before culling removes what was marked.
void EPTrevalon::insertKeyFrames(std::vector<KeyFrame> keyFrames) {
  // Before the tracker finished its construction the batch is only released.
  if (!ready) return;
  for (std::size_t i = 0; i < keyFrames.size(); ++i) {
    // A null entry ends the task before the map is touched, although the entries ahead of it
    // already have their sharpness and frameId set.
    if (keyFrames[i].get() == nullptr) return;
    keyFrames[i]->sharpness = keyFrameSharpness(keyFrames[i]);
    // The id is the position within this batch, so it repeats from batch to batch and does not
    // identify a key frame across the map.
    keyFrames[i]->frameId = static_cast<int32_t>(i);
  }
  std::vector<Observation> found;
  refindMapPoints(keyFrames, found);
  if (!found.empty()) {
    addToMap({}, found);
    // Asked again after addToMap, since key frames with a surviving match have just joined. The
    // others may still serve as partners for point creation and go to the pending list.
    std::vector<KeyFrame> outside;
    {
      MapReader reader(*map);
      for (const KeyFrame& keyFrame : keyFrames) {
        if (!reader.hasKeyFrame(keyFrame)) outside.push_back(keyFrame);
      }
    }
    for (const KeyFrame& keyFrame : outside) updatePendingList(keyFrame);
  } else {
    refreshedPoints.clear();
    for (const KeyFrame& keyFrame : keyFrames) updatePendingList(keyFrame);
  }

  // Newly created points are appended to refreshedPoints as well, so the refinement below covers
  // them together with the re-found ones.
  createMapPoints(keyFrames, found);
  refinePoints();

  // Export: initialised points leave the map into the exported cloud.
  removeBadPoints();
  std::vector<Map::ObservationPair> leaving;
  {
    MapWriter writer(*map);
    const int keyFrameCount = static_cast<int>(writer.keyFrames().size());
    for (const MapPoint& point : refreshedPoints) {
      // refreshedPoints can hold a point several times, once per key frame that re-found it.
      // Setting bad after the export makes this test skip the repeats, so a point is exported
      // once.
      if (point.get() == nullptr || point->bad || !point->isInitialized) continue;
      const Vector3& position = point.worldPos();
      exportedPoints.push_back(ExportedPoint{position[0], position[1], position[2],
                                             kExportedParallax, std::min(keyFrameCount, 10)});
      if (map->hasMapPoint(point)) {
        for (const auto& [keyFrame, measurement] : writer.observationsOfPoint(point)) {
          leaving.emplace_back(keyFrame, point);
        }
      }
      point->bad = true;
    }
    writer.removeObservations(leaving);
    writer.bumpRevision();
  }
  // Also drops the points just exported: they are flagged bad, and the culling raises the change
  // flag that removeBadPoints waits for.
  cullPointsAndKeyFrames(static_cast<int>(keyFrames.size()));
  refreshedPoints.clear();
  updateMapInfo();
}

// Keeps the list free of near-duplicates and bounded. When the new view repeats a pending one, the
// older stays and the new one is dropped. Otherwise it is appended, and past the limit the front
// entry, the oldest, goes.
void EPTrevalon::updatePendingList(const KeyFrame& keyFrame) {
  for (const KeyFrame& pending : pendingKeyFrames) {
    if (viewsOverlap(keyFrame, pending, kDuplicateDepth, kDuplicateParallax, kDuplicateCoverage,
                     true)) {
      return;
    }
  }
  pendingKeyFrames.push_back(keyFrame);
  if (pendingKeyFrames.size() > kMaxPendingKeyFrames) pendingKeyFrames.erase(pendingKeyFrames.begin());
}

// Looks for every usable map point in each key frame and returns the number of accepted matches
// before the median filter, so the result can exceed found.size(). Survivors go to found and, in
// step with it, to refreshedPoints. Points matched in none of the key frames are flagged bad; an
// empty batch or a null first key frame returns early and flags nothing.
int EPTrevalon::refindMapPoints(const std::vector<KeyFrame>& keyFrames,
                                std::vector<Observation>& found) {
  found.clear();
  int count = 0;
  if (keyFrames.empty() || keyFrames.front().get() == nullptr) return 0;
  MapWriter writer(*map);
  const int descriptorLength = keyFrames.front()->descriptors.width;
  const std::vector<MapPoint>& points = writer.mapPoints();
  // Indexed like points and shared by the whole batch: one match in any key frame is enough to
  // keep a point.
  std::vector<bool> refound(points.size(), false);

  for (const KeyFrame& keyFrame : keyFrames) {
    if (keyFrame.get() == nullptr) continue;
    const CameraModel_<float>& camera = keyFrame->cameraModel;
    const float width = static_cast<float>(camera.cameraWidth);
    const float height = static_cast<float>(camera.cameraHeight);
    const bool pinhole = camera.distortionMode == 0;
    const float heading = keyFrameHeading(keyFrame.camFromWorld());
    std::vector<float> errors;
    std::vector<Observation> local;
    std::vector<MapPoint> hits;
    std::vector<Vector2> crossings;
    const FeatureGrid grid(keyFrame);

    for (std::size_t k = 0; k < points.size(); ++k) {
      const MapPoint& point = points[k];
      if (point.get() == nullptr || point->bad || !map->hasMapPoint(point)) continue;
      // Counts the search before any test can skip the point, so failed searches count too. A
      // batch of two key frames raises the counter by 2; cullPointsAndKeyFrames reads it later.
      point.setSourceLevelAndResponse(point.sourceLevel() + 1, point.response());
      const Map::PointObservations observations = writer.observationsOfPoint(point);
      if (observations.empty()) continue;
      const KeyFrame& reference = observations.begin()->first;
      const Measurement& referenceMeasurement = observations.begin()->second;
      // The transposed fundamental matrix turns the reference pixel into its epipolar line (a, b,
      // c) in this key frame, where a matching pixel satisfies a * u + b * v + c = 0.
      const Vector3 lineVector =
          fundamentalMatrix(reference, keyFrame).T() *
          TooN::makeVector(referenceMeasurement.rootPos[0], referenceMeasurement.rootPos[1], 1.0f);
      const std::array<float, 3> line{lineVector[0], lineVector[1], lineVector[2]};
      // Straight epipolar lines in pixels hold only without lens distortion. With distortion
      // neither the clipping nor the line test in candidateFeatures is applied.
      if (pinhole) {
        clipLineToImage(line, width, height, crossings);
        if (crossings.size() != 2) continue;
      }
      const Layer<unsigned char> rows = stackMeasurementDescriptors(observations, descriptorLength);
      const std::vector<int> candidates = candidateFeatures(
          keyFrame, orientationWindow(heading, keyFrameHeading(reference.camFromWorld())),
          referenceMeasurement.orientation, OrientationOrder::kFeatureMinusPoint,
          pinhole ? &line : nullptr, &grid);
      if (candidates.empty()) continue;
      const int feature = matchSingleFeature(rows, keyFrame, candidates);
      if (feature < 0) continue;
      const Vector3 inCamera = keyFrame.camFromWorld() * point.worldPos();
      // Also rejects points behind the camera, whose depth is negative, before they are projected.
      if (inCamera[2] < kMinRefindDepth) continue;
      const InterestPoint& interest = keyFrame->features[static_cast<std::size_t>(feature)];
      const float error =
          squaredProjectionError(keyFrame, inCamera, interest.coordsPixel[0], interest.coordsPixel[1]);
      bool accepted = rayAnglesWithin(keyFrame, feature, observations);
      const Vector2 inKeyFrame = unprojected(keyFrame, interest.coordsPixel[0], interest.coordsPixel[1]);
      // The match must be consistent with every stored observation, not just the reference: one
      // that fails to triangulate in front rejects it. The triangulated position is discarded and
      // the map point keeps its own.
      for (auto it = observations.begin(); accepted && it != observations.end(); ++it) {
        Vector3 triangulated = TooN::Zeros;
        accepted = triangulatesInFront(
            it->first.camFromWorld() * keyFrame.camFromWorld().inverse(), inKeyFrame,
            unprojected(it->first, it->second.rootPos[0], it->second.rootPos[1]), triangulated);
      }
      if (!accepted) continue;
      if (!point->bad) {
        errors.push_back(error);
        local.emplace_back(keyFrame, point, measurementOf(keyFrame, feature, descriptorLength));
        hits.push_back(point);
        ++count;
      }
      refound[k] = true;
    }

    if (errors.size() > kMedianFilterHits) {
      std::vector<float> sorted = errors;
      std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                       sorted.end());
      // With ten errors of 1 and one of 9, the median is 1 and 2.25 times it is below the floor,
      // so the threshold is 5 and the 9 is dropped. A dropped match still counts as re-found, so
      // its point is not flagged bad here.
      const float threshold =
          std::max(kMinErrorThreshold, kMedianErrorFactor * sorted[sorted.size() / 2]);
      for (std::size_t q = 0; q < hits.size(); ++q) {
        const MapPoint& point = hits[q];
        if (point->bad) continue;
        const Measurement& measurement = std::get<2>(local[q]);
        const float error = squaredProjectionError(keyFrame, keyFrame.camFromWorld() * point.worldPos(),
                                                   measurement.rootPos[0], measurement.rootPos[1]);
        if (error < threshold) {
          refreshedPoints.push_back(point);
          found.push_back(local[q]);
        }
      }
    } else {
      refreshedPoints.insert(refreshedPoints.end(), hits.begin(), hits.end());
      found.insert(found.end(), local.begin(), local.end());
    }
  }
  for (std::size_t k = 0; k < points.size(); ++k) {
    if (!refound[k] && points[k].get() != nullptr) points[k]->bad = true;
  }
  return count;
}

// Works in three passes: adjust the point positions, remove observations that no longer reproject
// well, then decide from the remaining views whether each point is well enough constrained to
// export.
void EPTrevalon::refinePoints() {
  if (refreshedPoints.empty()) return;
  // The set removes repeats, so a point re-found in several key frames is adjusted and judged
  // once.
  std::set<MapPoint> points;
  for (const MapPoint& point : refreshedPoints) {
    if (point.get() == nullptr) continue;
    point->isFixed = false;
    points.insert(point);
  }
  bundleAdjuster.robustLossKind = kRobustLossKind;
  bundleAdjuster.robustLossScale = kRobustLossScale;
  // Poses come from outside, so the adjustment moves points and leaves key frames where they are.
  bundleAdjuster.keyFramesFixed = true;
  {
    MapWriter writer(*map);
    // Points the map no longer holds (culled in this task) are not adjusted.
    std::erase_if(points, [&](const MapPoint& point) { return !map->hasMapPoint(point); });
    if (!points.empty()) bundleAdjuster.bundleAdjustLocal({}, points, *map, false, false, true);
  }

  std::vector<Map::ObservationPair> outliers;
  {
    MapWriter writer(*map);
    for (const MapPoint& point : points) {
      // Provisional: a single bad observation below clears it, and the last pass then skips the
      // point, leaving it in the map for a later batch.
      point->isInitialized = true;
      for (const auto& [keyFrame, measurement] : writer.observationsOfPoint(point)) {
        const Vector3 inCamera = keyFrame.camFromWorld() * point.worldPos();
        float u = 0.0f;
        float v = 0.0f;
        keyFrame->cameraModel.project(inCamera[0] / inCamera[2], inCamera[1] / inCamera[2], u, v);
        const float du = u - measurement.rootPos[0];
        const float dv = v - measurement.rootPos[1];
        const auto& camera = keyFrame->cameraModel;
        const bool inside = u >= 0.0f && v >= 0.0f && u < static_cast<float>(camera.cameraWidth) &&
                            v < static_cast<float>(camera.cameraHeight);
        // Written as a negated <= so that a NaN error counts as an outlier. An offset of (2, 1) px
        // gives 5 and stays; 4 px along one axis gives 16 and goes.
        if (!inside || !(du * du + dv * dv <= kMaxReprojectionError)) {
          outliers.emplace_back(keyFrame, point);
          point->isInitialized = false;
        }
      }
    }
    writer.setPointsChanged();
  }
  {
    MapWriter writer(*map);
    writer.removeObservations(outliers);
    writer.bumpRevision();
  }

  MapWriter writer(*map);
  for (const MapPoint& point : points) {
    if (!point->isInitialized) continue;
    const Map::PointObservations observations = writer.observationsOfPoint(point);
    const std::vector<std::pair<KeyFrame, Measurement>> ordered(observations.begin(),
                                                                observations.end());
    const Vector3& position = point.worldPos();
    int goodPairs = 0;
    float best = 0.0f;
    // Stops starting new rows once two good pairs are found, but the inner loop finishes its row.
    // maxParallax is thus the widest good angle met so far, not necessarily the widest of all
    // pairs.
    for (std::size_t i = 0; i < ordered.size() && goodPairs < 2; ++i) {
      const TooN::SE3<float>& poseI = ordered[i].first.camFromWorld();
      const Vector3 centreI = cameraCentre(poseI);
      const Vector3 towardI = TooN::unit(centreI - position);
      const float depthI = (poseI * position)[2];
      const float height = std::fabs(position[2] - centreI[2]);
      const bool close = depthI < 6.0f && 1.4f < height && height < 3.5f;
      for (std::size_t j = i + 1; j < ordered.size(); ++j) {
        const TooN::SE3<float>& poseJ = ordered[j].first.camFromWorld();
        const Vector3 towardJ = TooN::unit(cameraCentre(poseJ) - position);
        const float cosine = towardI * towardJ;
        // Rounding can push the cosine of near-parallel rays above 1, where acos would return NaN,
        // so a tiny angle stands in.
        const float angle = cosine >= 1.0f ? 1e-4f
                                           : static_cast<float>(std::acos(static_cast<double>(cosine)) *
                                                                180.0 / kPi);
        const Vector3 between = (poseI * poseJ.inverse()).get_translation();
        const float baseline = std::sqrt(between * between);
        // More than 5 degrees is good by itself. Between 2 and 5 the pair also needs a baseline
        // above 0.1 and a close first camera: 3 degrees over 0.2 counts at depth 3 and z
        // difference 3, but not at depth 7.
        if (angle > 5.0f || (baseline > 0.1f && angle > 2.0f && close)) {
          ++goodPairs;
          best = std::max(best, angle);
        }
      }
    }
    point->maxParallax = best;
    point->isInitialized = ordered.size() >= 4 && goodPairs >= 2;
    // A single view cannot fix a depth, so the point is flagged for removal instead of waiting for
    // more observations.
    if (ordered.size() < 2) {
      point->isInitialized = false;
      point->bad = true;
    }
  }
}

// Removes flagged points and rebuilds the forest from those left. Setting bad is not enough by
// itself: without the points-changed flag this returns at once, so code that flags points must see
// that it is raised.
void EPTrevalon::removeBadPoints() {
  std::vector<MapPoint> bad;
  {
    MapReader reader(*map);
    if (!reader.pointsChanged()) return;
    for (const MapPoint& point : reader.mapPoints()) {
      if (point.get() != nullptr && point->bad) bad.push_back(point);
    }
  }
  if (bad.empty()) return;
  MapWriter writer(*map);
  writer.removeMapPoints(bad);
  // Training tasks carry no owner: cancelling this mapper must not drop them.
  writer.buildForest(writer.mapPoints(), Map::kForestTrees, -1);
}

// Drops weak points first, since removing their observations can leave old key frames with nothing
// observed, which the second half then removes.
void EPTrevalon::cullPointsAndKeyFrames(int batchSize) {
  std::vector<Map::ObservationPair> pairs;
  {
    MapWriter writer(*map);
    pairs.reserve(writer.mapPoints().size() * 50);
    for (const MapPoint& point : writer.mapPoints()) {
      if (point.get() == nullptr || point->bad || !map->hasMapPoint(point)) continue;
      const Map::PointObservations observations = writer.observationsOfPoint(point);
      // An uninitialised point goes at its 101st search and stays at 100. An initialised one is
      // spared the search limit but still needs two observations.
      if (observations.size() < 2 || (point.sourceLevel() > kMaxSearches && !point->isInitialized)) {
        for (const auto& [keyFrame, measurement] : observations) pairs.emplace_back(keyFrame, point);
        point->bad = true;
      }
    }
  }
  {
    MapWriter writer(*map);
    writer.removeObservations(pairs);
    writer.bumpRevision();
  }
  {
    MapReader reader(*map);
    // Raised even if nothing was flagged above, so that points marked bad earlier in the task are
    // removed too.
    reader.setPointsChanged();
  }
  removeBadPoints();

  // A batch of 2 protects the newest 60 key frames. With 64 in the map, the oldest 4 are
  // candidates, and those still observing a point stay. The total can therefore exceed the limit.
  const std::size_t limit =
      static_cast<std::size_t>(kKeyFramesKeptPerBatchKeyFrame * std::max(batchSize, 0));
  std::set<KeyFrame> culled;
  {
    MapReader reader(*map);
    const std::vector<KeyFrame>& keyFrames = reader.keyFrames();
    if (keyFrames.size() > limit) {
      std::size_t counter = 0;
      // Walks from the back, where the newest key frames are, so counter is the number of newer
      // ones already passed.
      for (auto it = keyFrames.rbegin(); it != keyFrames.rend(); ++it, ++counter) {
        if (counter < limit || it->get() == nullptr) continue;
        // A key frame the observation index never held observes nothing.
        if (!reader.hasKeyFrame(*it) || reader.observationsInKeyFrame(*it).empty()) {
          culled.insert(*it);
        }
      }
    }
  }
  if (culled.empty()) return;
  MapWriter writer(*map);
  // Done after the scan, because removal changes the list that the loop above iterates.
  for (const KeyFrame& keyFrame : culled) writer.removeKeyFrame(keyFrame, 1);
}

}  // namespace velmar
