#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "sdk/core/types/size.h"

namespace velmar {

// Flags and sizes of the engine service that the tracker manager, the tracker factory and
// the frame preparation read. The service owns the one record. The flags that cross threads
// (the camera thread prepares frames, commands may run on any thread, the update reads them)
// are atomics; workingSizes, workingSizeChanged, workingWidth and workingHeight are written
// by the camera intake under the service's frame mutex; the rest belongs to the update thread.
struct ServiceSettings {
  explicit ServiceSettings(bool runSynchronously = false) : synchronous(runSynchronously) {}

  bool frameSkipToggle = false;  // alternates in low-power mode
  // Full-resolution working frame; recomputed while no tracker runs.
  std::atomic<bool> highResolution{false};
  std::atomic<bool> hdTracking{false};
  std::atomic<bool> lowPowerMode{false};
  float planeOrientationDegrees = 0.0f;
  std::atomic<bool> recognitionOnly{false};  // recognitions start no trackers
  std::atomic<bool> pyramidRequired{false};  // some active target needs the texture level
  bool framePrepared = false;                // a camera delivery was prepared; never cleared
  bool synchronous = false;  // recognition and tracker disposal run on the calling thread
  std::map<int, zentavio::sdk::Size<int>> workingSizes;  // camera position -> reduced size
  // Camera position (1 back, 2 front) -> per-level feature thresholds; feature extraction
  // may adapt a list in place.
  std::map<int, std::vector<int>> featureThresholds;
  bool workingSizeChanged = false;
  int32_t workingWidth = 0;
  int32_t workingHeight = 0;
};

}  // namespace velmar
