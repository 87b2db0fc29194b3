#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "api/component/runtime_object.h"
#include "api/object_tracking_interface.h"
#include "sdk/trackers/object_tracker_configuration.h"

namespace zentavio::sdk::api {

// The application's settings for object trackers, copied into the core configuration of every
// tracker created with this object. A mutex guards the settings: the application may change
// them while a tracker is being created.
class ObjectTrackerConfiguration final
    : public component::RuntimeClass<ObjectTrackerConfiguration,
                                     IObjectTrackerConfigurationPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kObjectTrackerConfigurationClassName;

  HResult SetExtendedTargets(component::IVectorView<component::String>* names) override;
  HResult SetTrackerMode(TrackerMode mode) override;

  // The extended targets (also an empty set), then the tracker mode.
  void applyTo(sdk::ObjectTrackerConfiguration& core) const;

 private:
  mutable std::mutex mutex_;  // guards the settings
  std::set<std::string> extendedTargets_;
  int32_t trackerMode_ = 0;
};

class ObjectTrackerConfigurationActivationFactory final
    : public component::ActivationFactory<ObjectTrackerConfigurationActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__ObjectTrackerConfigurationActivationFactory";

  component::Ref<IInspectable> activate();
};

}  // namespace zentavio::sdk::api
