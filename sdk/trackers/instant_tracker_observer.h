#pragma once

#include "sdk/core/types/error.h"
#include "sdk/trackers/image_tracker_observer.h"
#include "sdk/trackers/instant_tracker.h"

namespace zentavio::sdk {

class InitializationPose;
class InstantTarget;
class Plane;

// What an instant tracker reports to the one observer the public layer gives it. Every
// operation does nothing unless overridden. Objects are the tracker's own and valid only
// during the call. Calls come on the engine update thread, on the thread that changes the
// tracker's state or enabled flag, or on the resource manager's thread for a restoration.
class InstantTrackerObserver {
 public:
  virtual ~InstantTrackerObserver() = default;
  virtual void didProcessFrame(const FrameRecord& /*frame*/) {}
  virtual void didChangeState(InstantTrackingState /*state*/) {}
  virtual void didFailStateChange(InstantTrackingState /*requested*/, const Error& /*error*/) {}
  virtual void didEncounterError(const Error& /*error*/) {}
  virtual void didChangeInitializationPose(InitializationPose& /*pose*/) {}
  virtual void didStartTracking(InstantTarget& /*target*/) {}
  virtual void didTrack(InstantTarget& /*target*/) {}
  virtual void didStopTracking() {}
  virtual void didRecognizePlane(Plane& /*plane*/) {}
  virtual void didTrackPlane(Plane& /*plane*/) {}
  virtual void didLosePlane(Plane& /*plane*/) {}
};

}  // namespace zentavio::sdk
