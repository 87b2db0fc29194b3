/*
 * Connects the public instant tracker to a core tracker in both directions. Application calls
 * fetch the core tracker through coreTracker() and do nothing when there is none. Core
 * notifications enter through InternalInstantTrackerObserver, which resolves a weak reference and
 * calls the matching on... method; that method wraps the core's data in new public objects and
 * raises the event. mutex_ guards the core_ pointer here, and it is not held while the core
 * tracker is called. close() cuts both directions by giving up the core tracker and clearing the
 * handlers.
 */
#include "api/instant_tracker.h"

#include <utility>

#include "api/error.h"
#include "api/event_bridge.h"
#include "api/image_tracker.h"
#include "api/initialization_pose.h"
#include "api/instant_target.h"
#include "api/instant_target_restoration_configuration.h"
#include "api/plane.h"
#include "api/target_collection_resource.h"
#include "engine/foundation/logging/logging.h"
#include "sdk/core/types/matrix4.h"
#include "sdk/trackers/target_collection_resource_internal.h"

namespace zentavio::sdk::api {

using component::IWeakReference;
using component::makeObject;
using component::Ref;

namespace {

// Turns a point of the core's axes into the application's (undoes the poses' Rx(-90)).
const sdk::Matrix4& pointToPublic() {
  // Built at first use; initialization of a local static is thread-safe, so conversions answered
  // on different threads can share it.
  static const sdk::Matrix4 rotation = sdk::Matrix4().rotateX(90.0f);
  return rotation;
}

// A completion handler's failure stays on the completing thread as a log line.
void logHandlerFailure(const char* what, HResult result) {
  // Called from callables that the core runs, where no application call is left to return the
  // result to.
  if (component::succeeded(result)) return;
  velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                     "InstantTracker: the %s handler failed with 0x%08X", what,
                     static_cast<uint32_t>(result));
}

}  // namespace

// Turns a weak reference into a strong one. The result is empty when the reference is null, when
// resolving fails or when the tracker is already gone, so callers need a single test.
Ref<InstantTracker> resolveInstantTracker(IWeakReference* weak) {
  if (weak == nullptr) return {};
  Ref<IInstantTrackerPublicNonVirtuals> tracker;
  // Resolving can succeed and still give a null pointer, so the result code and the pointer are
  // both tested.
  if (component::failed(weak->Resolve(IInstantTrackerPublicNonVirtuals::kIid, tracker.putVoid())) ||
      !tracker) {
    return {};
  }
  // The downcast holds only as long as InstantTracker is the class behind this interface. The new
  // Ref takes its own reference before the local one is released.
  return Ref<InstantTracker>(static_cast<InstantTracker*>(tracker.get()));
}

