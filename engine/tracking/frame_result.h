#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/frame/plane_result.h"
#include "engine/tracking/tracker_base.h"

namespace velmar {

// The per-frame result the engine service hands to its update callback.
struct FrameResult {
  int32_t frameId = -1;            // tracked camera frame; -1 when none or no result
  int64_t timestamp = 0;           // nanoseconds since 1970-01-01, taken before the trackers run
  int32_t timescale = 1000000000;  // timestamp units per second
  std::array<float, 16> devicePose{};  // column-major; written only when devicePoseValid
  bool devicePoseValid = false;
  // Dataset id -> tracker name -> result.
  std::map<int, std::map<std::string, TrackingResult>> trackingResults;
  std::vector<PlaneResult> planes;  // the visible detected planes, filled by plane detection
};

}  // namespace velmar
