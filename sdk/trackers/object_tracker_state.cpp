/*
 * Every operation holds the mutex for its whole length, listener calls included, so a listener
 * sees the changes one at a time and in order, starting from the set it received when it was
 * added.
 */
#include "sdk/trackers/object_tracker_state.h"

#include <utility>

namespace zentavio::universal_sdk {

void ObjectTrackerState::setExtendedTargets(std::set<std::string> names) {
  std::lock_guard lock(mutex_);
  // Runs before the assignment, while extendedTargets_ still holds the names before the change.
  for (auto& [key, listener] : listeners_) listener(extendedTargets_, names);
  extendedTargets_ = std::move(names);
  hasExtendedTargets_ = !extendedTargets_.empty();
}

void ObjectTrackerState::addListener(const void* key, Listener listener) {
  std::lock_guard lock(mutex_);
  const auto [entry, added] = listeners_.try_emplace(key, std::move(listener));
  entry->second({}, extendedTargets_);
}

void ObjectTrackerState::removeListener(const void* key) {
  std::lock_guard lock(mutex_);
  listeners_.erase(key);
}

bool ObjectTrackerState::hasExtendedTargets() const {
  std::lock_guard lock(mutex_);
  return hasExtendedTargets_;
}

std::set<std::string> ObjectTrackerState::extendedTargets() const {
  std::lock_guard lock(mutex_);
  return extendedTargets_;
}

}  // namespace zentavio::universal_sdk
