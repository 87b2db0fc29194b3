/*
 * Converts a public setting before taking the lock, so a null vector or a mode that fails
 * conversion leaves the stored settings as they were. Both settings are copied into a core
 * configuration under one lock, so no setter can slip in between.
 */
#include "api/object_tracker_configuration.h"

#include "api/value_conversions.h"

namespace zentavio::sdk::api {

HResult ObjectTrackerConfiguration::SetExtendedTargets(
    component::IVectorView<component::String>* names) {
  return invoke([&] {
    if (names == nullptr) throw component::NullReferenceError();
    const std::set<std::string> converted = component::toStringSet(names);
    std::lock_guard lock(mutex_);
    // Inserting keeps earlier names: {a}, then {b, a}, leaves {a, b}.
    extendedTargets_.insert(converted.begin(), converted.end());
  });
}

HResult ObjectTrackerConfiguration::SetTrackerMode(TrackerMode mode) {
  return invoke([&] {
    const int32_t code = toCoreTrackerMode(mode);
    std::lock_guard lock(mutex_);
    trackerMode_ = code;
  });
}

void ObjectTrackerConfiguration::applyTo(sdk::ObjectTrackerConfiguration& core) const {
  std::lock_guard lock(mutex_);
  core.setExtendedTargets(extendedTargets_);
  core.setTrackerMode(trackerMode_);
}

component::Ref<IInspectable> ObjectTrackerConfigurationActivationFactory::activate() {
  return component::Ref<IInspectable>(component::makeObject<ObjectTrackerConfiguration>());
}

}  // namespace zentavio::sdk::api
