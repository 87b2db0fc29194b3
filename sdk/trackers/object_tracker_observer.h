#pragma once

#include "sdk/core/types/error.h"
#include "sdk/trackers/image_tracker_observer.h"

namespace zentavio::sdk {

class ObjectTarget;

// What an object tracker reports to the one observer the public layer gives it. Every
// operation does nothing unless overridden. Targets are the tracker's own and valid only
// during the call; calls come on the engine update thread or, for loading events, on the
// resource manager's and the engine loader's threads.
class ObjectTrackerObserver {
 public:
  virtual ~ObjectTrackerObserver() = default;
  virtual void didLoadTargets() {}
  virtual void didEncounterError(const Error& /*error*/) {}
  virtual void didProcessFrame(const FrameRecord& /*frame*/) {}
  virtual void didRecognizeTarget(ObjectTarget& /*target*/) {}
  virtual void didTrackTarget(ObjectTarget& /*target*/) {}
  virtual void didLoseTarget(ObjectTarget& /*target*/) {}
  virtual void didUpdateExtendedTrackingQuality(ObjectTarget& /*target*/, int /*oldQuality*/,
                                                int /*newQuality*/) {}
  virtual void didStop() {}
};

}  // namespace zentavio::sdk
