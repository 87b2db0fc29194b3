#pragma once

#include "api/camera_interface.h"
#include "api/component/event_source.h"
#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "platform/camera/native_camera_module.h"

namespace zentavio::sdk::api {

// The application's camera: finds, matches and opens cameras of the platform's camera module,
// raises the module's opened, closed, error and field-of-view notifications as events, and
// controls the running camera. One per SDK object, made by it over the component's camera
// module, which outlives the manager.
//
// Every callable given to the module holds the manager weakly (except the discovery's error
// callable, which holds it for the discovery), so notifications after the application and
// the SDK object released it are dropped. Events are raised on the threads the module reports
// on; a failing application handler is logged and goes no further.
class CameraManager final : public component::RuntimeClass<CameraManager,
                                                           ICameraManagerPublicNonVirtuals,
                                                           ICameraControls> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kCameraManagerClassName;

  // Use create: the manager registers with the module once it can be referenced weakly.
  explicit CameraManager(platform::NativeCameraModule* module) : module_(module) {}
  // A new manager that registered its field-of-view handler and camera event handlers with the
  // module (replacing an earlier manager's).
  static component::Ref<CameraManager> create(platform::NativeCameraModule* module);

  HResult add_VerticalFieldOfViewChanged(VerticalFieldOfViewChangedEventHandler* handler,
                                         EventToken* token) override;
  HResult remove_VerticalFieldOfViewChanged(EventToken token) override;
  HResult add_Error(ErrorHandler* handler, EventToken* token) override;
  HResult remove_Error(EventToken token) override;
  HResult add_CameraOpened(CameraOpenedHandler* handler, EventToken* token) override;
  HResult remove_CameraOpened(EventToken token) override;
  HResult add_CameraClosed(CameraClosedHandler* handler, EventToken* token) override;
  HResult remove_CameraClosed(EventToken token) override;
  HResult get_VerticalFieldOfView(float* degrees) override;
  HResult FindMatchingCamera(CameraPosition position, CameraResolution resolution,
                             CameraResolutionMatchMode matchMode,
                             CameraMatchedHandler* handler) override;
  HResult DiscoverCameras(CameraDiscoveryHandler* handler) override;
  HResult OpenCamera(ICameraPublicNonVirtuals* camera) override;
  HResult get_CurrentCamera(ICameraPublicNonVirtuals** camera) override;

  HResult get_IsZoomSupported(bool* value) override;
  HResult get_MaxZoom(float* value) override;
  HResult get_MinZoom(float* value) override;
  HResult get_ZoomStep(float* value) override;
  HResult SetZoom(float zoom) override;
  HResult get_Zoom(float* value) override;
  HResult get_IsFocusSupported(bool* value) override;
  HResult IsFocusModeSupported(FocusMode mode, bool* value) override;
  HResult SetFocusMode(FocusMode mode) override;
  HResult get_FocusMode(FocusMode* value) override;
  HResult get_SupportsFocusMode(bool* value) override;
  HResult SetFocusValue(uint32_t value) override;
  HResult get_FocusValue(uint32_t* value) override;
  HResult get_MinFocusValue(uint32_t* value) override;
  HResult get_MaxFocusValue(uint32_t* value) override;
  HResult get_IsExposureSupported(bool* value) override;
  HResult get_MinExposureDuration(TimeSpan* value) override;
  HResult get_MaxExposureDuration(TimeSpan* value) override;
  HResult get_ExposureDurationStep(TimeSpan* value) override;
  HResult SetExposureDuration(TimeSpan duration) override;
  HResult get_ExposureDuration(TimeSpan* value) override;
  HResult EnableAutoExposure() override;
  HResult get_IsRegionOfInterestFocusSupported(bool* value) override;
  HResult get_IsRegionOfInterestExposureSupported(bool* value) override;
  HResult SetRegionOfInterest(PointValue position, bool autoFocus, bool autoExposure) override;
  HResult get_IsTorchSupported(bool* value) override;
  HResult get_IsTorchPowerSupported(bool* value) override;
  HResult get_IsTorchEnabled(bool* value) override;
  HResult EnableTorch() override;
  HResult DisableTorch() override;
  HResult SetTorchPower(float power) override;
  HResult get_TorchPower(float* value) override;

  // The manager's events raised from the module's notifications.
  void raiseVerticalFieldOfViewChanged(float degrees);
  void raiseError(const sdk::Error& error);
  void raiseCameraOpened();
  void raiseCameraClosed();

 private:
  // The controls of the running capture session, or null.
  platform::NativeCameraControls* controls() const;
  // The getter of a control: its answer with a session, `fallback` without one.
  template <typename Out, typename Read>
  HResult control(Out* out, Out fallback, Read read);
  template <typename Change>
  HResult change(Change apply);

  platform::NativeCameraModule* const module_;  // not owned; outlives the manager
  component::EventSource<VerticalFieldOfViewChangedEventHandler> verticalFieldOfViewChanged_;
  component::EventSource<ErrorHandler> error_;
  component::EventSource<CameraOpenedHandler> cameraOpened_;
  component::EventSource<CameraClosedHandler> cameraClosed_;
};

class CameraManagerActivationFactory final
    : public component::ActivationFactory<CameraManagerActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__CameraManagerActivationFactory";
};

}  // namespace zentavio::sdk::api
