#pragma once

#include <array>
#include <limits>
#include <map>
#include <tuple>
#include <vector>

#include "engine/map/key_frame.h"
#include "engine/map/map_point.h"
#include "engine/map/measurement.h"

namespace velmar {

// For each query point, the indexes of at most k reference points within `radius` of the
// query point shifted by `offset`, nearest first (equal distances: the earlier point first;
// a point exactly at the radius counts as inside). radius <= 0 takes the k nearest at any
// distance; k <= 0 gives empty lists. Of each point only x and y are read.
std::vector<std::vector<int>> nearestCandidateLists(const std::vector<std::array<float, 3>>& query,
                                                    const std::vector<std::array<float, 3>>& reference,
                                                    int k, float radius,
                                                    const std::array<float, 2>& offset);

// A feature of a new key frame on its way to becoming a map point: the point being
// triangulated, the feature's measurement, its matches in other key frames and the quality
// of the best position estimate so far.
struct PointCandidate {
  MapPoint point;  // a new map point (draws the next map-point index)
  Measurement measurement;
  std::vector<std::tuple<KeyFrame, Measurement>> observations;
  float response = 0.0f;
  float parallaxDeg = 0.0f;  // 0 never triangulated; -1 triangulated without an accepted estimate
  float bestError = std::numeric_limits<float>::max();
};

// Candidates keyed by feature index, iterated in ascending index order.
using PointCandidateMap = std::map<int, PointCandidate>;

// The candidate of the feature, inserted (with a new map point) when there is none.
PointCandidate& pointCandidateAt(PointCandidateMap& candidates, int featureIndex);

}  // namespace velmar
