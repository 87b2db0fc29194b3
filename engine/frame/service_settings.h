#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sdk/core/types/size.h"

namespace velmar {

// Flags and sizes of the engine service that the tracker manager, the tracker factory and
// the frame preparation read. The service owns the one record and its commands change it on
// the update thread; the others hold references and read it on the same thread.
struct ServiceSettings {
  explicit ServiceSettings(bool runSynchronously = false) : synchronous(runSynchronously) {}

  bool frameSkipToggle = false;  // alternates in low-power mode
  bool highResolution = false;   // full-resolution working frame; recomputed while no tracker runs
  bool hdTracking = false;
  bool lowPowerMode = false;
  float planeOrientationDegrees = 0.0f;
  bool recognitionOnly = false;  // recognitions start no trackers
  bool pyramidRequired = false;  // some active target needs the full pyramid every frame
  bool framePrepared = false;    // a camera delivery was prepared; never cleared
  bool synchronous = false;      // recognition and tracker disposal run on the calling thread
  std::map<int, zentavio::sdk::Size<int>> workingSizes;  // camera position -> reduced size
  // Camera position (1 back, 2 front) -> per-level feature thresholds; feature extraction
  // may adapt a list in place.
  std::map<int, std::vector<int>> featureThresholds;
  bool workingSizeChanged = false;
  int32_t workingWidth = 0;
  int32_t workingHeight = 0;
};

}  // namespace velmar
