#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "api/component/runtime_object.h"
#include "api/image_tracking_interface.h"
#include "sdk/core/types/unit.h"
#include "sdk/trackers/image_tracker_configuration.h"

namespace zentavio::sdk::api {

// The application's settings for image trackers: each one optional, copied into the core
// configuration of every tracker created with this object (it may serve several). A mutex
// guards the settings: the application may change them while a tracker is being created.
class ImageTrackerConfiguration final
    : public component::RuntimeClass<ImageTrackerConfiguration,
                                     IImageTrackerConfigurationPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kImageTrackerConfigurationClassName;

  ImageTrackerConfiguration();

  HResult SetMaxTrackedTargets(int32_t count) override;
  HResult SetExtendedTargets(component::IVectorView<component::String>* names) override;
  HResult SetPhysicalTargetHeights(
      component::IMapView<component::String, int32_t>* heights) override;
  HResult SetTrackerMode(TrackerMode mode) override;
  HResult SetHDRecognitionMode(HDRecognitionMode mode) override;
  HResult SetDistanceChangedThreshold(int32_t millimetres) override;

  // Copies the settings present into the core configuration; an empty set or map leaves the
  // core's value.
  void applyTo(sdk::ImageTrackerConfiguration& core) const;

 private:
  mutable std::mutex mutex_;  // guards the settings
  std::optional<int32_t> maxTrackedTargets_;
  std::set<std::string> extendedTargets_;
  std::unordered_map<std::string, sdk::Unit<int>::Millimeter> physicalTargetHeights_;
  std::optional<int32_t> trackerMode_;
  std::optional<int32_t> hdRecognitionMode_;
  std::optional<int32_t> distanceChangedThreshold_;
};

class ImageTrackerConfigurationActivationFactory final
    : public component::ActivationFactory<ImageTrackerConfigurationActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__ImageTrackerConfigurationActivationFactory";

  component::Ref<IInspectable> activate();
};

}  // namespace zentavio::sdk::api
