/*
 * Connects a core object tracker with the application's tracker object in both directions.
 * Application calls go to the core through a copied shared pointer, while core notifications pass
 * through the observer, which resolves a weak reference and calls the matching on... method. These
 * methods look up or change the table of public targets by name under mutex_, then raise the event
 * with the lock released, so a handler may call back into the tracker. close() ends both
 * directions.
 */
#include "api/object_tracker.h"

#include <set>
#include <utility>

#include "api/event_bridge.h"
#include "api/image_tracker.h"

namespace zentavio::sdk::api {

using component::IWeakReference;
using component::Ref;

namespace {

// Borrows the pointer without taking a reference, so the caller's Ref must last until the event
// has been raised. An empty Ref gives null.
IObjectTargetPublicNonVirtuals* abi(const Ref<ObjectTarget>& target) {
  return static_cast<IObjectTargetPublicNonVirtuals*>(target.get());
}

}  // namespace

HResult ObjectTracker::add_RecognizedTarget(ObjectTrackerRecognizedTargetEventHandler* handler,
                                            EventToken* token) {
  // Handlers are kept in this object's events and not in the core tracker, so they can be added
  // before setCoreTracker and stay when the core is replaced; close() drops them.
  return get(token, [&] { return recognized_.add(handler); });
}
HResult ObjectTracker::remove_RecognizedTarget(EventToken token) {
  return invoke([&] { recognized_.remove(token); });
}
HResult ObjectTracker::add_LostTarget(ObjectTrackerLostTargetEventHandler* handler,
                                      EventToken* token) {
  return get(token, [&] { return lost_.add(handler); });
}
HResult ObjectTracker::remove_LostTarget(EventToken token) {
  return invoke([&] { lost_.remove(token); });
}
HResult ObjectTracker::add_TrackedTarget(ObjectTrackerTrackedTargetEventHandler* handler,
                                         EventToken* token) {
  return get(token, [&] { return tracked_.add(handler); });
}
HResult ObjectTracker::remove_TrackedTarget(EventToken token) {
  return invoke([&] { tracked_.remove(token); });
}
HResult ObjectTracker::add_UpdatedExtendedTrackingQuality(
    ObjectTrackerUpdatedExtendedTrackingQualityEventHandler* handler, EventToken* token) {
  return get(token, [&] { return quality_.add(handler); });
}
HResult ObjectTracker::remove_UpdatedExtendedTrackingQuality(EventToken token) {
  return invoke([&] { quality_.remove(token); });
}

HResult ObjectTracker::SetEnabled(bool enabled) {
  return invoke([&] {
    // Without a core tracker the value is dropped, not stored for a later one.
    if (auto core = coreTracker()) core->setEnabled(enabled);
  });
}

HResult ObjectTracker::SetExtendedTargets(component::IVectorView<component::String>* names) {
  return invoke([&] {
    // Checked before the core is looked up, so a null list fails even when there is no core
    // tracker. Repeated names collapse in the set: a, b, a becomes a, b.
    if (names == nullptr) throw component::NullReferenceError();
    const std::set<std::string> converted = component::toStringSet(names);
    if (auto core = coreTracker()) core->setExtendedTargets(converted);
  });
}

HResult ObjectTracker::get_HasExtendedTargets(bool* has) {
  return get(has, [&] {
    auto core = coreTracker();
    return core != nullptr && core->hasExtendedTargets();
  });
}

HResult ObjectTracker::StopExtendedTracking() {
  return invoke([&] {
    if (auto core = coreTracker()) core->stopExtendedTracking();
  });
}

void ObjectTracker::setCoreTracker(std::shared_ptr<sdk::ObjectTracker> core) {
  std::lock_guard lock(mutex_);
  core_ = std::move(core);
}

// The returned copy keeps the core alive through the caller's use of it, even if close() runs
// meanwhile. Callers use it with mutex_ released, which matters because the notifications lock
// that mutex and it is not recursive.
std::shared_ptr<sdk::ObjectTracker> ObjectTracker::coreTracker() {
  std::lock_guard lock(mutex_);
  return core_;
}

void ObjectTracker::close() {
  std::shared_ptr<sdk::ObjectTracker> core;
  std::map<std::string, Ref<ObjectTarget>> targets;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that empties the table, so a notification arriving late sees the
    // flag and cannot fill the table again.
    tableClosed_ = true;
    core = std::move(core_);
    targets.swap(targets_);
  }
  // Released outside the lock: the core tracker's deleter runs here.
  targets.clear();
  core.reset();
  recognized_.clear();
  lost_.clear();
  tracked_.clear();
  quality_.clear();
}

Ref<ObjectTarget> ObjectTracker::findTarget(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto found = targets_.find(name);
  return found == targets_.end() ? Ref<ObjectTarget>() : found->second;
}

