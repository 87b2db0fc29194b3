#pragma once

#include <cstdint>

#include "sdk/core/types/error.h"

namespace zentavio::sdk {

class ImageTarget;

// The frame a tracker's results belong to, as handed to didProcessFrame.
struct FrameRecord {
  int32_t frameId = -1;
  int64_t timestamp = 0;
  int64_t timescale = 0;
};

// What an image tracker reports to the one observer the public layer gives it. Every
// operation does nothing unless overridden. Targets are the tracker's own and valid only
// during the call; calls come on the engine update thread or, for loading and cloud events,
// on the resource manager's or the cloud client's threads.
class ImageTrackerObserver {
 public:
  virtual ~ImageTrackerObserver() = default;
  virtual void didLoadTargets() {}
  virtual void didEncounterError(const Error& /*error*/) {}
  virtual void didProcessFrame(const FrameRecord& /*frame*/) {}
  virtual void didRecognizeTarget(ImageTarget& /*target*/) {}
  virtual void didTrackTarget(ImageTarget& /*target*/) {}
  virtual void didLoseTarget(ImageTarget& /*target*/) {}
  virtual void didUpdateExtendedTrackingQuality(ImageTarget& /*target*/, int /*oldQuality*/,
                                                int /*newQuality*/) {}
  virtual void didStop() {}
};

}  // namespace zentavio::sdk
