#pragma once

#include <TooN/TooN.h>

#include <functional>
#include <vector>

#include "engine/frame/internal_stats.h"
#include "engine/frame/point_xyz.h"
#include "engine/map/key_frame.h"
#include "engine/map/map_scales.h"
#include "engine/tracking/cached_map_info.h"
#include "engine/tracking/tracker_base.h"

namespace velmar {

// The mapper of the external-pose tracker together with its key-frame window: grows a map
// from key frames whose poses the platform delivered. The tracker owns one, made through the
// tracker factory's hook by the mapping code; key-frame work runs as pool tasks (lane 1) or
// inline when synchronous. Called from the update thread; implementations guard their state.
class ExternalPoseMapper {
 public:
  virtual ~ExternalPoseMapper() = default;

  virtual void setEnabled(bool enabled) = 0;
  // Starts mapping from the initialisation result (under the map's write lock).
  virtual void start(const InitResult& init) = 0;
  virtual void reset() = 0;
  // False while a key-frame task is queued or running.
  virtual bool readyForKeyFrame() = 0;
  virtual void addKeyFrames(const std::vector<KeyFrame>& keyFrames) = 0;
  virtual void writeStatus(InternalStats::StatsCollection& statistics) = 0;
  // The map's scale values.
  virtual void copyState(MapScales& state) = 0;
  virtual void pointCloud(std::vector<PointXYZ>& points) = 0;
  // Called after each mapping step; replaces the previous callback.
  virtual void setMapInfoCallback(std::function<void(CachedMapInfo&)> callback) = 0;
};

}  // namespace velmar
