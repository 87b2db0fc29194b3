#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace zentavio::universal_sdk {

// What an image tracker shares with its module: the names of its extended targets, the
// listeners (the module) that switch extended tracking per target, and the pair-check
// thresholds. Listeners receive the names removed and the names added by a change, under the
// state's mutex.
class ImageTrackerState {
 public:
  using Listener =
      std::function<void(const std::set<std::string>& removed, const std::set<std::string>& added)>;

  ImageTrackerState(int32_t distanceThreshold, float rotationThreshold, float translationThreshold)
      : distanceChangedThreshold_(distanceThreshold),
        translationChangedThreshold_(translationThreshold),
        rotationChangedThreshold_(rotationThreshold) {}

  void setExtendedTargets(std::set<std::string> names);
  // Stores the listener and calls it at once with (nothing removed, the current names).
  void addListener(const void* key, Listener listener);
  void removeListener(const void* key);
  bool hasExtendedTargets() const;
  std::set<std::string> extendedTargets() const;

  int32_t distanceChangedThreshold() const { return distanceChangedThreshold_.load(); }
  float translationChangedThreshold() const { return translationChangedThreshold_.load(); }
  float rotationChangedThreshold() const { return rotationChangedThreshold_.load(); }
  void setDistanceChangedThreshold(int32_t value) { distanceChangedThreshold_ = value; }
  void setTranslationChangedThreshold(float value) { translationChangedThreshold_ = value; }
  void setRotationChangedThreshold(float value) { rotationChangedThreshold_ = value; }

 private:
  mutable std::mutex mutex_;  // guards extendedTargets_, hasExtendedTargets_ and listeners_
  bool hasExtendedTargets_ = false;
  std::set<std::string> extendedTargets_;
  std::unordered_map<const void*, Listener> listeners_;
  // Set on the application's thread, read by the per-frame step.
  std::atomic<int32_t> distanceChangedThreshold_;
  std::atomic<float> translationChangedThreshold_;
  std::atomic<float> rotationChangedThreshold_;
};

}  // namespace zentavio::universal_sdk
