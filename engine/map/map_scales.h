#pragma once

#include <limits>

#include "engine/foundation/serialization/serializable.h"

namespace velmar {

// The extent of a map's points: bounds, means and standard deviations per axis, and the mean
// depth of the observations in their key frames (medianDepth keeps its historical name). A new
// value has empty bounds (minima at the largest double, maxima at its negative), zero means and
// sigmas and medianDepth -1 (not computed).
class MapScales : public Serializable {
 public:
  MapScales() = default;
  MapScales(const MapScales&) = default;
  MapScales& operator=(const MapScales&) = default;
  ~MapScales() override = default;

  // A copy whose bounds are clamped to mean -/+ 3 sigma per axis where they reach beyond it
  // (NaN means or sigmas leave the bounds as they are).
  MapScales robust() const;

  // The 13 values as D under their own names.
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Every key optional; a present one is read and erased.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  double xMin = std::numeric_limits<double>::max();
  double xMax = -std::numeric_limits<double>::max();
  double yMin = std::numeric_limits<double>::max();
  double yMax = -std::numeric_limits<double>::max();
  double zMin = std::numeric_limits<double>::max();
  double zMax = -std::numeric_limits<double>::max();
  double xAvg = 0.0;
  double xSigma = 0.0;
  double yAvg = 0.0;
  double ySigma = 0.0;
  double zAvg = 0.0;
  double zSigma = 0.0;
  double medianDepth = -1.0;  // mean depth of the observations; -1 until computed
};

}  // namespace velmar
