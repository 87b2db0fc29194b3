#pragma once

#include <cstdint>
#include <memory>

#include "engine/frame/internal_stats.h"
#include "engine/map/map_scales.h"
#include "engine/recognition/map_manager.h"
#include "engine/reconstruction/reconstruction_interface.h"
#include "engine/service/dovrel_ir3d_interface.h"

namespace velmar {

// The engine service's operations for statistics, the dataset registry and inspection; the
// continuation of DovrelIr3dInterface's table of operations.
class DovrelIr3dDebugInterface : public DovrelIr3dInterface {
 public:
  ~DovrelIr3dDebugInterface() override = default;

  // Appends this frame's statistics to the collection.
  virtual void collectStatistics(InternalStats::StatsCollection& statistics) = 0;
  virtual std::shared_ptr<MapManager> mapManager() = 0;
  // The plane detection's debug view; null when there is none.
  virtual ReconstructionDebugInterface* reconstructionDebugInterface() = 0;
  // The mapper state of the dataset's SLAM or external-pose tracker.
  virtual void copyMapState(MapScales& state, int32_t datasetId) = 0;
  // The dataset last started as a map, -1 before.
  virtual int32_t mappingDatasetId() = 0;
};

}  // namespace velmar
