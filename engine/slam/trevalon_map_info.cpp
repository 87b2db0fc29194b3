/*
 * Derives a depth value for each key frame and keeps a cached summary of the map, so that scales
 * and point positions can be read without holding the map. The full update gathers everything
 * under a read hold, lets go, writes depths and scales back under a write hold and then calls the
 * registered callback. A lighter refresh renews just the scales, the counts and the revision, and
 * marks the map initialised. The cached scales and the cached point arrays are guarded by separate
 * mutexes, which the accessors take for their copies.
 */
#include <algorithm>
#include <cstdint>
#include <utility>

#include "engine/map/map_guards.h"
#include "engine/map/observation_lookup.h"
#include "engine/slam/trevalon.h"

namespace velmar {

namespace {

// A key frame's depth value: the tenth smallest observed depth from 10 depths on, else the
// element at count / 2 of the sorted depths.
constexpr std::size_t kDepthIndex = 9;

}  // namespace

void Trevalon::updateMapInfo() {
  MapScales robust;
  std::vector<std::pair<KeyFrame, float>> keyFrameDepths;
  {
    MapReader reader(*map);
    const std::vector<KeyFrame>& keyFrames = reader.keyFrames();
    double sum = 0.0;
    std::vector<float> depths;
    for (const KeyFrame& keyFrame : keyFrames) {
      if (!keyFrame.data || !reader.hasKeyFrame(keyFrame)) continue;
      const Map::KeyFrameObservations& observations = reader.observationsInKeyFrame(keyFrame);
      if (observations.empty()) continue;
      // The camera z only: the pose's third row, as the full transform computes it.
      const TooN::SE3<float>& pose = keyFrame.camFromWorld();
      const TooN::Vector<3, float> depthRow = pose.get_rotation().get_matrix()[2];
      const float depthOffset = pose.get_translation()[2];
      depths.clear();
      for (const auto& [point, measurement] : observations) {
        if (!point.data) continue;
        depths.push_back(depthRow * point.worldPos() + depthOffset);
      }
      // Leaves at least one depth, so the rank below is a valid index.
      if (depths.empty()) continue;
      // Only one order statistic is needed: the same value as sorting and indexing.
      const std::size_t rank = depths.size() > kDepthIndex ? kDepthIndex : depths.size() / 2;
      std::nth_element(depths.begin(), depths.begin() + static_cast<std::ptrdiff_t>(rank),
                       depths.end());
      const float depth = depths[rank];
      keyFrameDepths.emplace_back(keyFrame, depth);
      sum += depth;
    }
    // The divisor is the number of key frames in the map, including those skipped above: depths 2
    // and 4 with a third frame skipped give 2.
    const float meanDepth =
        keyFrames.empty() ? 0.0f : static_cast<float>(sum / static_cast<double>(keyFrames.size()));
    robust = reader.robustScales();
    {
      std::lock_guard<std::mutex> lock(info.infoMutex);
      info.scales = robust;
    }
    const std::vector<MapPoint>& points = reader.mapPoints();
    {
      std::lock_guard<std::mutex> lock(info.cloudMutex);
      // The arrays for position, measurement count, initialised flag and parallax run in parallel,
      // index i being the same point in each. They must be cleared and filled together, which is
      // why a point without data is left out of all of them.
      info.mapPoints.clear();
      info.nMeasurements.clear();
      info.pointInitialized.clear();
      info.maxParallax.clear();
      info.pendingKeyFrames.clear();
      info.mapPoints.reserve(points.size());
      info.nMeasurements.reserve(points.size());
      info.pointInitialized.reserve(points.size());
      info.maxParallax.reserve(points.size());
      for (const MapPoint& point : points) {
        if (!point.data) continue;
        info.mapPoints.push_back(point.worldPos());
        const Map::PointObservations* observers = findObservationsOfPoint(*map, point);
        // A point the lookup does not know is listed with zero measurements instead of being
        // skipped.
        const std::size_t count = observers == nullptr ? 0 : observers->size();
        info.nMeasurements.push_back(static_cast<uint16_t>(count));
        info.pointInitialized.push_back(point->isInitialized);
        info.maxParallax.push_back(point->maxParallax);
      }
      info.nPoints = static_cast<int>(info.mapPoints.size());
    }
    info.nKeyFrames = static_cast<int>(keyFrames.size());
    info.medianSceneDepthMean = meanDepth;
    info.mapRevision = reader.revision();
    info.mapInitialized = initialized.load();
    info.ownerId = ownerId;
  }
  {
    MapWriter writer(*map);
    // The list pairs handles with depths, so each value reaches its own key frame even if the
    // map's order changed between the two holds. Novelty and triangulation divide their baselines
    // by this value.
    for (const auto& [keyFrame, depth] : keyFrameDepths) keyFrame->sceneDepthMedian = depth;
    writer.setScales(robust);
  }
  std::function<void(CachedMapInfo&)> callback;
  {
    // Copied under the lock and called after its release, so the callback can take this mutex
    // itself without a deadlock.
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = mapInfoCallback_;
  }
  if (callback) callback(info);
}

void Trevalon::refreshMapInfo() {
  MapReader reader(*map);
  {
    std::lock_guard<std::mutex> lock(info.infoMutex);
    info.scales = reader.scales();
  }
  info.nKeyFrames = static_cast<int>(reader.keyFrames().size());
  info.nPoints = static_cast<int>(reader.mapPoints().size());
  info.mapRevision = reader.revision();
  info.mapInitialized = true;
  // Switches the mapper to its initialised behaviour: a narrower novelty cone, culling of recent
  // points and the configured robustness factor in the Jacobian test.
  initialized = true;
}

void Trevalon::copyMapInfo(CachedMapInfo& destination) { velmar::copyMapInfo(info, destination); }

MapScales Trevalon::mapScales() const {
  std::lock_guard<std::mutex> lock(info.infoMutex);
  return info.scales;
}

// Replaces the caller's points with the cached positions as of the last full update; uninitialised
// points are among them.
void Trevalon::pointCloud(std::vector<TooN::Vector<3, float>>& points) const {
  points.clear();
  std::lock_guard<std::mutex> lock(info.cloudMutex);
  points.insert(points.end(), info.mapPoints.begin(), info.mapPoints.end());
}

void Trevalon::fixAllPoints() {
  {
    MapWriter writer(*map);
    for (const MapPoint& point : writer.mapPoints()) {
      if (point.data) point->isFixed = true;
    }
  }
  // insertKeyFrame compares its count of re-found initialised points with this value when it
  // decides whether new points may enter.
  initializedPointThreshold = kFixedPointThreshold;
}

}  // namespace velmar
