/*
 * Collects the settings for an image tracker, with a default for each, before the tracker is
 * built. The abstract class offers setters alone; the implementation keeps the values in public
 * fields, which the ImageTrackerInternal constructor copies. The setters store what they are given
 * without a range check, so the meaning of zero or negative values is decided where the tracker
 * uses them.
 */
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "sdk/core/types/unit.h"
#include "sdk/trackers/base_tracker.h"

namespace zentavio::sdk {

// What the application sets for an image tracker in its configure callback.
class ImageTrackerConfiguration {
 public:
  virtual ~ImageTrackerConfiguration() = default;
  virtual void setMaxTrackedTargets(int count) = 0;
  virtual void setExtendedTargets(const std::set<std::string>& names) = 0;
  virtual void setPhysicalTargetHeights(
      const std::unordered_map<std::string, Unit<int>::Millimeter>& heights) = 0;
  virtual void setTrackerMode(int mode) = 0;
  // 0 and 2 allow high-definition recognition on frames wider than 720 pixels, 1 never.
  virtual void setHDRecognitionMode(int mode) = 0;
  virtual void setDistanceChangedThreshold(int millimetres) = 0;
  virtual void setRotationChangedThreshold(float degrees) = 0;
  virtual void setTranslationChangedThreshold(float threshold) = 0;
};

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

// The image tracker's configuration with its defaults; the tracker reads it once, at
// construction.
class ImageTrackerConfigurationInternal : public BaseTrackerConfiguration,
                                          public sdk::ImageTrackerConfiguration {
 public:
  explicit ImageTrackerConfigurationInternal(bool flag = false) : constructorFlag(flag) {}

  void setMaxTrackedTargets(int count) override { maxTrackedTargets = count; }
  void setExtendedTargets(const std::set<std::string>& names) override {
    // The field is public, so a caller can pass it back in; the address check then skips the copy.
    if (&names != &extendedTargets) extendedTargets = names;
  }
  // Replaces the whole map. A target whose name is not in it keeps the height that comes with its
  // tracking record.
  void setPhysicalTargetHeights(
      const std::unordered_map<std::string, sdk::Unit<int>::Millimeter>& heights) override {
    physicalTargetHeights = heights;
  }
  void setTrackerMode(int mode) override { trackerMode = mode; }
  void setHDRecognitionMode(int mode) override { hdRecognitionMode = mode; }
  void setDistanceChangedThreshold(int millimetres) override {
    distanceChangedThreshold = millimetres;
  }
  void setRotationChangedThreshold(float degrees) override { rotationChangedThreshold = degrees; }
  void setTranslationChangedThreshold(float threshold) override {
    translationChangedThreshold = threshold;
  }

  bool constructorFlag;  // kept; nothing reads it
  int32_t trackerMode = 0;
  std::set<std::string> extendedTargets;
  int32_t hdRecognitionMode = 2;
  std::unordered_map<std::string, sdk::Unit<int>::Millimeter> physicalTargetHeights;
  int32_t maxTrackedTargets = 1;
  // A pair is reported again once its distance has changed by more than this in whole millimetres:
  // with 10, a change of 10.9 stays silent and 11 is reported.
  int32_t distanceChangedThreshold = 10;  // millimetres
  float rotationChangedThreshold = 1.0f;  // degrees
  // Compared per axis with the relative translation of a pair; a change equal to the threshold
  // already counts.
  float translationChangedThreshold = 0.01f;
};

}  // namespace zentavio::universal_sdk