// The token that the event source returns goes back to the application, which needs it for the
// matching remove call. The other pairs below work the same way, each on its own event source, so
// a token belongs to the event that issued it.
HResult InstantTracker::add_ChangedState(ChangedStateEventHandler* handler, EventToken* token) {
  return get(token, [&] { return changedState_.add(handler); });
}
HResult InstantTracker::remove_ChangedState(EventToken token) {
  return invoke([&] { changedState_.remove(token); });
}
HResult InstantTracker::add_StartedTracking(StartedTrackingEventHandler* handler,
                                            EventToken* token) {
  return get(token, [&] { return startedTracking_.add(handler); });
}
HResult InstantTracker::remove_StartedTracking(EventToken token) {
  return invoke([&] { startedTracking_.remove(token); });
}
HResult InstantTracker::add_StoppedTracking(StoppedTrackingEventHandler* handler,
                                            EventToken* token) {
  return get(token, [&] { return stoppedTracking_.add(handler); });
}
HResult InstantTracker::remove_StoppedTracking(EventToken token) {
  return invoke([&] { stoppedTracking_.remove(token); });
}
HResult InstantTracker::add_ChangedInitializationPose(
    ChangedInitializationPoseEventHandler* handler, EventToken* token) {
  return get(token, [&] { return changedInitializationPose_.add(handler); });
}
HResult InstantTracker::remove_ChangedInitializationPose(EventToken token) {
  return invoke([&] { changedInitializationPose_.remove(token); });
}
HResult InstantTracker::add_DidTrack(DidTrackEventHandler* handler, EventToken* token) {
  return get(token, [&] { return didTrack_.add(handler); });
}
HResult InstantTracker::remove_DidTrack(EventToken token) {
  return invoke([&] { didTrack_.remove(token); });
}
HResult InstantTracker::add_RecognizedPlane(InstantTrackerRecognizedPlaneEventHandler* handler,
                                            EventToken* token) {
  return get(token, [&] { return recognizedPlane_.add(handler); });
}
HResult InstantTracker::remove_RecognizedPlane(EventToken token) {
  return invoke([&] { recognizedPlane_.remove(token); });
}
HResult InstantTracker::add_TrackedPlane(InstantTrackerTrackedPlaneEventHandler* handler,
                                         EventToken* token) {
  return get(token, [&] { return trackedPlane_.add(handler); });
}
HResult InstantTracker::remove_TrackedPlane(EventToken token) {
  return invoke([&] { trackedPlane_.remove(token); });
}
HResult InstantTracker::add_LostPlane(InstantTrackerLostPlaneEventHandler* handler,
                                      EventToken* token) {
  return get(token, [&] { return lostPlane_.add(handler); });
}
HResult InstantTracker::remove_LostPlane(EventToken token) {
  return invoke([&] { lostPlane_.remove(token); });
}
// Unlike ChangedState, this event gives its handlers the requested state together with an error.
HResult InstantTracker::add_FailedStateChange(InstantTrackerFailedStateChangeHandler* handler,
                                              EventToken* token) {
  return get(token, [&] { return failedStateChange_.add(handler); });
}
HResult InstantTracker::remove_FailedStateChange(EventToken token) {
  return invoke([&] { failedStateChange_.remove(token); });
}

// The core's answer does not come back through this result: state changes and refusals are raised
// as ChangedState and FailedStateChange.
HResult InstantTracker::SetState(InstantTrackingState state) {
  return invoke([&] {
    const auto code = static_cast<int32_t>(state);
    // Only codes 0 and 1 reach the core. A value such as 2, cast into the enum by the caller, is
    // ignored without an error.
    if (code != 0 && code != 1) return;
    if (auto core = coreTracker()) core->setState(static_cast<sdk::InstantTrackingState>(code));
  });
}

// The value is passed on as given; no range is enforced at this level.
HResult InstantTracker::SetDeviceHeightAboveGround(float metres) {
  return invoke([&] {
    if (auto core = coreTracker()) core->setDeviceHeightAboveGround(metres);
  });
}

// Having no core tracker counts as "cannot start" and gives false, not an error.
HResult InstantTracker::CanStartTracking(bool* can) {
  return get(can, [&] {
    auto core = coreTracker();
    return core != nullptr && core->canStartTracking();
  });
}

HResult InstantTracker::ConvertScreenCoordinate(Pointf point,
                                                ScreenCoordinateConversionHandler* handler) {
  return invoke([&] {
    // Tested before the core tracker is fetched, so a null handler is an error whether or not
    // there is a core tracker.
    if (handler == nullptr) throw component::NullReferenceError();
    auto core = coreTracker();
    // Without a core tracker the handler is not invoked at all, so a caller must not wait for an
    // answer.
    if (!core) return;
    // The callable holds strong references to the tracker and the handler, which keeps both alive
    // until the core drops it, however late the answer comes.
    core->convertScreenCoordinate(
        sdk::Point<float>{point.x, point.y},
        [tracker = Ref<InstantTracker>(this),
         held = Ref<ScreenCoordinateConversionHandler>(handler)](bool success,
                                                                 sdk::Point3D<float> corePoint) {
          // The target poses are handed out rotated as well, so the point must be turned to lie in
          // the same axes as their matrices. This happens before success is looked at, so a failed
          // conversion also passes on a rotated point.
          corePoint.transform(pointToPublic());
          logHandlerFailure("screen-coordinate",
                            held->Invoke(tracker->self(), success,
                                         Point3f{corePoint.x, corePoint.y, corePoint.z}));
        });
  });
}

