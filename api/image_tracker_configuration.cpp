/*
 * Collects tracker settings and copies those that are present into a core configuration. The
 * setters for names and heights convert the application's collection before they take the mutex,
 * so a failed conversion leaves the stored value as it was and no foreign code runs under the
 * lock. applyTo reads all settings under one lock, so no setter can interleave with it.
 */
#include "api/image_tracker_configuration.h"

#include <utility>

#include "api/value_conversions.h"

namespace zentavio::sdk::api {

using component::makeObject;
using component::Ref;
using component::String;

namespace {

constexpr std::size_t kHeightBuckets = 8;

}  // namespace

ImageTrackerConfiguration::ImageTrackerConfiguration() {
  // Set before reserve, which divides by this factor: 8 / 1.0 asks for at least 8 buckets.
  physicalTargetHeights_.max_load_factor(1.0f);
  physicalTargetHeights_.reserve(kHeightBuckets);
}

HResult ImageTrackerConfiguration::SetMaxTrackedTargets(int32_t count) {
  return invoke([&] {
    std::lock_guard lock(mutex_);
    maxTrackedTargets_ = count;
  });
}

HResult ImageTrackerConfiguration::SetExtendedTargets(
    component::IVectorView<String>* names) {
  return invoke([&] {
    if (names == nullptr) throw component::NullReferenceError();
    std::set<std::string> converted = component::toStringSet(names);
    std::lock_guard lock(mutex_);
    extendedTargets_ = std::move(converted);
  });
}

HResult ImageTrackerConfiguration::SetPhysicalTargetHeights(
    component::IMapView<String, int32_t>* heights) {
  return invoke([&] {
    if (heights == nullptr) throw component::NullReferenceError();
    std::unordered_map<std::string, sdk::Unit<int>::Millimeter> converted;
    // The move below replaces the member's whole table, load factor and buckets included, so the
    // constructor's setup is repeated on the local map.
    converted.max_load_factor(1.0f);
    converted.reserve(kHeightBuckets);
    for (const auto& [name, height] : component::toPairs(heights)) {
      // If two names convert to the same string, the later height wins.
      converted.insert_or_assign(component::toStdString(name), sdk::Unit<int>::Millimeter(height));
    }
    std::lock_guard lock(mutex_);
    physicalTargetHeights_ = std::move(converted);
  });
}

HResult ImageTrackerConfiguration::SetTrackerMode(TrackerMode mode) {
  return invoke([&] {
    const int32_t code = toCoreTrackerMode(mode);
    std::lock_guard lock(mutex_);
    trackerMode_ = code;
  });
}

HResult ImageTrackerConfiguration::SetHDRecognitionMode(HDRecognitionMode mode) {
  return invoke([&] {
    const auto code = static_cast<int32_t>(mode);
    // A code outside 0 to 2 is ignored without an error: after a valid 1, passing 3 leaves 1
    // stored.
    if (code < 0 || code > 2) return;
    std::lock_guard lock(mutex_);
    hdRecognitionMode_ = code;
  });
}

HResult ImageTrackerConfiguration::SetDistanceChangedThreshold(int32_t millimetres) {
  return invoke([&] {
    std::lock_guard lock(mutex_);
    distanceChangedThreshold_ = millimetres;
  });
}

void ImageTrackerConfiguration::applyTo(sdk::ImageTrackerConfiguration& core) const {
  std::lock_guard lock(mutex_);
  // The optional tells an explicit 0, which is forwarded, from a setting that was never made.
  if (maxTrackedTargets_) core.setMaxTrackedTargets(*maxTrackedTargets_);
  if (!extendedTargets_.empty()) core.setExtendedTargets(extendedTargets_);
  if (!physicalTargetHeights_.empty()) core.setPhysicalTargetHeights(physicalTargetHeights_);
  if (trackerMode_) core.setTrackerMode(*trackerMode_);
  if (hdRecognitionMode_) core.setHDRecognitionMode(*hdRecognitionMode_);
  if (distanceChangedThreshold_) core.setDistanceChangedThreshold(*distanceChangedThreshold_);
}

Ref<IInspectable> ImageTrackerConfigurationActivationFactory::activate() {
  return Ref<IInspectable>(makeObject<ImageTrackerConfiguration>());
}

}  // namespace zentavio::sdk::api
