/*
 * Turns application calls, the module's answers and the engine's frame results into observer
 * notifications. The module is reachable once setHandlers has stored its callables; that call also
 * re-requests the current state and begins following the restoration resource. The tracking state
 * gates most operations and moves when the module confirms a change or a restoration resource has
 * loaded. Each frame step compares the new result with the target and planes kept from earlier
 * steps, reports the differences and returns copies.
 */
#include "sdk/trackers/instant_tracker_internal.h"

#include <utility>

namespace zentavio::universal_sdk {
namespace {

constexpr auto kInitializing = sdk::InstantTrackingState::Initializing;
constexpr auto kTracking = sdk::InstantTrackingState::Tracking;

sdk::Error instantTrackerError(int32_t code, const std::string& message,
                               std::unique_ptr<sdk::Error> underlying = nullptr) {
  return sdk::Error(code, InstantTrackerInternal::kErrorDomain, message, std::move(underlying));
}

// A failed load counts as started, so it is not retried. One read of the state serves all three
// comparisons.
bool neverStarted(const TargetCollectionResourceInternal& resource) {
  const int32_t state = resource.getLoadingState();
  return state != TargetCollectionResourceInternal::Loading &&
         state != TargetCollectionResourceInternal::Loaded &&
         state != TargetCollectionResourceInternal::Failed;
}

}  // namespace

// The configuration is dereferenced at once and must not be null. A null observer is replaced by
// the do-nothing base class, so later code calls observer_ unchecked. The configured resource is
// only stored: resourceLoaded returns early while no load handler is bound, so following it waits
// for setHandlers.
InstantTrackerInternal::InstantTrackerInternal(
    const std::string& cvEngineIdentifier,
    std::shared_ptr<InstantTrackerConfigurationInternal> configuration,
    std::shared_ptr<sdk::InstantTrackerObserver> observer)
    : BaseTracker(cvEngineIdentifier, *configuration),
      observer_(observer ? std::move(observer) : std::make_shared<sdk::InstantTrackerObserver>()),
      state_(*configuration),
      zovraEnabled_(configuration->zovraEnabled),
      trackerMode_(configuration->trackerMode),
      resource_(configuration->instantTargetResource) {}

InstantTrackerInternal::~InstantTrackerInternal() {
  processTrackingResults(InstantFrameResult(), DisplayContext{});
  std::shared_ptr<TargetCollectionResourceInternal> resource;
  {
    std::lock_guard lock(restorationMutex_);
    // Once the callables are cleared, a later failure finds none and resourceFailed just returns.
    // The resource is called after the lock is released because its callbacks take this same
    // non-recursive mutex.
    resource = std::move(resource_);
    loadSuccess_ = nullptr;
    loadFailure_ = nullptr;
  }
  if (resource != nullptr) {
    if (resource->isLoading()) resource->cancelLoading();
    resource->removeObserver(this);
  }
}

// Returns a copy that lives to the end of the caller's full expression, so a callable runs without
// handlersMutex_ and outlives a setHandlers call made from inside it.
InstantTrackerInternalHandlers InstantTrackerInternal::handlers() const {
  std::lock_guard lock(handlersMutex_);
  return handlers_;
}

void InstantTrackerInternal::setHandlers(InstantTrackerInternalHandlers handlers) {
  {
    std::lock_guard lock(handlersMutex_);
    handlers_ = std::move(handlers);
  }
  // changeState must be bound by now, or this throws. When confirmed, the observer gets
  // didChangeState although the state is the same.
  setState(getState());
  std::shared_ptr<TargetCollectionResourceInternal> resource;
  {
    std::lock_guard lock(restorationMutex_);
    resource = resource_;
  }
  followResource(resource);
}

void InstantTrackerInternal::followResource(
    const std::shared_ptr<TargetCollectionResourceInternal>& resource) {
  if (resource == nullptr) return;
  // A resource that loaded or failed answers here, on this thread.
  resource->addObserver(this);
  // The observer is added first, so a load that ends inside this call still reaches the tracker.
  if (neverStarted(*resource)) resource->load(nullptr);
}

void InstantTrackerInternal::setEnabled(bool enabled) {
  DisplayContext back;
  back.cameraPosition = 1;
  // Runs on enabling as well as disabling. It comes before the state request, so the observer
  // hears of lost planes before the return to initializing.
  processTrackingResults(InstantFrameResult(), back);
  BaseTracker::setEnabled(enabled);
  if (!enabled) setState(kInitializing);
}

void InstantTrackerInternal::setDeviceHeightAboveGround(float height) {
  state_.deviceHeightAboveGround.set(height);
}

void InstantTrackerInternal::setTrackingPlaneOrientation(float degrees) {
  if (getState() != kInitializing) {
    observer_->didEncounterError(instantTrackerError(
        kPlaneOrientationCode,
        "Tried to set the tracking plane orientation when not in initialization state."));
  }
  state_.trackingPlaneOrientation.set(degrees);
}

bool InstantTrackerInternal::canStartTracking() {
  return handlers().canStartTracking().succeeded();
}

// Only requests the state: trackingState_ moves when the completion reports success, so getState
// may still give the old value after this returns. The store precedes the notification, so an
// observer calling getState sees the new state. The status changeState returns is not read; a
// refusal must come through the completion.
void InstantTrackerInternal::setState(sdk::InstantTrackingState requested) {
  handlers().changeState(
      *this, requested,
      [this, requested](sdk::CallStatus status, sdk::InstantTrackingState reported) {
        if (status.succeeded()) {
          trackingState_.store(static_cast<int>(requested));
          observer_->didChangeState(reported);
        } else {
          observer_->didFailStateChange(requested, status.error);
        }
      });
}

void InstantTrackerInternal::saveCurrentInstantTarget(
    const std::string& path, std::function<void(const std::string&)> success,
    std::function<void(const sdk::Error&)> failure) {
  if (getState() == kTracking) {
    handlers().saveInstantTarget(*this, path, std::move(success), std::move(failure));
    return;
  }
  failure(instantTrackerError(
      kSaveInInitializingCode,
      "Unable to save current instant target. The current state 'Initializing' indicates that no "
      "map is currently available that could be stored. Please switch to state 'Tracking' and "
      "try again."));
}

// The new resource and callables are swapped in together, then the earlier resource is left.
// restoration_ must be written before followResource, because an already loaded resource answers
// at once and resourceLoaded reads it.
void InstantTrackerInternal::loadExistingInstantTarget(
    std::shared_ptr<TargetCollectionResourceInternal> resource,
    std::function<void(sdk::InstantTargetRestorationConfiguration&)> configure,
    std::function<void(const std::string&)> success,
    std::function<void(const sdk::Error&)> failure) {
  std::shared_ptr<TargetCollectionResourceInternal> previous;
  InstantTargetRestorationConfigurationInternal restoration;
  {
    std::lock_guard lock(restorationMutex_);
    previous = std::exchange(resource_, resource);
    loadSuccess_ = std::move(success);
    loadFailure_ = std::move(failure);
  }
  // The earlier resource's outcome is no longer this tracker's to report.
  if (previous != nullptr && previous != resource) previous->removeObserver(this);
  configure(restoration);
  {
    std::lock_guard lock(restorationMutex_);
    restoration_ = restoration;
  }
  followResource(resource);
}

// Outside tracking state the callback is not called and the observer gets code 1009, as there is
// no failure callable. getPointCloud does the same with 1010.
void InstantTrackerInternal::convertScreenCoordinate(
    sdk::Point<float> point, std::function<void(bool, sdk::Point3D<float>)> callback) {
  if (getState() == kTracking) {
    handlers().convertScreenCoordinate(point, std::move(callback));
    return;
  }
  observer_->didEncounterError(instantTrackerError(
      kConvertInInitializingCode,
      "Could not convert screen coordinate due to being requested in initialization state. The "
      "conversion may only be requested in tracking state."));
}

void InstantTrackerInternal::getPointCloud(
    std::function<void(const std::vector<sdk::Point3D<float>>&)> callback) {
  if (getState() == kTracking) {
    handlers().pointCloud(std::move(callback));
    return;
  }
  observer_->didEncounterError(instantTrackerError(
      kPointCloudInInitializingCode,
      "Could not provide point cloud data due to being called in initialization state. The point "
      "cloud may only be queried in tracking state."));
}

void InstantTrackerInternal::resourceLoaded(TargetCollectionResourceInternal& resource) {
  const InstantTrackerInternalHandlers bound = handlers();
  // Not registered (or already unregistered): nobody could restore the map.
  if (!bound.loadInstantTarget) return;
  // The handler takes a non-const reference, so it gets a local copy and its changes do not reach
  // restoration_.
  InstantTargetRestorationConfigurationInternal restoration;
  {
    std::lock_guard lock(restorationMutex_);
    restoration = restoration_;
  }
  bound.loadInstantTarget(
      *this, resource.getLocalPath(), restoration,
      [this](const std::string& path) {
        // Read when the module answers and copied out of the lock, because the callable may start
        // another restoration, which locks the same mutex.
        std::function<void(const std::string&)> success;
        {
          std::lock_guard lock(restorationMutex_);
          success = loadSuccess_;
        }
        if (success) success(path);
      },
      [this](const sdk::Error& error) {
        std::function<void(const sdk::Error&)> failure;
        {
          std::lock_guard lock(restorationMutex_);
          failure = loadFailure_;
        }
        if (failure) failure(error);
      });
  // Tracking begins once the handler returns, without waiting for its success or failure. The
  // state is stored directly, so changeState is not asked.
  trackingState_.store(static_cast<int>(kTracking));
  observer_->didChangeState(kTracking);
}

void InstantTrackerInternal::resourceFailed(TargetCollectionResourceInternal& resource,
                                            const sdk::Error& error) {
  std::function<void(const sdk::Error&)> failure;
  {
    std::lock_guard lock(restorationMutex_);
    failure = loadFailure_;
  }
  // A resource taken from the configuration has no callables until loadExistingInstantTarget sets
  // them, so its failure ends here.
  if (!failure) return;
  failure(instantTrackerError(
      kRestorationResourceFailedCode,
      "Instant target collection resource failed to load from URL '" + resource.getUrl() + "'.",
      std::make_unique<sdk::Error>(error)));
}

void InstantTrackerInternal::loseTarget() {
  // Further frames without a valid target stop here, so one loss is reported once.
  if (!targetTracked_) return;
  targetTracked_ = false;
  observer_->didStopTracking();
  planes_.update({});
  for (PlaneInternal& plane : planes_.lostTargets) observer_->didLosePlane(plane);
}

void InstantTrackerInternal::notifyPlanes() {
  for (PlaneInternal& plane : planes_.recognizedTargets) observer_->didRecognizePlane(plane);
  for (PlaneInternal& plane : planes_.trackedTargets) observer_->didTrackPlane(plane);
  for (PlaneInternal& plane : planes_.lostTargets) observer_->didLosePlane(plane);
}

InstantTrackerFrameOutput InstantTrackerInternal::processTrackingResults(
    const InstantFrameResult& results, const DisplayContext& context) {
  std::lock_guard lock(stepMutex_);
  InstantTrackerFrameOutput output;
  if (!results.records.empty()) {
    const LocationRecord& first = results.records.front();
    InstantTargetInternal frameTarget(first, context);
    observer_->didProcessFrame(
        sdk::FrameRecord{results.frameId, results.timestamp, results.timescale});
    if (first.valid) {
      if (!targetTracked_) {
        targetTracked_ = true;
        instantTarget_ = std::make_unique<InstantTargetInternal>(frameTarget);
        observer_->didStartTracking(*instantTarget_);
      } else {
        instantTarget_->updateFrom(frameTarget);
        observer_->didTrack(*instantTarget_);
      }
    } else {
      loseTarget();
    }
    if (getState() == kInitializing) {
      if (initializationPose_ == nullptr) {
        initializationPose_ = std::make_unique<InitializationPoseInternal>(first, context);
      } else {
        initializationPose_->setMatrices(first);
      }
      // setMatrices takes only the record, so without this call a reused pose would keep the
      // display context of an earlier frame.
      initializationPose_->setDisplayContext(context);
      observer_->didChangeInitializationPose(*initializationPose_);
      output.initializationPoses.push_back(*initializationPose_);
    } else {
      std::list<PlaneInternal> framePlanes;
      for (const PlaneRecord& record : results.planes) framePlanes.emplace_back(record, context);
      // The lists keep planes by id; new ones join the tracked ones in that order.
      framePlanes.sort([](const PlaneInternal& a, const PlaneInternal& b) { return a.isLessThan(b); });
      // Also runs in a frame that has just lost its target. With planes 2 and 4 held, loseTarget
      // reports both; this second update, given no planes, empties the lost list, so notifyPlanes
      // does not repeat them.
      planes_.update(std::move(framePlanes));
      notifyPlanes();
    }
  } else {
    loseTarget();
  }
  // Tested again because an observer may have disabled the tracker during this step, and then no
  // target must go out.
  if (targetTracked_ && instantTarget_ != nullptr) output.instantTargets.push_back(*instantTarget_);
  output.planes.insert(output.planes.end(), planes_.trackedTargets.begin(),
                       planes_.trackedTargets.end());
  output.planes.insert(output.planes.end(), planes_.recognizedTargets.begin(),
                       planes_.recognizedTargets.end());
  return output;
}

}  // namespace zentavio::universal_sdk
