#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/foundation/image/interest_point.h"

namespace velmar {

// Geometric filters between descriptor matching and pose estimation (recogniser, map-point
// localiser), and the order of camera-frame kinds. Plain functions; they touch only their
// arguments (frameKindLess builds its table once, thread-safely).

// A match record of 16 bytes: the key point's index in the first list, its index in the second
// list, and two fields the filters carry unchanged.
struct PointMatch {
  int32_t queryIndex = -1;  // into the first key-point list
  int32_t trainIndex = -1;  // into the second key-point list
  float distance = 0.0f;
  float ratio = 0.0f;
};

// Appends to `output`, in input order, the matches whose angle difference (first - second,
// whole degrees in [0, 360)) falls in the most populated window of 360 / b degrees (later
// starts win ties; the window wraps). Angles are radians unless anglesInDegrees. Matches with
// an index outside its list, or whose angles are not finite or differ by more whole degrees
// than an int holds, are neither counted nor kept; b < 1 keeps nothing.
void filterMatchesByOrientation(const std::vector<InterestPoint>& first,
                                const std::vector<InterestPoint>& second,
                                const std::vector<PointMatch>& matches,
                                std::vector<PointMatch>& output, bool anglesInDegrees,
                                int windowDivisor);

// Single-linkage clustering of correspondences with a scale test, the one routine behind
// clusterMatches and clusterMatchesByScale. Correspondence i has a camera point (distances)
// and optionally a target point (scale ratios: target distance x 100 / camera distance, 0 when
// either is 0; without target points the ratio is the camera distance). Nearest camera pairs
// merge first (single linkage over the clusters' founding correspondences); two clusters that
// both hold at least `testSize` members merge only when their median ratios and the median of
// up to 20 x 20 cross ratios agree within 15 %. Returns the member lists in ascending cluster
// id (the founding index); every index is in exactly one list. Quadratic in the count.
struct ClusteringSettings {
  int testSize = 5;              // clusters this large must pass the scale test (at least 5)
  bool doublePrecision = false;  // compare ratios in double (else single) precision
};
struct ClusterMetric {
  // Squared camera distance of correspondences i and j, the merge order.
  std::function<int32_t(int i, int j)> squaredDistance;
  // Whole-pixel camera and target distances of a and b for the ratios; `allPairs` is set
  // when a cluster that reached 5 members computes the ratios of all its member pairs.
  std::function<int32_t(int a, int b, bool allPairs)> cameraLength;
  std::function<int32_t(int a, int b, bool allPairs)> targetLength;  // empty: no target points
};
std::vector<std::vector<int32_t>> clusterCorrespondences(int count, const ClusterMetric& metric,
                                                         const ClusteringSettings& settings);

// Matches grouped into scale-consistent clusters over their second-list positions (distances)
// and first-list positions (ratios), with minimumSize as the size from which clusters must pass
// the scale test (the recogniser passes 8; values below 5 count as 5). Replaces `groups`.
// Matches with an index outside its list are left out.
void clusterMatches(const std::vector<InterestPoint>& first,
                    const std::vector<InterestPoint>& second,
                    const std::vector<PointMatch>& matches,
                    std::vector<std::vector<PointMatch>>& groups, int minimumSize);

// Squared distance of two points, computed in single precision and truncated (saturated) to a
// 32-bit int: the distance the recogniser passes to clusterMatchesByScale.
int32_t truncatedSquaredDistance(float ax, float ay, float bx, float by);

// Correspondence i pairs cameraPoints[i] with targetPoints[i] (or, with targetPoints empty,
// stands alone: ratios are camera distances). The test size is 5 and ratios compare in single
// precision. A target list of another non-zero length is refused (std::invalid_argument).
template <typename T>
std::vector<std::vector<int32_t>> clusterMatchesByScale(
    const std::vector<T>& cameraPoints, const std::vector<T>& targetPoints,
    const std::function<int32_t(const T&, const T&)>& squaredDistance);

// True when frame kind a sorts before b: unknown kinds first, then 1, 2, 0, 3.
bool frameKindLess(int a, int b);

namespace match_filtering_detail {
[[noreturn]] void throwTargetSizeMismatch();
}  // namespace match_filtering_detail

template <typename T>
std::vector<std::vector<int32_t>> clusterMatchesByScale(
    const std::vector<T>& cameraPoints, const std::vector<T>& targetPoints,
    const std::function<int32_t(const T&, const T&)>& squaredDistance) {
  if (!targetPoints.empty() && targetPoints.size() != cameraPoints.size()) {
    match_filtering_detail::throwTargetSizeMismatch();
  }
  ClusterMetric metric;
  metric.squaredDistance = [&](int i, int j) {
    return squaredDistance(cameraPoints[i], cameraPoints[j]);
  };
  metric.cameraLength = [&](int a, int b, bool) {
    return static_cast<int32_t>(std::sqrt(static_cast<double>(
        std::max<int32_t>(0, squaredDistance(cameraPoints[a], cameraPoints[b])))));
  };
  if (!targetPoints.empty()) {
    metric.targetLength = [&](int a, int b, bool) {
      return static_cast<int32_t>(std::sqrt(static_cast<double>(
          std::max<int32_t>(0, squaredDistance(targetPoints[a], targetPoints[b])))));
    };
  }
  return clusterCorrespondences(static_cast<int>(cameraPoints.size()), metric,
                                ClusteringSettings{});
}

}  // namespace velmar