// Either handler may be null, and that outcome is then dropped. The callables hold the tracker
// strongly, unlike those of a load, so it stays alive while the core keeps them.
HResult InstantTracker::SaveCurrentInstantTarget(StringHandle path,
                                                 InstantTrackerSaveSuccessHandler* success,
                                                 InstantTrackerSaveErrorHandler* failure) {
  return invoke([&] {
    // Converted once up front for the core; the success callable keeps a separate copy of the
    // application's string, because the caller's handle may be gone by the time the core answers.
    const std::string converted = component::toStdString(path);
    auto core = coreTracker();
    if (!core) return;
    // The success handler receives the application's own string, not the core's path.
    core->saveCurrentInstantTarget(
        converted,
        [tracker = Ref<InstantTracker>(this), held = Ref<InstantTrackerSaveSuccessHandler>(success),
         given = component::String::copyOf(path)](const std::string&) {
          if (held) logHandlerFailure("save success", held->Invoke(tracker->self(), given.get()));
        },
        [tracker = Ref<InstantTracker>(this),
         held = Ref<InstantTrackerSaveErrorHandler>(failure)](const sdk::Error& error) {
          if (!held) return;
          // Kept in a local so that the error object lives until the handler has returned.
          Ref<IErrorPublicNonVirtuals> publicError = makeError(error);
          logHandlerFailure("save failure", held->Invoke(tracker->self(), publicError.get()));
        });
  });
}

// A null resource and a resource without a core counterpart are reported as errors before the core
// tracker is looked at. The restoration configuration and both handlers may be null; without a
// restoration configuration, the core's own settings are left untouched.
HResult InstantTracker::LoadExistingInstantTarget(
    ITargetCollectionResourcePublicNonVirtuals* resource,
    IInstantTargetRestorationConfigurationPublicNonVirtuals* restoration,
    InstantTrackerLoadSuccessHandler* success, InstantTrackerLoadErrorHandler* failure) {
  return invoke([&] {
    if (resource == nullptr) throw component::NullReferenceError();
    // Only this component's classes implement the two interfaces.
    auto coreResource = std::dynamic_pointer_cast<universal_sdk::TargetCollectionResourceInternal>(
        static_cast<TargetCollectionResource*>(resource)->coreResource());
    // A resource the core refused to create has nothing to load.
    if (!coreResource) throw component::InvalidArgumentError();
    // Without a core tracker the call ends here and neither handler hears anything.
    auto core = coreTracker();
    if (!core) return;
    // The core keeps the answering callables until the next load: they hold the tracker
    // weakly, or the tracker would keep itself alive through its core tracker. An answer after
    // the tracker's release is dropped.
    core->loadExistingInstantTarget(
        std::move(coreResource),
        [held = Ref<InstantTargetRestorationConfiguration>(
             static_cast<InstantTargetRestorationConfiguration*>(restoration))](
            sdk::InstantTargetRestorationConfiguration& configuration) {
          // Runs when the core asks for the settings. The Ref keeps the application's object alive
          // until then.
          if (held) held->applyTo(configuration);
        },
        [weak = weakReferenceTo(this),
         held = Ref<InstantTrackerLoadSuccessHandler>(success)](const std::string& path) {
          // The strong reference lasts for the rest of the callable, so the tracker cannot be
          // destroyed while its handler runs.
          Ref<InstantTracker> tracker = resolveInstantTracker(weak.get());
          if (!held || !tracker) return;
          // The local owns the string whose handle is lent to the handler, so it must outlive the
          // call.
          const component::String converted = component::toRuntimeString(path);
          logHandlerFailure("load success", held->Invoke(tracker->self(), converted.get()));
        },
        [weak = weakReferenceTo(this),
         held = Ref<InstantTrackerLoadErrorHandler>(failure)](const sdk::Error& error) {
          Ref<InstantTracker> tracker = resolveInstantTracker(weak.get());
          // A missing handler and a released tracker end the same way: the error is dropped
          // without a log line.
          if (!held || !tracker) return;
          Ref<IErrorPublicNonVirtuals> publicError = makeError(error);
          logHandlerFailure("load failure", held->Invoke(tracker->self(), publicError.get()));
        });
  });
}