// Each recognition makes a new public object. If the name is already in the table, the
// application's older object keeps its last values and gets no further updates.
void ObjectTracker::onRecognized(const sdk::ObjectTarget& core) {
  Ref<ObjectTarget> target = component::makeObject<ObjectTarget>(core);
  Ref<ObjectTarget> replaced;
  {
    std::lock_guard lock(mutex_);
    if (tableClosed_) return;
    Ref<ObjectTarget>& slot = targets_[core.getName()];
    // Moves the old reference out so that its release, possibly the last, happens after the lock
    // is gone.
    replaced = std::move(slot);
    slot = target;
  }
  replaced = nullptr;
  raiseFromCore(recognized_, "RecognizedTarget",
                static_cast<IObjectTrackerPublicNonVirtuals*>(this), abi(target));
}

void ObjectTracker::onTracked(const sdk::ObjectTarget& core) {
  Ref<ObjectTarget> target;
  {
    std::lock_guard lock(mutex_);
    if (tableClosed_) return;
    // A name not in the table leaves target empty; the event is still raised, with a null target.
    const auto found = targets_.find(core.getName());
    if (found != targets_.end()) target = found->second;
  }
  // Refreshed before the event so that handlers read the new pose; the target uses its own lock
  // here, with mutex_ already released.
  if (target) target->update(core);
  raiseFromCore(tracked_, "TrackedTarget", static_cast<IObjectTrackerPublicNonVirtuals*>(this),
                abi(target));
}

void ObjectTracker::onLost(const sdk::ObjectTarget& core) {
  const std::string name = core.getName();
  Ref<ObjectTarget> target;
  {
    std::lock_guard lock(mutex_);
    if (tableClosed_) return;
    const auto found = targets_.find(name);
    if (found != targets_.end()) target = found->second;
  }
  // The entry is still in the table while handlers run, so findTarget can return it until they
  // finish. Its snapshot is not refreshed and holds the last tracked pose.
  raiseFromCore(lost_, "LostTarget", static_cast<IObjectTrackerPublicNonVirtuals*>(this),
                abi(target));
  // Declared outside the locked block so that the reference is released after unlocking.
  Ref<ObjectTarget> removed;
  {
    std::lock_guard lock(mutex_);
    // Looked up again because the lock was released for the event: if the name was recognised anew
    // meanwhile, the slot holds a different object, which must stay.
    const auto found = targets_.find(name);
    // A handler may have closed the tracker; the entry goes only if it still is this one.
    if (found != targets_.end() && found->second == target) {
      removed = std::move(found->second);
      targets_.erase(found);
    }
  }
}

void ObjectTracker::onExtendedTrackingQuality(const sdk::ObjectTarget& core, int previous,
                                              int current) {
  Ref<ObjectTarget> target;
  {
    std::lock_guard lock(mutex_);
    if (tableClosed_) return;
    const auto found = targets_.find(core.getName());
    if (found != targets_.end()) target = found->second;
  }
  // Only the quality change is reported; the target's pose stays as of its last update.
  raiseFromCore(quality_, "UpdatedExtendedTrackingQuality",
                static_cast<IObjectTrackerPublicNonVirtuals*>(this), abi(target),
                static_cast<ExtendedTrackingQuality>(previous),
                static_cast<ExtendedTrackingQuality>(current));
}

// Gives a strong reference that keeps the tracker alive for the whole notification, or an empty
// one, which makes the caller skip it, when silenced or when the tracker is gone.
Ref<ObjectTracker> InternalMonoscopingObjectTrackerObserver::resolve() const {
  if (silenced_ && silenced_->load()) return {};
  if (!tracker_) return {};
  Ref<IObjectTrackerPublicNonVirtuals> tracker;
  if (component::failed(
          tracker_->Resolve(IObjectTrackerPublicNonVirtuals::kIid, tracker.putVoid())) ||
      !tracker) {
    return {};
  }
  // The downcast holds only if the weak reference was taken from an ObjectTracker; another
  // implementation of the interface would break it.
  return Ref<ObjectTracker>(static_cast<ObjectTracker*>(tracker.get()));
}

void InternalMonoscopingObjectTrackerObserver::didRecognizeTarget(sdk::ObjectTarget& target) {
  if (Ref<ObjectTracker> tracker = resolve()) tracker->onRecognized(target);
}

void InternalMonoscopingObjectTrackerObserver::didTrackTarget(sdk::ObjectTarget& target) {
  if (Ref<ObjectTracker> tracker = resolve()) tracker->onTracked(target);
}

void InternalMonoscopingObjectTrackerObserver::didLoseTarget(sdk::ObjectTarget& target) {
  if (Ref<ObjectTracker> tracker = resolve()) tracker->onLost(target);
}

void InternalMonoscopingObjectTrackerObserver::didUpdateExtendedTrackingQuality(
    sdk::ObjectTarget& target, int oldQuality, int newQuality) {
  if (Ref<ObjectTracker> tracker = resolve()) {
    tracker->onExtendedTrackingQuality(target, oldQuality, newQuality);
  }
}

Ref<IInspectable> ObjectTrackerActivationFactory::activate() {
  // No core tracker is attached here, so the calls that forward to one have no effect until
  // setCoreTracker.
  const Ref<ObjectTracker> tracker = component::makeObject<ObjectTracker>();
  return Ref<IInspectable>(static_cast<IObjectTrackerPublicNonVirtuals*>(tracker.get()));
}

}  // namespace zentavio::sdk::api
