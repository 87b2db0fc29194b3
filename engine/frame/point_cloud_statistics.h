#pragma once

#include <vector>

#include "engine/frame/internal_stats.h"
#include "engine/map/map.h"

namespace velmar {

// The point-cloud statistics of one map for the debug statistics: per key frame its pose,
// field of view, measurement count, summed reprojection error and level histogram; over the
// map the observation-count and reprojection-error histograms, the root-mean-square error and
// per-point display lists (colour by observation count unless the point has one, size).
// Computes one entry in its constructor and appends it to the collection's point-cloud list;
// the caller holds the map's reader lock meanwhile and is the thread that collects
// statistics.
class PointCloudStatisticsCollector {
 public:
  // Measurement levels the per-key-frame histogram counts; others count only in
  // nMeasurements.
  static constexpr int kMeasurementLevels = 4;
  static constexpr int kReprojectionErrorBins = 10;

  // An empty filter selects every key frame, else those whose handle index it holds.
  PointCloudStatisticsCollector(const Map& map, InternalStats::StatsCollection& stats,
                                const std::vector<int>& keyFrameFilter);

 private:
  const Map& map_;
};

}  // namespace velmar
