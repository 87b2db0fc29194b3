/*
 * Keeps a set of names and tells registered callbacks how each replacement differs from the set
 * before it. A listener gets the current names on registration and the differences afterwards, so
 * it can mirror the set without asking for it. Callbacks run with the non-recursive mutex held, so
 * a listener must not call back into the same object.
 */
#include "sdk/trackers/image_tracker_state.h"

#include <algorithm>
#include <iterator>

namespace zentavio::universal_sdk {

void ImageTrackerState::setExtendedTargets(std::set<std::string> names) {
  std::lock_guard lock(mutex_);
  std::set<std::string> removed;
  std::set<std::string> added;
  std::set_difference(extendedTargets_.begin(), extendedTargets_.end(), names.begin(), names.end(),
                      std::inserter(removed, removed.end()));
  std::set_difference(names.begin(), names.end(), extendedTargets_.begin(), extendedTargets_.end(),
                      std::inserter(added, added.end()));
  // Runs even when nothing changed, then with two empty sets; extendedTargets_ still holds the old
  // names during the calls.
  for (auto& [key, listener] : listeners_) listener(removed, added);
  extendedTargets_ = std::move(names);
  hasExtendedTargets_ = !extendedTargets_.empty();
}

void ImageTrackerState::addListener(const void* key, Listener listener) {
  std::lock_guard lock(mutex_);
  // A second registration under the same key replaces the earlier listener.
  Listener& stored = listeners_[key];
  stored = std::move(listener);
  stored({}, extendedTargets_);
}

void ImageTrackerState::removeListener(const void* key) {
  std::lock_guard lock(mutex_);
  listeners_.erase(key);
}

bool ImageTrackerState::hasExtendedTargets() const {
  std::lock_guard lock(mutex_);
  return hasExtendedTargets_;
}

std::set<std::string> ImageTrackerState::extendedTargets() const {
  std::lock_guard lock(mutex_);
  return extendedTargets_;
}

}  // namespace zentavio::universal_sdk