// Until this has been called coreTracker() returns null, and the methods that forward to the core
// have no effect.
void InstantTracker::setCoreTracker(std::shared_ptr<sdk::InstantTracker> core) {
  std::lock_guard lock(mutex_);
  core_ = std::move(core);
}

// Returns a copy of the shared pointer, so the core tracker survives the caller's use of it even
// if close() runs on another thread in the meantime.
std::shared_ptr<sdk::InstantTracker> InstantTracker::coreTracker() {
  std::lock_guard lock(mutex_);
  return core_;
}

// The core tracker is given up first, which cuts off new calls into it, and the handlers follow.
void InstantTracker::close() {
  std::shared_ptr<sdk::InstantTracker> core;
  {
    std::lock_guard lock(mutex_);
    // The move leaves core_ null, so a repeated close() finds nothing to release. If another
    // thread still holds a copy from coreTracker(), the core tracker lives until that copy goes.
    core = std::move(core_);
  }
  // Released outside the lock: the core tracker's deleter runs here.
  core.reset();
  // Dropping the handlers also breaks reference cycles in which a handler holds this tracker.
  changedState_.clear();
  startedTracking_.clear();
  stoppedTracking_.clear();
  changedInitializationPose_.clear();
  didTrack_.clear();
  recognizedPlane_.clear();
  trackedPlane_.clear();
  lostPlane_.clear();
  failedStateChange_.clear();
}

// A notification that arrives after closing raises nothing; the other on... methods begin with the
// same test. The cast relies on the public and core enums using the same numbers.
void InstantTracker::onChangedState(sdk::InstantTrackingState state) {
  if (isClosed()) return;
  raiseFromCore(changedState_, "ChangedState", self(), static_cast<InstantTrackingState>(state));
}

void InstantTracker::onFailedStateChange(sdk::InstantTrackingState requested,
                                         const sdk::Error& error) {
  if (isClosed()) return;
  // The local reference keeps the error object alive while the handlers run, since they receive
  // only a plain pointer.
  Ref<IErrorPublicNonVirtuals> publicError = makeError(error);
  raiseFromCore(failedStateChange_, "FailedStateChange", self(),
                static_cast<InstantTrackingState>(requested), publicError.get());
}

void InstantTracker::onChangedInitializationPose(const sdk::InitializationPose& pose) {
  if (isClosed()) return;
  // The new object copies the matrix, so a handler may keep it after the core's pose is gone.
  Ref<InitializationPose> made = makeObject<InitializationPose>(pose);
  raiseFromCore(changedInitializationPose_, "ChangedInitializationPose", self(),
                static_cast<IInitializationPosePublicNonVirtuals*>(made.get()));
}

void InstantTracker::onStartedTracking(const sdk::InstantTarget& target) {
  if (isClosed()) return;
  Ref<InstantTarget> made = makeObject<InstantTarget>(target);
  raiseFromCore(startedTracking_, "StartedTracking", self(),
                static_cast<IInstantTargetPublicNonVirtuals*>(made.get()));
}

// Each notification gets its own object, so a target kept from an earlier event still shows the
// pose of that event.
void InstantTracker::onDidTrack(const sdk::InstantTarget& target) {
  if (isClosed()) return;
  Ref<InstantTarget> made = makeObject<InstantTarget>(target);
  raiseFromCore(didTrack_, "DidTrack", self(),
                static_cast<IInstantTargetPublicNonVirtuals*>(made.get()));
}

