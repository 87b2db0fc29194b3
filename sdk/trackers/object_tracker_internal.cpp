/*
 * Turns converted frames into target lists and observer notifications, and passes the
 * application's requests to the module's handlers. Every pass over the lists goes through
 * runStep() with mutex_ held and stepThread_ naming the running thread, which is how a disable
 * from inside a notification is noticed and postponed. Disabling and destruction use the same step
 * with an empty frame, so remaining targets are reported lost. The handlers have a mutex of their
 * own and are copied out before they are called.
 */
#include "sdk/trackers/object_tracker_internal.h"

#include <utility>

namespace zentavio::universal_sdk {
namespace {

BaseTrackerConfiguration baseConfigurationOf(const ObjectTrackerConfigurationInternal& c) {
  return BaseTrackerConfiguration(c.enabled, c.second, c.third, c.fourth, c.kind);
}

}  // namespace

// The configuration must not be null, as it is read here and not kept. A null observer is replaced
// by a plain one, so the notifications need no null check.
ObjectTrackerInternal::ObjectTrackerInternal(
    std::shared_ptr<TargetCollectionResourceInternal> resource,
    std::shared_ptr<ObjectTrackerConfigurationInternal> configuration,
    std::shared_ptr<sdk::ObjectTrackerObserver> observer)
    : BaseTracker(kModuleIdentifier, baseConfigurationOf(*configuration)),
      observer_(observer ? std::move(observer) : std::make_shared<sdk::ObjectTrackerObserver>()),
      resource_(std::move(resource)),
      trackerMode_(configuration->trackerMode),
      maxTrackedTargets_(configuration->maxTrackedTargets) {
  state_.setExtendedTargets(configuration->extendedTargets);
}

ObjectTrackerInternal::~ObjectTrackerInternal() {
  {
    std::lock_guard lock(mutex_);
    stepThread_ = std::this_thread::get_id();
    // With no records no target is built, so the display context given here has no effect. Only
    // the losses are reported; didStop belongs to the disabling step.
    runStep({}, DisplayContext{0.0f, 1});
    stepThread_ = std::thread::id();
  }
  if (resource_) {
    if (resource_->isLoading()) resource_->cancelLoading();
    resource_->removeObserver(this);
  }
}

void ObjectTrackerInternal::setEnabled(bool enabled) {
  // Stored before the base is told, so isEnabled() is already false in the notifications that
  // disabling sets off.
  enabledByApplication_ = enabled;
  BaseTracker::setEnabled(enabled);
}

bool ObjectTrackerInternal::isEnabled() const { return baseEnabled() && enabledByApplication_; }

void ObjectTrackerInternal::setExtendedTargets(const std::set<std::string>& names) {
  state_.setExtendedTargets(names);
}

void ObjectTrackerInternal::stopExtendedTracking() {
  // handler() returns a copy and releases its lock before the call, so the callable may itself
  // reach code that takes handlersMutex_.
  handler (&ObjectTrackerInternalHandlers::stopExtendedTracking)();
}

bool ObjectTrackerInternal::hasExtendedTargets() const { return state_.hasExtendedTargets(); }

void ObjectTrackerInternal::changeRecognitionType(const std::string& targetName,
                                                  sdk::ObjectTrackerRecognitionType type,
                                                  std::function<void(sdk::CallStatus)> completion) {
  handler (&ObjectTrackerInternalHandlers::changeRecognitionType)(*this, targetName, type,
                                                                   std::move(completion));
}

void ObjectTrackerInternal::updateAlignmentPose(const sdk::Matrix4& pose) {
  handler (&ObjectTrackerInternalHandlers::updateAlignmentPose)(pose);
}

void ObjectTrackerInternal::onEnabledChanged(bool enabled) {
  // The module hears of the change before the observer hears of any lost target.
  handler (&ObjectTrackerInternalHandlers::trackerEnabledChanged)(*this, enabled);
  if (enabled) return;
  // mutex_ is not recursive and this thread already holds it here, so running the disabling step
  // now would lock it twice.
  if (insideStep()) {
    // Disabled from a notification: the lists are being iterated; finish the step first.
    pendingStop_ = true;
    return;
  }
  runDisablingStep();
}

void ObjectTrackerInternal::runDisablingStep() {
  bool again = true;
  while (again) {
    {
      std::lock_guard lock(mutex_);
      stepThread_ = std::this_thread::get_id();
      runStep({}, DisplayContext{0.0f, 1});
      stepThread_ = std::thread::id();
      // Read and cleared under the lock. If a notification of this pass disabled the tracker
      // again, another pass follows, with its own didStop.
      again = std::exchange(pendingStop_, false);
    }
    // Called with mutex_ released and stepThread_ reset, so a disable from didStop runs its own
    // step directly.
    observer_->didStop();
  }
}

void ObjectTrackerInternal::setHandlers(ObjectTrackerInternalHandlers handlers) {
  {
    // The handlers must be in place, and this lock released, before the resource is followed: a
    // loaded resource reports at once, and resourceLoaded() then fetches loadDataset under the
    // same mutex.
    std::lock_guard lock(handlersMutex_);
    handlers_ = std::move(handlers);
  }
  if (!resource_) return;
  resource_->addObserver(this);
  const int32_t state = resource_->getLoadingState();
  // A load that is running, done or failed is not started again; a failed one is therefore not
  // retried here.
  if (state != TargetCollectionResourceInternal::Loading &&
      state != TargetCollectionResourceInternal::Loaded &&
      state != TargetCollectionResourceInternal::Failed) {
    resource_->load({});
  }
}

void ObjectTrackerInternal::unbindHandlers() {
  ObjectTrackerInternalHandlers idle(
      [](ObjectTrackerInternal&, const std::string&, ObjectTrackerInternalHandlers::Completion) {},
      [](ObjectTrackerInternal&) {}, [](ObjectTrackerInternal&, bool) {}, [] {},
      [](ObjectTrackerInternal&, const std::string&, sdk::ObjectTrackerRecognitionType,
         const ObjectTrackerInternalHandlers::Completion& completion) {
        // The caller may pass no completion, and calling an empty std::function throws.
        if (completion) {
          completion(sdk::CallStatus(
              0, sdk::Error(1007, "com.zentavio.computer_vision_interface",
                            "Unable to find the dataset for the selected object tracker",
                            nullptr)));
        }
      },
      [](sdk::Matrix4) {});
  std::lock_guard lock(handlersMutex_);
  handlers_ = std::move(idle);
}

std::list<ObjectTargetInternal> ObjectTrackerInternal::processTrackingResults(
    const ConvertedFrameResult<ObjectTargetRecord>& results, const sdk::Matrix4& /*cameraPose*/,
    const DisplayContext& context) {
  std::list<ObjectTargetInternal> tracked;
  bool stop = false;
  {
    std::lock_guard lock(mutex_);
    stepThread_ = std::this_thread::get_id();
    runStep(results, context);
    stepThread_ = std::thread::id();
    // Copied under the lock and before any postponed disabling step, so the result can still hold
    // targets which that step then reports lost.
    tracked = targets_.trackedTargets;
    stop = std::exchange(pendingStop_, false);
  }
  if (stop) runDisablingStep();
  return tracked;
}

void ObjectTrackerInternal::runStep(const ConvertedFrameResult<ObjectTargetRecord>& results,
                                    const DisplayContext& context) {
  std::list<ObjectTargetInternal> frameTargets;
  for (const ObjectTargetRecord& record : results.records) {
    if (record.valid) frameTargets.emplace_back(this, record, context);
  }
  // From here on the three lists describe this frame: new targets are recognised, those seen
  // before are tracked, and missing ones are lost.
  targets_.update(std::move(frameTargets));

  observer_->didProcessFrame({results.frameId, results.timestamp, results.timescale});
  for (ObjectTargetInternal& target : targets_.recognizedTargets) {
    observer_->didRecognizeTarget(target);
  }
  for (ObjectTargetInternal& target : targets_.trackedTargets) observer_->didTrackTarget(target);
  for (ObjectTargetInternal& target : targets_.lostTargets) observer_->didLoseTarget(target);

  for (ObjectTargetInternal& target : targets_.recognizedTargets) {
    if (target.extended &&
        target.extendedTrackingQuality != target.previousExtendedTrackingQuality) {
      // A newly recognised target has no earlier frame to compare with, so its current quality is
      // passed as both values, for example 0 and 0.
      observer_->didUpdateExtendedTrackingQuality(target, target.extendedTrackingQuality,
                                                  target.extendedTrackingQuality);
    }
  }
  // For a tracked target updateFrom() has kept the last frame's quality, so a change from 0 to 1
  // is reported as 0, 1 and an unchanged one not at all.
  for (ObjectTargetInternal& target : targets_.trackedTargets) {
    if (target.extended &&
        target.previousExtendedTrackingQuality != target.extendedTrackingQuality) {
      observer_->didUpdateExtendedTrackingQuality(target, target.previousExtendedTrackingQuality,
                                                  target.extendedTrackingQuality);
    }
  }
}

void ObjectTrackerInternal::resourceLoaded(TargetCollectionResourceInternal& resource) {
  const auto load = handler(&ObjectTrackerInternalHandlers::loadDataset);
  load(*this, resource.getLocalPath(), [this](sdk::CallStatus status) {
    if (status.succeeded()) {
      // The observer hears of the load first. The enabled handler is then called directly, because
      // the enabled state itself has not changed and only the dataset is new.
      observer_->didLoadTargets();
      // A tracker disabled meanwhile stays disabled; enabling it later activates the dataset.
      if (isEnabled()) handler (&ObjectTrackerInternalHandlers::trackerEnabledChanged)(*this, true);
      return;
    }
    observer_->didEncounterError(
        sdk::Error(kExtractionFailedCode, kErrorDomain,
                   "The associated object target collection failed extraction",
                   std::make_unique<sdk::Error>(status.error)));
  });
}

void ObjectTrackerInternal::resourceFailed(TargetCollectionResourceInternal& /*resource*/,
                                           const sdk::Error& error) {
  // The resource's error is copied in as the underlying error, so the observer can still read the
  // cause behind code 1001.
  observer_->didEncounterError(sdk::Error(kLoadFailedCode, kErrorDomain,
                                          "The associated object target collection failed to load",
                                          std::make_unique<sdk::Error>(error)));
}

}  // namespace zentavio::universal_sdk
