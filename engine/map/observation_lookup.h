#pragma once

#include "engine/map/map.h"

namespace velmar {

// A point's observers, or null where Map::hasMapPoint is false: one search of the index where
// hasMapPoint followed by observationsOfPoint makes two. The caller holds a read hold; the
// pointer is valid while the index is not edited.
inline const Map::PointObservations* findObservationsOfPoint(const Map& map,
                                                             const MapPoint& point) {
  const Map::ObservationIndex& index = map.observationIndex();
  if (index.directMap.empty()) return nullptr;
  const auto found = index.inverseMap.find(point);
  return found == index.inverseMap.end() ? nullptr : &found->second;
}

}  // namespace velmar
