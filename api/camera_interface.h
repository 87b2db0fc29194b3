#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "api/component/collections.h"
#include "api/component/delegate.h"
#include "api/component/event_source.h"
#include "api/component/interface_id.h"
#include "api/component/result.h"
#include "api/component/runtime_string.h"
#include "api/component/unknown.h"
#include "api/error_interface.h"
#include "api/public_enums.h"

namespace zentavio::platform {
class NativeCamera;
class NativeCameraFrameFormat;
}  // namespace zentavio::platform

namespace zentavio::sdk::api {

using component::EventToken;
using component::HResult;
using component::IInspectable;
using component::interfaceId;
using component::StringHandle;

inline constexpr std::u16string_view kCameraManagerClassName = u"zentavio.sdk.uwp.CameraManager";
inline constexpr std::u16string_view kCameraClassName = u"zentavio.sdk.uwp.Camera";
inline constexpr std::u16string_view kCameraFormatClassName = u"zentavio.sdk.uwp.CameraFormat";

// The camera's focus modes: automatic, single, continuous, manual.
enum class FocusMode : int32_t { Auto = 0, Single = 1, Continuous = 2, Manual = 3 };

// A duration in units of 100 nanoseconds.
struct TimeSpan {
  int64_t Duration = 0;
  friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

// A size of the platform: width then height.
struct SizeValue {
  float Width = 0.0f;
  float Height = 0.0f;
};

// A position on the rendering surface in pixels.
struct PointValue {
  int32_t X = 0;
  int32_t Y = 0;
};

class ICameraFormatPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__ICameraFormatPublicNonVirtuals");
  static constexpr std::string_view kElementName = "zentavio.sdk.uwp.CameraFormat";
  static constexpr std::u16string_view kElementName16 = kCameraFormatClassName;
  // E_INVALIDARG for a negative width or height.
  virtual HResult get_Size(SizeValue* size) = 0;
  virtual HResult get_FrameRate(float* frameRate) = 0;

 protected:
  ~ICameraFormatPublicNonVirtuals() = default;
};

class ICameraPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__ICameraPublicNonVirtuals");
  static constexpr std::string_view kElementName = "zentavio.sdk.uwp.Camera";
  static constexpr std::u16string_view kElementName16 = kCameraClassName;
  virtual HResult get_Identifier(StringHandle* identifier) = 0;
  virtual HResult get_Position(CameraPosition* position) = 0;
  virtual HResult get_Name(StringHandle* name) = 0;
  // A new vector of new formats at every read, in the camera's order.
  virtual HResult get_Formats(
      component::IVectorView<component::Ref<ICameraFormatPublicNonVirtuals>>** formats) = 0;
  // A new object at every read; null while none is selected.
  virtual HResult get_SelectedFormat(ICameraFormatPublicNonVirtuals** format) = 0;
  // Null clears the selection; a format of another camera fails with E_INVALIDARG.
  virtual HResult put_SelectedFormat(ICameraFormatPublicNonVirtuals* format) = 0;
  // The same text as the name.
  virtual HResult ToString(StringHandle* text) = 0;

 protected:
  ~ICameraPublicNonVirtuals() = default;
};

// The component's own view of its camera objects: the platform camera and format inside them.
class ICoreCameraAccess : public component::IUnknown {
 public:
  using Base = component::IUnknown;
  static constexpr component::InterfaceId kIid = interfaceId("zentavio.sdk.uwp.ICoreCameraAccess");
  virtual std::shared_ptr<platform::NativeCamera> coreCamera() = 0;
  // Null for a camera.
  virtual platform::NativeCameraFrameFormat* coreFormat() = 0;

 protected:
  ~ICoreCameraAccess() = default;
};

using CameraVector = component::IVector<component::Ref<ICameraPublicNonVirtuals>>;

class ICameraManagerPublicNonVirtuals;

using VerticalFieldOfViewChangedEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.VerticalFieldOfViewChangedEventHandler", float>;
using ErrorHandler = component::TypedDelegate<"zentavio.sdk.uwp.ErrorHandler",
                                              ICameraManagerPublicNonVirtuals*,
                                              IErrorPublicNonVirtuals*>;
using CameraOpenedHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.CameraOpenedHandler",
                             ICameraManagerPublicNonVirtuals*>;
using CameraClosedHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.CameraClosedHandler",
                             ICameraManagerPublicNonVirtuals*>;
using CameraDiscoveryHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.CameraDiscoveryHandler", CameraVector*>;
using CameraMatchedHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.CameraMatchedHandler", ICameraPublicNonVirtuals*>;