void InstantTracker::onStoppedTracking() {
  if (isClosed()) return;
  raiseFromCore(stoppedTracking_, "StoppedTracking", self());
}

// A new public object is made for each plane event. Recognizing, tracking and losing one core
// plane therefore yields three different objects, and their pointers cannot be compared to follow
// a plane.
void InstantTracker::onRecognizedPlane(const sdk::Plane& plane) {
  if (isClosed()) return;
  Ref<Plane> made = makeObject<Plane>(plane);
  raiseFromCore(recognizedPlane_, "RecognizedPlane", self(),
                static_cast<IPlanePublicNonVirtuals*>(made.get()));
}

void InstantTracker::onTrackedPlane(const sdk::Plane& plane) {
  if (isClosed()) return;
  Ref<Plane> made = makeObject<Plane>(plane);
  raiseFromCore(trackedPlane_, "TrackedPlane", self(),
                static_cast<IPlanePublicNonVirtuals*>(made.get()));
}

void InstantTracker::onLostPlane(const sdk::Plane& plane) {
  if (isClosed()) return;
  Ref<Plane> made = makeObject<Plane>(plane);
  raiseFromCore(lostPlane_, "LostPlane", self(), static_cast<IPlanePublicNonVirtuals*>(made.get()));
}

// Finds the tracker for one notification. The optional shared flag is read first, so a silenced
// observer does not even resolve its tracker; a null flag means it cannot be silenced this way.
Ref<InstantTracker> InternalInstantTrackerObserver::resolve() const {
  if (silenced_ && silenced_->load()) return {};
  return resolveInstantTracker(tracker_.get());
}

// The Ref in the condition keeps the tracker alive until the event has been raised, and an empty
// one drops the notification. The remaining observer methods follow this pattern.
void InternalInstantTrackerObserver::didChangeState(sdk::InstantTrackingState state) {
  if (Ref<InstantTracker> tracker = resolve()) tracker->onChangedState(state);
}
void InternalInstantTrackerObserver::didFailStateChange(sdk::InstantTrackingState requested,
                                                        const sdk::Error& error) {
  if (Ref<InstantTracker> tracker = resolve()) tracker->onFailedStateChange(requested, error);
}
void InternalInstantTrackerObserver::didChangeInitializationPose(sdk::InitializationPose& pose) {
  if (Ref<InstantTracker> tracker = resolve()) tracker->onChangedInitializationPose(pose);
}
void InternalInstantTrackerObserver::didStartTracking(sdk::InstantTarget& target) {
  if (Ref<InstantTracker> tracker = resolve()) tracker->onStartedTracking(target);
}
// Raised as DidTrack, separate from the StartedTracking event above, although both carry the same
// kind of target object.
void InternalInstantTrackerObserver::didTrack(sdk::InstantTarget& target) {
  if (Ref<InstantTracker> tracker = resolve()) tracker->onDidTrack(target);
}
void InternalInstantTrackerObserver::didStopTracking() {
  if (Ref<InstantTracker> tracker = resolve()) tracker->onStoppedTracking();
}
// The three plane notifications map one to one onto RecognizedPlane, TrackedPlane and LostPlane;
// no state is kept here between them.
void InternalInstantTrackerObserver::didRecognizePlane(sdk::Plane& plane) {
  if (Ref<InstantTracker> tracker = resolve()) tracker->onRecognizedPlane(plane);
}
void InternalInstantTrackerObserver::didTrackPlane(sdk::Plane& plane) {
  if (Ref<InstantTracker> tracker = resolve()) tracker->onTrackedPlane(plane);
}
void InternalInstantTrackerObserver::didLosePlane(sdk::Plane& plane) {
  if (Ref<InstantTracker> tracker = resolve()) tracker->onLostPlane(plane);
}

}  // namespace zentavio::sdk::api
