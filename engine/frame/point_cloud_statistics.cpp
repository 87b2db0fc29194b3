/*
 * Fills one statistics entry from a map in two passes and appends it to the collection. The first
 * pass walks the map points and builds the per-point lists and the observation histogram; the
 * second walks the key frames and gathers the reprojection errors of their measurements. The error
 * histogram comes last because its bin width needs the smallest and largest error of the whole
 * map.
 */
#include "engine/frame/point_cloud_statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "engine/estimators/key_frame_reprojection_error.h"
#include "engine/estimators/pose_layout.h"

namespace velmar {

namespace {

std::vector<float> colourByObservations(std::size_t observations) {
  if (observations < 2) return {0.0f, 0.0f, 0.0f, 1.0f};
  if (observations == 2) return {1.0f, 0.0f, 0.0f, 1.0f};
  if (observations == 3) return {0.0f, 1.0f, 0.0f, 1.0f};
  return {0.0f, 0.0f, 1.0f, 1.0f};
}

}  // namespace

PointCloudStatisticsCollector::PointCloudStatisticsCollector(const Map& map,
                                                             InternalStats::StatsCollection& stats,
                                                             const std::vector<int>& keyFrameFilter)
    : map_(map) {
  InternalStats::PointCloudEvolutionEntry entry;
  const std::vector<MapPoint>& points = map_.mapPoints();
  const std::vector<KeyFrame>& keyFrames = map_.keyFrames();
  entry.numberOfPoints = static_cast<int>(points.size());
  // Without key frames only the point count is filled in: the histograms stay empty rather than
  // zeroed, and rmse keeps the entry's initial value.
  if (keyFrames.empty()) {
    stats.pointCloudEvolution.push_back(std::move(entry));
    return;
  }

  // Counts run from 0 to the number of key frames inclusive, hence the extra bin: 3 key frames
  // give bins 0 to 3.
  entry.histogramMeasurements.assign(keyFrames.size() + 1, 0);
  entry.histogramReprojError.assign(kReprojectionErrorBins, 0);
  for (const MapPoint& point : points) {
    // Skipped points still count in numberOfPoints. The lists below gain one element each per kept
    // point, so an index means the same point in all of them.
    if (point.data->bad || !map_.hasMapPoint(point)) continue;
    const std::size_t observations = map_.observationsOfPoint(point).size();
    const TooN::Vector<4, float>& stored = point.color();
    if (stored[0] != 0.0f || stored[1] != 0.0f || stored[2] != 0.0f || stored[3] != 0.0f) {
      entry.pointColors.push_back({stored[0], stored[1], stored[2], stored[3]});
    } else {
      entry.pointColors.push_back(colourByObservations(observations));
    }
    entry.pointSizes.push_back(point.scale() < 3.0f ? 6.0f : point.scale());
    // A point is seen at most once per key frame; a count beyond them is not binned.
    if (observations < entry.histogramMeasurements.size()) {
      ++entry.histogramMeasurements[observations];
    }
    entry.pointObservationCounts.push_back(static_cast<short>(observations));
    entry.pointMaxParallax.push_back(point.data->maxParallax);
    entry.pointInitialized.push_back(point.data->isInitialized);
  }

  double sumOfSquares = 0.0;
  int measurementValues = 0;
  std::vector<double> errors;
  for (const KeyFrame& keyFrame : keyFrames) {
    if (!map_.hasKeyFrame(keyFrame)) continue;
    InternalStats::KeyFrameStat stat;
    stat.index = keyFrame.data->frameId;
    // The filter is matched against the handle's index(), not against the frameId that stat.index
    // reports.
    stat.isSelected = keyFrameFilter.empty() ||
                      std::find(keyFrameFilter.begin(), keyFrameFilter.end(), keyFrame.index()) !=
                          keyFrameFilter.end();
    stat.pose = sevenValuePose(keyFrame.camFromWorld());
    const CameraModel_<float>& camera = keyFrame.data->cameraModel;
    stat.fov = static_cast<double>(camera.angle);
    stat.projectionCenter.x = camera.projCenter[0];
    stat.projectionCenter.y = camera.projCenter[1];
    stat.histogramLevel.assign(kMeasurementLevels, 0);
    stat.reprojError = 0.0;
    int observed = 0;
    for (const auto& [point, measurement] : map_.observationsInKeyFrame(keyFrame)) {
      const std::array<float, 2> error = keyFrameReprojectionError(point, keyFrame, measurement);
      // Adds both components as returned, so values of opposite sign cancel here but not in
      // sumOfSquares.
      stat.reprojError = (static_cast<double>(error[0]) + stat.reprojError) + error[1];
      sumOfSquares = (static_cast<double>(error[0] * error[0]) + sumOfSquares) +
                     static_cast<double>(error[1] * error[1]);
      errors.push_back(error[0]);
      errors.push_back(error[1]);
      if (measurement.level >= 0 && measurement.level < kMeasurementLevels) {
        ++stat.histogramLevel[static_cast<std::size_t>(measurement.level)];
      }
      ++observed;
    }
    stat.nMeasurements = observed;
    // Two values per observation make rmse a per-component figure: errors of 2 in both directions
    // give 2, not 2.83.
    measurementValues += 2 * observed;
    entry.keyFrameStats.push_back(std::move(stat));
  }

  // Without observations this is 0.0 / 0.0, which gives NaN, and the error histogram keeps its
  // zeroed bins.
  entry.rmse = std::sqrt(sumOfSquares / static_cast<double>(measurementValues));
  if (!errors.empty()) {
    const auto [smallest, largest] = std::minmax_element(errors.begin(), errors.end());
    const double low = *smallest;
    const double width = (*largest - low) / kReprojectionErrorBins;
    for (const double error : errors) {
      // The largest error gives quotient 10 and is clamped into the last bin: for errors 1 to 11
      // the width is 1, so 10 and 11 share bin 9. The finite check precedes the cast because
      // converting NaN to int is undefined.
      const double quotient = std::floor((error - low) / width);
      // All errors equal: 0 / 0, every value in bin 0.
      const int bin =
          std::isfinite(quotient)
              ? static_cast<int>(std::clamp(quotient, 0.0, kReprojectionErrorBins - 1.0))
              : 0;
      ++entry.histogramReprojError[static_cast<std::size_t>(bin)];
    }
  }
  stats.pointCloudEvolution.push_back(std::move(entry));
}

}  // namespace velmar
