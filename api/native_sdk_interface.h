#pragma once

#include <cstdint>
#include <string_view>

#include "api/camera_interface.h"
#include "api/component/delegate.h"
#include "api/component/interface_id.h"
#include "api/component/result.h"
#include "api/component/unknown.h"
#include "api/error_interface.h"
#include "api/image_tracking_interface.h"
#include "api/plugin_manager_interface.h"
#include "api/public_enums.h"
#include "api/rendering_interface.h"

namespace zentavio::sdk::api {

inline constexpr std::u16string_view kZentavioNativeSDKClassName =
    u"zentavio.sdk.uwp.ZentavioNativeSDK";
inline constexpr std::u16string_view kStartupConfigurationClassName =
    u"zentavio.sdk.uwp.StartupConfiguration";

// Invoke(success, error): error is null on success.
using StartHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.StartHandler", bool, IErrorPublicNonVirtuals*>;
// Invoke(supported, error): error is never null (an empty Error when the device qualifies).
using DeviceSupportingFeatureHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.DeviceSupportingFeatureHandler", bool,
                             IErrorPublicNonVirtuals*>;

// The application's start-up choices: the camera to open (1 back by default; values other
// than 1 and 2 mean 0), its frame-size choice (1 by default; 0 to 3) and whether start runs
// the camera service (true by default).
class IStartupConfigurationPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IStartupConfigurationPublicNonVirtuals");
  virtual HResult get_CameraPosition(CameraPosition* position) = 0;
  virtual HResult put_CameraPosition(CameraPosition position) = 0;
  virtual HResult get_CameraResolution(CameraResolution* resolution) = 0;
  // E_INVALIDARG outside 0 to 3.
  virtual HResult put_CameraResolution(CameraResolution resolution) = 0;
  virtual HResult get_CameraServiceEnabled(bool* enabled) = 0;
  virtual HResult put_CameraServiceEnabled(bool enabled) = 0;

 protected:
  ~IStartupConfigurationPublicNonVirtuals() = default;
};

// The default interface of ZentavioNativeSDK.
class IZentavioNativeSDKPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IZentavioNativeSDKPublicNonVirtuals");
  // Starts with the core's defaults: no "camera" service is registered by this start (the
  // configuration's camera flag defaults to true only when a configuration is given).
  virtual HResult Start() = 0;
  virtual HResult StartWithHandler(StartHandler* handler) = 0;
  // The handler runs on the calling thread before this returns; not at all while running.
  virtual HResult StartWithConfiguration(StartHandler* handler,
                                         IStartupConfigurationPublicNonVirtuals* configuration) = 0;
  virtual HResult Stop() = 0;
  virtual HResult get_IsRunning(bool* running) = 0;
  virtual HResult get_TrackerManager(ITrackerManagerPublicNonVirtuals** manager) = 0;
  virtual HResult get_CameraManager(ICameraManagerPublicNonVirtuals** manager) = 0;
  virtual HResult get_PluginManager(IPluginManagerPublicNonVirtuals** manager) = 0;

 protected:
  ~IZentavioNativeSDKPublicNonVirtuals() = default;
};

// The constructors of ZentavioNativeSDK with the application's choice of rendering.
// ActivateInstance makes an SDK object that draws nothing (frames make its ticks).
class IZentavioNativeSDKFactory : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IZentavioNativeSDKFactory");
  // The application draws: the system receives the SDK's rendering system. Called on the
  // thread where the system's device (the application's context) is current.
  virtual HResult CreateWithExternalRenderingSystem(
      IExternalRenderingSystemPublicNonVirtuals* system,
      IZentavioNativeSDKPublicNonVirtuals** sdk) = 0;
  // The SDK draws on its own render loop (started by Start) and calls the application back.
  // E_INVALIDARG for an unusable surface; E_FAIL when no OpenGL ES context can be had.
  virtual HResult CreateWithInternalRenderingParameters(
      IInternalRenderingParametersPublicNonVirtuals* parameters,
      IZentavioNativeSDKPublicNonVirtuals** sdk) = 0;

 protected:
  ~IZentavioNativeSDKFactory() = default;
};

// The statics of ZentavioNativeSDK.
class IZentavioNativeSDKStatics : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IZentavioNativeSDKStatics");
  // A new object at every read.
  virtual HResult get_BuildInformation(IBuildInformationPublicNonVirtuals** information) = 0;
  // Bits 1, 2, 4 and 8 are asked about (others are ignored); returns at once and answers
  // through the handler on the thread that completes the query.
  virtual HResult QueryDeviceSupport(uint32_t features,
                                     DeviceSupportingFeatureHandler* handler) = 0;

 protected:
  ~IZentavioNativeSDKStatics() = default;
};

}  // namespace zentavio::sdk::api
