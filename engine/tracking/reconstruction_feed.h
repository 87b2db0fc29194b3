#pragma once

#include "engine/tracking/cached_map_info.h"
#include "engine/tracking/tracker_base.h"

namespace velmar {

// What the trackers hand to plane detection: valid tracking results and the mappers' map
// summaries. Plane detection implements it; the engine service holds it (possibly null) and
// the tracker manager and factory reach it through a reference to that holder.
class ReconstructionFeed {
 public:
  virtual ~ReconstructionFeed() = default;

  virtual void addTrackingResult(const TrackingResult& result) = 0;
  // A mapper changed its map; may schedule plane detection.
  virtual void scheduleDetection(CachedMapInfo& mapInfo) = 0;
  // Whether results of named targets (other than "instant") are wanted too.
  virtual bool wantsTargetResults() = 0;
};

}  // namespace velmar
