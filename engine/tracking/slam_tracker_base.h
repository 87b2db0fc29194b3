#pragma once

#include <TooN/se3.h>

#include <cstdint>

#include "engine/map/map_scales.h"
#include "engine/tracking/tracker_base.h"

namespace velmar {

// What the tracker manager asks of a SLAM descriptor tracker (kinds kSlamDescriptorTracker and
// kSlamTrackerAfterInitialization) beyond TrackerBase: the pose for its duplicate test and a
// copy of the mapper's state. The SLAM trackers derive from it; the manager tells them apart
// by kind. Update thread.
class SlamTrackerBase : public TrackerBase {
 public:
  using TrackerBase::TrackerBase;

  // The current camera pose (map into camera).
  virtual TooN::SE3<float> currentPose() = 0;
  virtual void copyMapperState(MapScales& state) = 0;
};

}  // namespace velmar
