/*
 * Declares a lockable set of start-up values and the factory that makes it for the runtime's
 * activation. The fields carry their defaults, so an application that sets nothing gets the back
 * camera, 1280x720 and an enabled camera service. Setters replace one value at a time and getters
 * return the latest one.
 */
#pragma once

#include <mutex>

#include "api/component/runtime_object.h"
#include "api/native_sdk_interface.h"

namespace zentavio::sdk::api {

// The application's start-up choices, read by ZentavioNativeSDK's start. Closable: after
// Close every member fails with RO_E_CLOSED.
class StartupConfiguration final
    : public component::RuntimeClass<StartupConfiguration, IStartupConfigurationPublicNonVirtuals,
                                     component::IClosable> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kStartupConfigurationClassName;

  HResult get_CameraPosition(CameraPosition* position) override;
  HResult put_CameraPosition(CameraPosition position) override;
  HResult get_CameraResolution(CameraResolution* resolution) override;
  HResult put_CameraResolution(CameraResolution resolution) override;
  HResult get_CameraServiceEnabled(bool* enabled) override;
  HResult put_CameraServiceEnabled(bool enabled) override;
  HResult Close() override { return closeEntry(); }
  // Empty because the three values are plain data with nothing to release.
  void close() {}

 private:
  mutable std::mutex mutex_;  // guards the three values
  CameraPosition position_ = CameraPosition::Back;
  CameraResolution resolution_ = CameraResolution::Resolution1280x720;
  bool cameraServiceEnabled_ = true;
};

class StartupConfigurationActivationFactory final
    : public component::ActivationFactory<StartupConfigurationActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__StartupConfigurationActivationFactory";
  // Makes a new object on each call, so two activations share neither values nor lock.
  component::Ref<IInspectable> activate();
};

}  // namespace zentavio::sdk::api
