/*
 * Defines the set of callables that carries the tracker's requests to its module, so that the
 * tracker needs no knowledge of the module's class. Answers travel back through the completion,
 * success and failure functions passed along with a request. The tracker copies the whole set
 * before each use, so bound callables must be copyable and tolerate running from a copy.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sdk/core/types/call_status.h"
#include "sdk/core/types/error.h"
#include "sdk/core/types/point.h"
#include "sdk/core/types/point_3d.h"
#include "sdk/trackers/instant_tracker.h"

namespace zentavio::universal_sdk {

// Declarations are enough, since the signatures only take references; the tracker's header
// includes this one and could not be included back.
class InstantTargetRestorationConfigurationInternal;
class InstantTrackerInternal;

// The instant-tracking module's operations as the instant tracker calls them: six callables the
// module binds at registration, each moved in from the constructor argument at its position
// (an empty argument leaves the member empty).
struct InstantTrackerInternalHandlers {
  using StateCompletion = std::function<void(sdk::CallStatus, sdk::InstantTrackingState)>;
  using Success = std::function<void(const std::string&)>;
  using Failure = std::function<void(const sdk::Error&)>;

  using CanStartTracking = std::function<sdk::CallStatus()>;
  using ChangeState = std::function<sdk::CallStatus(InstantTrackerInternal&,
                                                    sdk::InstantTrackingState, StateCompletion)>;
  using SaveInstantTarget =
      std::function<void(InstantTrackerInternal&, const std::string&, Success, Failure)>;
  using LoadInstantTarget =
      std::function<void(InstantTrackerInternal&, const std::string&,
                         InstantTargetRestorationConfigurationInternal&, Success, Failure)>;
  using ConvertScreenCoordinate =
      std::function<void(sdk::Point<float>, std::function<void(bool, sdk::Point3D<float>)>)>;
  using PointCloud =
      std::function<void(std::function<void(const std::vector<sdk::Point3D<float>>&)>)>;

  // The tracker holds this empty set until registration. Calling an empty member throws
  // std::bad_function_call.
  InstantTrackerInternalHandlers() = default;
  InstantTrackerInternalHandlers(CanStartTracking canStart, ChangeState change,
                                 SaveInstantTarget save, LoadInstantTarget load,
                                 ConvertScreenCoordinate convert, PointCloud cloud)
      : canStartTracking(std::move(canStart)),
        changeState(std::move(change)),
        saveInstantTarget(std::move(save)),
        loadInstantTarget(std::move(load)),
        convertScreenCoordinate(std::move(convert)),
        pointCloud(std::move(cloud)) {}

  CanStartTracking canStartTracking;                // 1
  // The outcome counts only when passed to the completion; the tracker ignores the returned
  // status.
  ChangeState changeState;                          // 2
  SaveInstantTarget saveInstantTarget;              // 3
  // The restoration settings refer to a local of the caller, so a load that finishes later must
  // copy what it needs before returning.
  LoadInstantTarget loadInstantTarget;              // 4
  ConvertScreenCoordinate convertScreenCoordinate;  // 5
  PointCloud pointCloud;                            // 6
};

}  // namespace zentavio::universal_sdk
