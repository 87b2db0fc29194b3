/*
 * Carries the calls from an object tracker to its module as a set of replaceable callables. The
 * tracker stores one such set by value, replaces it as a whole on binding and unbinding, and
 * copies out the single callable it needs for each call. Results come back through a completion
 * that takes a call status.
 */
#pragma once

#include <functional>
#include <string>

#include "sdk/core/types/call_status.h"
#include "sdk/core/types/matrix4.h"
#include "sdk/trackers/object_tracker.h"

namespace zentavio::universal_sdk {

// Declared only, since the tracker's header includes this one and the callables need no more than
// a reference to the tracker.
class ObjectTrackerInternal;

// The object-tracking module's operations as the object tracker calls them: six callables the
// module binds at registration, each moved in from the constructor argument at its position
// (an empty argument leaves the member empty).
struct ObjectTrackerInternalHandlers {
  using Completion = std::function<void(sdk::CallStatus)>;
  using LoadDataset =
      std::function<void(ObjectTrackerInternal&, const std::string& localPath, Completion)>;
  using RemoveDataset = std::function<void(ObjectTrackerInternal&)>;
  using TrackerEnabledChanged = std::function<void(ObjectTrackerInternal&, bool)>;
  using StopExtendedTracking = std::function<void()>;
  using ChangeRecognitionType = std::function<void(
      ObjectTrackerInternal&, const std::string& targetName, sdk::ObjectTrackerRecognitionType,
      Completion)>;
  using UpdateAlignmentPose = std::function<void(sdk::Matrix4)>;

  // Leaves all six empty; calling an empty one throws std::bad_function_call, which is what a
  // tracker does before registration.
  ObjectTrackerInternalHandlers() = default;
  ObjectTrackerInternalHandlers(LoadDataset load, RemoveDataset remove,
                                TrackerEnabledChanged enabledChanged,
                                StopExtendedTracking stopExtended,
                                ChangeRecognitionType changeType, UpdateAlignmentPose alignment)
      : loadDataset(std::move(load)),
        removeDataset(std::move(remove)),
        trackerEnabledChanged(std::move(enabledChanged)),
        stopExtendedTracking(std::move(stopExtended)),
        changeRecognitionType(std::move(changeType)),
        updateAlignmentPose(std::move(alignment)) {}

  // Its completion decides what follows: success leads to didLoadTargets, failure to an extraction
  // error.
  LoadDataset loadDataset;                      // 1
  RemoveDataset removeDataset;                  // 2
  // Also called with true after a dataset has loaded, if the tracker is enabled by then.
  TrackerEnabledChanged trackerEnabledChanged;  // 3
  StopExtendedTracking stopExtendedTracking;    // 4
  ChangeRecognitionType changeRecognitionType;  // 5
  UpdateAlignmentPose updateAlignmentPose;      // 6
};

}  // namespace zentavio::universal_sdk
