#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "sdk/trackers/base_tracker.h"

namespace zentavio::sdk {

// What the application sets for an object tracker in its configure callback.
class ObjectTrackerConfiguration {
 public:
  virtual ~ObjectTrackerConfiguration() = default;
  virtual void setExtendedTargets(const std::set<std::string>& names) = 0;
  // 1 switches the engine to low-power mode while the tracker is enabled.
  virtual void setTrackerMode(int mode) = 0;
  virtual void setMaxTrackedTargets(int count) = 0;
};

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

// The object tracker's configuration with its defaults; the tracker reads it once, at
// construction.
class ObjectTrackerConfigurationInternal : public BaseTrackerConfiguration,
                                           public sdk::ObjectTrackerConfiguration {
 public:
  void setExtendedTargets(const std::set<std::string>& names) override {
    if (&names != &extendedTargets) extendedTargets = names;
  }
  void setTrackerMode(int mode) override { trackerMode = mode; }
  void setMaxTrackedTargets(int count) override { maxTrackedTargets = count; }

  std::set<std::string> extendedTargets;
  int32_t trackerMode = 0;
  int32_t maxTrackedTargets = 1;
};

}  // namespace zentavio::universal_sdk