// The default interface of CameraManager: finds, opens and watches the device camera.
class ICameraManagerPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__ICameraManagerPublicNonVirtuals");
  virtual HResult add_VerticalFieldOfViewChanged(VerticalFieldOfViewChangedEventHandler* handler,
                                                 EventToken* token) = 0;
  virtual HResult remove_VerticalFieldOfViewChanged(EventToken token) = 0;
  virtual HResult add_Error(ErrorHandler* handler, EventToken* token) = 0;
  virtual HResult remove_Error(EventToken token) = 0;
  virtual HResult add_CameraOpened(CameraOpenedHandler* handler, EventToken* token) = 0;
  virtual HResult remove_CameraOpened(EventToken token) = 0;
  virtual HResult add_CameraClosed(CameraClosedHandler* handler, EventToken* token) = 0;
  virtual HResult remove_CameraClosed(EventToken token) = 0;
  // Degrees, as presented on the surface.
  virtual HResult get_VerticalFieldOfView(float* degrees) = 0;
  // Calls the handler with the first matching camera; calls nothing when none matches, and the
  // search's errors reach no one.
  virtual HResult FindMatchingCamera(CameraPosition position, CameraResolution resolution,
                                     CameraResolutionMatchMode matchMode,
                                     CameraMatchedHandler* handler) = 0;
  // Calls the handler with every camera; each failing device raises Error.
  virtual HResult DiscoverCameras(CameraDiscoveryHandler* handler) = 0;
  // E_INVALIDARG for null; whether capture started shows in CameraOpened or Error.
  virtual HResult OpenCamera(ICameraPublicNonVirtuals* camera) = 0;
  // A new object at every read; null before a camera was opened.
  virtual HResult get_CurrentCamera(ICameraPublicNonVirtuals** camera) = 0;

 protected:
  ~ICameraManagerPublicNonVirtuals() = default;
};

// Control over the running camera. Without a capture session the getters answer false, 0 or
// a zero duration and the setters change nothing.
class ICameraControls : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid = interfaceId("zentavio.sdk.uwp.CameraControls");
  virtual HResult get_IsZoomSupported(bool* value) = 0;
  virtual HResult get_MaxZoom(float* value) = 0;
  virtual HResult get_MinZoom(float* value) = 0;
  virtual HResult get_ZoomStep(float* value) = 0;
  virtual HResult SetZoom(float zoom) = 0;
  virtual HResult get_Zoom(float* value) = 0;
  virtual HResult get_IsFocusSupported(bool* value) = 0;
  virtual HResult IsFocusModeSupported(FocusMode mode, bool* value) = 0;
  virtual HResult SetFocusMode(FocusMode mode) = 0;
  virtual HResult get_FocusMode(FocusMode* value) = 0;
  // Whether the current focus mode is supported.
  virtual HResult get_SupportsFocusMode(bool* value) = 0;
  virtual HResult SetFocusValue(uint32_t value) = 0;
  virtual HResult get_FocusValue(uint32_t* value) = 0;
  virtual HResult get_MinFocusValue(uint32_t* value) = 0;
  virtual HResult get_MaxFocusValue(uint32_t* value) = 0;
  virtual HResult get_IsExposureSupported(bool* value) = 0;
  virtual HResult get_MinExposureDuration(TimeSpan* value) = 0;
  virtual HResult get_MaxExposureDuration(TimeSpan* value) = 0;
  virtual HResult get_ExposureDurationStep(TimeSpan* value) = 0;
  virtual HResult SetExposureDuration(TimeSpan duration) = 0;
  virtual HResult get_ExposureDuration(TimeSpan* value) = 0;
  virtual HResult EnableAutoExposure() = 0;
  virtual HResult get_IsRegionOfInterestFocusSupported(bool* value) = 0;
  virtual HResult get_IsRegionOfInterestExposureSupported(bool* value) = 0;
  virtual HResult SetRegionOfInterest(PointValue position, bool autoFocus, bool autoExposure) = 0;
  virtual HResult get_IsTorchSupported(bool* value) = 0;
  virtual HResult get_IsTorchPowerSupported(bool* value) = 0;
  virtual HResult get_IsTorchEnabled(bool* value) = 0;
  virtual HResult EnableTorch() = 0;
  virtual HResult DisableTorch() = 0;
  virtual HResult SetTorchPower(float power) = 0;
  virtual HResult get_TorchPower(float* value) = 0;

 protected:
  ~ICameraControls() = default;
};

}  // namespace zentavio::sdk::api
