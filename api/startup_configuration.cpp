/*
 * Backs the configuration object's properties with three fields behind one mutex. Accessors run
 * their bodies inside the base class's get or invoke and take the lock there, so a value is never
 * read while another thread writes it. Each property is locked on its own, so a reader of all
 * three can see a mix of old and new choices.
 */
#include "api/startup_configuration.h"

#include "api/value_conversions.h"

namespace zentavio::sdk::api {

HResult StartupConfiguration::get_CameraPosition(CameraPosition* position) {
  return get(position, [this] {
    std::lock_guard lock(mutex_);
    return position_;
  });
}

HResult StartupConfiguration::put_CameraPosition(CameraPosition position) {
  return invoke([&] {
    std::lock_guard lock(mutex_);
    position_ = position;
  });
}

HResult StartupConfiguration::get_CameraResolution(CameraResolution* resolution) {
  return get(resolution, [this] {
    std::lock_guard lock(mutex_);
    return resolution_;
  });
}

HResult StartupConfiguration::put_CameraResolution(CameraResolution resolution) {
  return invoke([&] {
    // The result is dropped: the call is here to stop a bad value before the store, so putting 4
    // leaves the earlier resolution in place.
    toCoreCameraResolution(resolution);  // refuses a value outside 0 to 3
    std::lock_guard lock(mutex_);
    resolution_ = resolution;
  });
}

HResult StartupConfiguration::get_CameraServiceEnabled(bool* enabled) {
  return get(enabled, [this] {
    std::lock_guard lock(mutex_);
    return cameraServiceEnabled_;
  });
}

HResult StartupConfiguration::put_CameraServiceEnabled(bool enabled) {
  return invoke([&] {
    std::lock_guard lock(mutex_);
    cameraServiceEnabled_ = enabled;
  });
}

component::Ref<IInspectable> StartupConfigurationActivationFactory::activate() {
  component::Ref<StartupConfiguration> made = component::makeObject<StartupConfiguration>();
  return component::Ref<IInspectable>(made->inspectable());
}

}  // namespace zentavio::sdk::api
