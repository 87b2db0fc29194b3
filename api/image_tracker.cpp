/*
 * Turns a core tracker's notifications into application events and passes the application's calls
 * on to that tracker. A notification enters through InternalImageTrackerObserver, which resolves
 * its weak reference, and reaches an ImageTracker method that looks up the public target by key
 * under the mutex. The event is raised after the lock is released, because handlers may call back
 * into the tracker and the mutex is not recursive. onRecognized fills the table, onLost removes
 * entries, and close empties it for good.
 */
#include "api/image_tracker.h"

#include <set>
#include <utility>
#include <vector>

#include "api/event_bridge.h"

namespace zentavio::sdk::api {

using component::IWeakReference;
using component::Ref;

namespace {

IImageTargetPublicNonVirtuals* abi(const Ref<ImageTarget>& target) {
  // An empty reference becomes a null interface pointer, which tells handlers that the table had
  // no entry for the target.
  return static_cast<IImageTargetPublicNonVirtuals*>(target.get());
}

}  // namespace

Ref<ImageTracker> resolveImageTracker(IWeakReference* weak) {
  if (weak == nullptr) return {};
  Ref<IImageTrackerPublicNonVirtuals> tracker;
  // Resolve can succeed and still hand back null when the object is gone, so both the result and
  // the pointer are tested.
  if (component::failed(weak->Resolve(IImageTrackerPublicNonVirtuals::kIid, tracker.putVoid())) ||
      !tracker) {
    return {};
  }
  // This downcast holds only for weak references made from an ImageTracker, as onRecognized makes
  // them with weakReferenceTo(this).
  return Ref<ImageTracker>(static_cast<ImageTracker*>(tracker.get()));
}

HResult ImageTracker::add_RecognizedTarget(ImageTrackerRecognizedTargetEventHandler* handler,
                                           EventToken* token) {
  return get(token, [&] { return recognized_.add(handler); });
}
HResult ImageTracker::remove_RecognizedTarget(EventToken token) {
  return invoke([&] { recognized_.remove(token); });
}
HResult ImageTracker::add_TrackedTarget(ImageTrackerTrackedTargetEventHandler* handler,
                                        EventToken* token) {
  return get(token, [&] { return tracked_.add(handler); });
}
HResult ImageTracker::remove_TrackedTarget(EventToken token) {
  return invoke([&] { tracked_.remove(token); });
}
HResult ImageTracker::add_LostTarget(ImageTrackerLostTargetEventHandler* handler,
                                     EventToken* token) {
  return get(token, [&] { return lost_.add(handler); });
}
HResult ImageTracker::remove_LostTarget(EventToken token) {
  return invoke([&] { lost_.remove(token); });
}
HResult ImageTracker::add_UpdatedExtendedTrackingQuality(
    ImageTrackerUpdatedExtendedTrackingQualityEventHandler* handler, EventToken* token) {
  return get(token, [&] { return quality_.add(handler); });
}
HResult ImageTracker::remove_UpdatedExtendedTrackingQuality(EventToken token) {
  return invoke([&] { quality_.remove(token); });
}

HResult ImageTracker::SetEnabled(bool enabled) {
  return invoke([&] {
    // The local shared pointer keeps the core tracker alive through the call even if close drops
    // core_ meanwhile.
    if (auto core = coreTracker()) core->setEnabled(enabled);
  });
}

HResult ImageTracker::SetExtendedTargets(component::IVectorView<component::String>* names) {
  return invoke([&] {
    if (names == nullptr) throw component::NullReferenceError();
    // Converted before the core lookup, so a null list fails even without a core tracker, and the
    // application's collection is read with the mutex free.
    const std::set<std::string> converted = component::toStringSet(names);
    if (auto core = coreTracker()) core->setExtendedTargets(converted);
  });
}

HResult ImageTracker::StopExtendedTracking() {
  return invoke([&] {
    if (auto core = coreTracker()) core->stopExtendedTracking();
  });
}

HResult ImageTracker::get_HasExtendedTargets(bool* has) {
  return get(has, [&] {
    auto core = coreTracker();
    return core != nullptr && core->hasExtendedTargets();
  });
}

HResult ImageTracker::SetDistanceChangedThreshold(int32_t millimetres) {
  return invoke([&] {
    if (auto core = coreTracker()) core->setDistanceChangedThreshold(millimetres);
  });
}

void ImageTracker::setCoreTracker(std::shared_ptr<sdk::ImageTracker> core) {
  std::lock_guard lock(mutex_);
  core_ = std::move(core);
}

std::shared_ptr<sdk::ImageTracker> ImageTracker::coreTracker() {
  std::lock_guard lock(mutex_);
  return core_;
}

void ImageTracker::close() {
  std::shared_ptr<sdk::ImageTracker> core;
  std::map<std::string, Ref<ImageTarget>> targets;
  {
    std::lock_guard lock(mutex_);
    // Set in the same locked section that empties the table, so a notification either finishes its
    // table change before the swap or sees the flag and returns; none can add an entry afterwards.
    // A second close finds the members already empty.
    tableClosed_ = true;
    core = std::move(core_);
    targets.swap(targets_);
  }
  // Released outside the lock: the core tracker's deleter and the targets' releases run here.
  targets.clear();
  core.reset();
  // Dropping the handlers also breaks the cycle formed when one of them holds this tracker.
  recognized_.clear();
  tracked_.clear();
  lost_.clear();
  quality_.clear();
}

Ref<ImageTarget> ImageTracker::findTarget(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = targets_.find(key);
  return found == targets_.end() ? Ref<ImageTarget>() : found->second;
}

void ImageTracker::onRecognized(sdk::ImageTarget& core) {
  // The target gets only a weak reference back, since the table owns targets and a strong one
  // would form a cycle.
  Ref<ImageTarget> target =
      component::makeObject<ImageTarget>(weakReferenceTo(this), core);
  Ref<ImageTarget> replaced;
  {
    std::lock_guard lock(mutex_);
    if (tableClosed_) return;
    // A new key creates an empty slot. If the key is already present, say "poster12" recognised
    // twice, the earlier target moves to replaced and the new one takes its place.
    Ref<ImageTarget>& slot = targets_[imageTargetKey(core)];
    replaced = std::move(slot);
    slot = target;
  }
  // Released here, with the mutex free, because the last release may destroy the target.
  replaced = nullptr;
  // Attached after the table holds the target, so that a distance notification can find it by key,
  // and after the closed check, so that a closed tracker registers no callback.
  target->attachTo(core);
  raiseFromCore(recognized_, "RecognizedTarget",
                static_cast<IImageTrackerPublicNonVirtuals*>(this), abi(target));
}

void ImageTracker::onTracked(const sdk::ImageTarget& core) {
  Ref<ImageTarget> target;
  {
    std::lock_guard lock(mutex_);
    if (tableClosed_) return;
    const auto found = targets_.find(imageTargetKey(core));
    if (found != targets_.end()) target = found->second;
  }
  // Refreshed before the event, so handlers read this frame's values. A target missing from the
  // table still raises the event, with null.
  if (target) target->update(core);
  raiseFromCore(tracked_, "TrackedTarget", static_cast<IImageTrackerPublicNonVirtuals*>(this),
                abi(target));
}

void ImageTracker::onLost(const sdk::ImageTarget& core) {
  const std::string key = imageTargetKey(core);
  Ref<ImageTarget> target;
  {
    std::lock_guard lock(mutex_);
    if (tableClosed_) return;
    const auto found = targets_.find(key);
    // Copied, not moved: the entry stays in the table while the LostTarget handlers run, so
    // findTarget still answers for it.
    if (found != targets_.end()) target = found->second;
  }
  raiseFromCore(lost_, "LostTarget", static_cast<IImageTrackerPublicNonVirtuals*>(this),
                abi(target));
  // Declared outside the locked block so that the table's reference is released after the mutex.
  Ref<ImageTarget> removed;
  {
    std::lock_guard lock(mutex_);
    const auto found = targets_.find(key);
    // A handler may have closed the tracker; the entry goes only if it still is this one.
    if (found != targets_.end() && found->second == target) {
      removed = std::move(found->second);
      targets_.erase(found);
    }
  }
}

void ImageTracker::onExtendedTrackingQuality(const sdk::ImageTarget& core, int previous,
                                             int current) {
  Ref<ImageTarget> target;
  {
    std::lock_guard lock(mutex_);
    if (tableClosed_) return;
    const auto found = targets_.find(imageTargetKey(core));
    if (found != targets_.end()) target = found->second;
  }
  // The quality codes are cast without a range check, so the enumerators must match the core's
  // numbers.
  raiseFromCore(quality_, "UpdatedExtendedTrackingQuality",
                static_cast<IImageTrackerPublicNonVirtuals*>(this), abi(target),
                static_cast<ExtendedTrackingQuality>(previous),
                static_cast<ExtendedTrackingQuality>(current));
}

Ref<ImageTracker> InternalImageTrackerObserver::resolve() const {
  // A null flag means that silencing is not used; the flag is read anew for each notification.
  if (silenced_ && silenced_->load()) return {};
  return resolveImageTracker(tracker_.get());
}

void InternalImageTrackerObserver::didRecognizeTarget(sdk::ImageTarget& target) {
  // The reference made in the condition lives until the call returns, so the tracker survives its
  // own handlers.
  if (Ref<ImageTracker> tracker = resolve()) tracker->onRecognized(target);
}

void InternalImageTrackerObserver::didTrackTarget(sdk::ImageTarget& target) {
  if (Ref<ImageTracker> tracker = resolve()) tracker->onTracked(target);
}

void InternalImageTrackerObserver::didLoseTarget(sdk::ImageTarget& target) {
  if (Ref<ImageTracker> tracker = resolve()) tracker->onLost(target);
}

void InternalImageTrackerObserver::didUpdateExtendedTrackingQuality(sdk::ImageTarget& target,
                                                                    int oldQuality,
                                                                    int newQuality) {
  if (Ref<ImageTracker> tracker = resolve()) {
    tracker->onExtendedTrackingQuality(target, oldQuality, newQuality);
  }
}

}  // namespace zentavio::sdk::api
