#pragma once

#include <TooN/TooN.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/map/key_frame.h"
#include "engine/map/map_scales.h"

namespace velmar {

// A mapper's summary of its map, read by trackers and handed to the map-information callback
// (plane detection learns from it that the map changed) without touching the map. The mapper
// guards `scales` with its info mutex and the four per-point lists with its cloud mutex; the
// counts and flags are atomics. Plain record: the mapper fills it.
struct CachedMapInfo {
  CachedMapInfo() = default;
  CachedMapInfo(const CachedMapInfo&) = delete;
  CachedMapInfo& operator=(const CachedMapInfo&) = delete;

  MapScales scales;
  std::vector<KeyFrame> pendingKeyFrames;  // waiting outside the map
  std::vector<TooN::Vector<3, float>> mapPoints;  // world positions, map order
  std::vector<bool> pointInitialized;
  std::vector<float> maxParallax;  // degrees
  std::vector<int> nMeasurements;  // observations per point (16-bit counts)
  std::atomic<int> nKeyFrames{0};
  std::atomic<int> nPoints{0};
  std::atomic<bool> mapInitialized{false};
  std::atomic<float> medianSceneDepthMean{0.0f};
  std::atomic<int> mapRevision{-1};  // the map's revision at the last update
  std::atomic<int> ownerId{-1};
  mutable std::mutex infoMutex;   // guards scales
  mutable std::mutex cloudMutex;  // guards the per-point lists and pendingKeyFrames
};

// Copies the scales, the per-point lists (not the pending key frames) and the counts, each
// group under both records' locks.
inline void copyMapInfo(const CachedMapInfo& source, CachedMapInfo& destination) {
  if (&destination == &source) return;
  {
    std::scoped_lock lock(source.infoMutex, destination.infoMutex);
    destination.scales = source.scales;
  }
  {
    std::scoped_lock lock(source.cloudMutex, destination.cloudMutex);
    destination.mapPoints = source.mapPoints;
    destination.pointInitialized = source.pointInitialized;
    destination.maxParallax = source.maxParallax;
    destination.nMeasurements = source.nMeasurements;
  }
  destination.nKeyFrames.exchange(source.nKeyFrames.load());
  destination.nPoints.exchange(source.nPoints.load());
  destination.mapInitialized.exchange(source.mapInitialized.load());
  destination.medianSceneDepthMean.exchange(source.medianSceneDepthMean.load());
  destination.mapRevision = source.mapRevision.load();
}

}  // namespace velmar
