#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace zentavio::universal_sdk {

// What an object tracker shares with its module: the names of its extended targets and the
// listeners (the module) that switch extended tracking per target. A change calls every
// listener with (the names before, the names after) under the state's mutex, so a listener
// must not call back into the state.
class ObjectTrackerState {
 public:
  using Listener =
      std::function<void(const std::set<std::string>& previous, const std::set<std::string>& next)>;

  void setExtendedTargets(std::set<std::string> names);
  // Keeps the first listener of a key (a later one is dropped) and calls the kept one at once
  // with (nothing, the current names).
  void addListener(const void* key, Listener listener);
  void removeListener(const void* key);
  bool hasExtendedTargets() const;
  std::set<std::string> extendedTargets() const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  bool hasExtendedTargets_ = false;
  std::set<std::string> extendedTargets_;
  std::unordered_map<const void*, Listener> listeners_;
};

}  // namespace zentavio::universal_sdk
