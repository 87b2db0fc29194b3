/*
 * Exposes the platform's camera module as the public camera manager: events, search, opening and
 * control of the running camera. create() connects the module's callbacks to the raise methods
 * through a weak reference, so events flow from the module to the four event sources without the
 * module owning the manager. Calls from the application go the other way, through get() or
 * invoke(), which turn exceptions into an HResult. The control methods all pass through control()
 * or change(), which fetch the controls anew and cope with their absence.
 */
#include "api/camera_manager.h"

#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/camera.h"
#include "api/component/vector.h"
#include "api/error.h"
#include "api/event_bridge.h"
#include "api/value_conversions.h"
#include "platform/camera/native_camera_controls.h"

namespace zentavio::sdk::api {

using component::makeObject;
using component::Ref;

namespace {

// The manager behind a weak reference, while it lives.
Ref<CameraManager> resolve(const Ref<component::IWeakReference>& weak) {
  Ref<ICameraManagerPublicNonVirtuals> manager;
  // Fails once the manager is gone; the null result makes the callers drop the event.
  if (component::failed(weak->Resolve(ICameraManagerPublicNonVirtuals::kIid, manager.putVoid()))) {
    return Ref<CameraManager>();
  }
  // The downcast relies on the weak reference having been taken from a CameraManager, as create()
  // does. Do not pass in one from another implementation of the interface.
  return Ref<CameraManager>(static_cast<CameraManager*>(manager.get()));
}

}  // namespace

// Builds the manager first and connects it second, because a weak reference can only be taken from
// an existing object. The module must not be null, since it is used here without a test.
Ref<CameraManager> CameraManager::create(platform::NativeCameraModule* module) {
  Ref<CameraManager> manager = makeObject<CameraManager>(module);
  Ref<component::IWeakReference> weak;
  component::check(manager->GetWeakReference(weak.put()));
  // The callbacks hold a weak reference because a strong one would keep the manager alive for as
  // long as the module keeps the callback. While an event is being raised, self is a strong
  // reference, so a handler that lets go of the application's last reference does not destroy the
  // manager halfway.
  module->addPresentedFieldOfViewChangedHandler([weak](float degrees) {
    if (Ref<CameraManager> self = resolve(weak)) self->raiseVerticalFieldOfViewChanged(degrees);
  });
  // The order of the three callbacks matters: opened, closed, error. The first two have the same
  // signature, so swapping them would still compile.
  module->setCameraEventHandlers(
      [weak] {
        if (Ref<CameraManager> self = resolve(weak)) self->raiseCameraOpened();
      },
      [weak] {
        if (Ref<CameraManager> self = resolve(weak)) self->raiseCameraClosed();
      },
      [weak](sdk::Error&& error) {
        if (Ref<CameraManager> self = resolve(weak)) self->raiseError(error);
      });
  return manager;
}

void CameraManager::raiseVerticalFieldOfViewChanged(float degrees) {
  raiseFromCore(verticalFieldOfViewChanged_, "VerticalFieldOfViewChanged", degrees);
}

void CameraManager::raiseError(const sdk::Error& error) {
  // Kept in a local, because the raw pointer passed on below has to stay valid until the event has
  // been raised.
  Ref<IErrorPublicNonVirtuals> wrapped = makeError(error);
  raiseFromCore(error_, "Error", static_cast<ICameraManagerPublicNonVirtuals*>(this),
                wrapped.get());
}

void CameraManager::raiseCameraOpened() {
  raiseFromCore(cameraOpened_, "CameraOpened", static_cast<ICameraManagerPublicNonVirtuals*>(this));
}

void CameraManager::raiseCameraClosed() {
  raiseFromCore(cameraClosed_, "CameraClosed", static_cast<ICameraManagerPublicNonVirtuals*>(this));
}

HResult CameraManager::add_VerticalFieldOfViewChanged(
    VerticalFieldOfViewChangedEventHandler* handler, EventToken* token) {
  return get(token, [&] { return verticalFieldOfViewChanged_.add(handler); });
}

HResult CameraManager::remove_VerticalFieldOfViewChanged(EventToken token) {
  // A token belongs to the event source that issued it, and each event has its own source, so it
  // must come back to the matching remove method.
  return invoke([&] { verticalFieldOfViewChanged_.remove(token); });
}

HResult CameraManager::add_Error(ErrorHandler* handler, EventToken* token) {
  return get(token, [&] { return error_.add(handler); });
}

HResult CameraManager::remove_Error(EventToken token) {
  return invoke([&] { error_.remove(token); });
}

HResult CameraManager::add_CameraOpened(CameraOpenedHandler* handler, EventToken* token) {
  return get(token, [&] { return cameraOpened_.add(handler); });
}

HResult CameraManager::remove_CameraOpened(EventToken token) {
  return invoke([&] { cameraOpened_.remove(token); });
}

HResult CameraManager::add_CameraClosed(CameraClosedHandler* handler, EventToken* token) {
  return get(token, [&] { return cameraClosed_.add(handler); });
}

HResult CameraManager::remove_CameraClosed(EventToken token) {
  return invoke([&] { cameraClosed_.remove(token); });
}

HResult CameraManager::get_VerticalFieldOfView(float* degrees) {
  // Asks the module at each read and does not remember the value last sent with the event.
  return get(degrees, [this] { return module_->getPresentedFieldOfView(); });
}

HResult CameraManager::FindMatchingCamera(CameraPosition position, CameraResolution resolution,
                                          CameraResolutionMatchMode matchMode,
                                          CameraMatchedHandler* handler) {
  return invoke([&] {
    // The three conversions come before the search, so if one of them throws, the call fails with
    // nothing started.
    const sdk::CameraPosition corePosition = toCoreCameraPosition(position);
    const platform::CameraResolution coreResolution = toCoreCameraResolution(resolution);
    const platform::CameraResolutionMatchMode coreMode = toCoreMatchMode(matchMode);
    // The caller's raw pointer is only good for this call, while the callback may run later; the
    // captured reference keeps the handler alive until then.
    Ref<CameraMatchedHandler> held(handler);
    module_->findMatchingCamera(
        corePosition, coreResolution, coreMode,
        [held](std::shared_ptr<platform::NativeCamera>&& camera) {
          if (!held) return;
          Ref<ICameraPublicNonVirtuals> wrapped = makeCamera(std::move(camera));
          // The application's failure has nowhere to go on the dispatcher: it is logged.
          const HResult result = held->Invoke(wrapped.get());
          if (component::failed(result)) {
            velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                               "CameraMatchedHandler failed with 0x%08X",
                               static_cast<uint32_t>(result));
          }
        },
        [](sdk::Error&&) {});
  });
}

HResult CameraManager::DiscoverCameras(CameraDiscoveryHandler* handler) {
  return invoke([&] {
    Ref<CameraDiscoveryHandler> held(handler);
    // Unlike the callbacks in create(), this one holds the manager strongly, so errors of a
    // running search can still be raised. The manager therefore lives at least until the module
    // lets go of the callback.
    Ref<CameraManager> self(this);
    module_->discoverCameras(
        [held](std::unordered_set<std::shared_ptr<platform::NativeCamera>>&& cameras) {
          std::vector<Ref<ICameraPublicNonVirtuals>> items;
          items.reserve(cameras.size());
          // Elements of a set are const, so the shared pointer is copied, not moved. The set is
          // unordered, so the application must not count on any order of the cameras in the
          // vector.
          for (const auto& camera : cameras) items.push_back(makeCamera(camera));
          Ref<CameraVector> vector = component::makeVector(std::move(items));
          if (!held) return;
          const HResult result = held->Invoke(vector.get());
          if (component::failed(result)) {
            velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                               "CameraDiscoveryHandler failed with 0x%08X",
                               static_cast<uint32_t>(result));
          }
        },
        [self](sdk::Error&& error) { self->raiseError(error); });
  });
}

HResult CameraManager::OpenCamera(ICameraPublicNonVirtuals* camera) {
  return invoke([&] {
    if (camera == nullptr) throw component::InvalidArgumentError();
    Ref<ICoreCameraAccess> access = Ref<ICameraPublicNonVirtuals>(camera).tryAs<ICoreCameraAccess>();
    // Two cases are refused here: an object of a foreign implementation, which lacks
    // ICoreCameraAccess, and one that has no platform camera inside.
    if (!access || !access->coreCamera()) throw component::InvalidArgumentError();
    module_->openCamera(access->coreCamera());
  });
}

HResult CameraManager::get_CurrentCamera(ICameraPublicNonVirtuals** camera) {
  return get(camera, [this] { return makeCamera(module_->getCurrentCamera()); });
}

// The result may be null and is not stored, so each caller sees the state of the module at that
// moment. Go through control() or change() instead of using it directly.
platform::NativeCameraControls* CameraManager::controls() const {
  return module_->getCameraControls();
}

// Runs read on the current controls and stores its result in out, or stores fallback when there
// are none. Out is deduced from both the pointer and the fallback, so the two must agree exactly:
// a float getter has to pass 0.0f and a uint32_t getter 0u, as a plain 0 would not compile.
template <typename Out, typename Read>
HResult CameraManager::control(Out* out, Out fallback, Read read) {
  return get(out, [&]() -> Out {
    platform::NativeCameraControls* controls = this->controls();
    return controls == nullptr ? fallback : read(*controls);
  });
}

// The counterpart of control() for setters. With no controls the change is dropped and not kept
// for later, and the caller gets no error; a zoom set before a camera runs has to be set again.
template <typename Change>
HResult CameraManager::change(Change apply) {
  return invoke([&] {
    if (platform::NativeCameraControls* controls = this->controls()) apply(*controls);
  });
}

using Controls = platform::NativeCameraControls;

HResult CameraManager::get_IsZoomSupported(bool* value) {
  return control(value, false, [](Controls& c) { return c.isZoomSupported(); });
}
HResult CameraManager::get_MaxZoom(float* value) {
  return control(value, 0.0f, [](Controls& c) { return c.getMaxZoom(); });
}
HResult CameraManager::get_MinZoom(float* value) {
  return control(value, 0.0f, [](Controls& c) { return c.getMinZoom(); });
}
HResult CameraManager::get_ZoomStep(float* value) {
  return control(value, 0.0f, [](Controls& c) { return c.getZoomStep(); });
}
HResult CameraManager::SetZoom(float zoom) {
  return change([zoom](Controls& c) { c.setZoom(zoom); });
}
HResult CameraManager::get_Zoom(float* value) {
  return control(value, 0.0f, [](Controls& c) { return c.getZoom(); });
}
HResult CameraManager::get_IsFocusSupported(bool* value) {
  return control(value, false, [](Controls& c) { return c.isFocusSupported(); });
}
HResult CameraManager::IsFocusModeSupported(FocusMode mode, bool* value) {
  // Converted before the controls are fetched, so the lambda hands the platform its own number and
  // not the public one.
  const int32_t core = toCoreFocusMode(static_cast<int32_t>(mode));
  return control(value, false, [core](Controls& c) { return c.isFocusModeSupported(core); });
}
HResult CameraManager::SetFocusMode(FocusMode mode) {
  const int32_t core = toCoreFocusMode(static_cast<int32_t>(mode));
  return change([core](Controls& c) { c.setFocusMode(core); });
}
HResult CameraManager::get_FocusMode(FocusMode* value) {
  return control(value, FocusMode::Auto,
                 [](Controls& c) { return static_cast<FocusMode>(c.getFocusMode()); });
}
HResult CameraManager::get_SupportsFocusMode(bool* value) {
  // Both calls go to the same controls object, so the mode is checked against the camera it was
  // read from.
  return control(value, false,
                 [](Controls& c) { return c.supportsFocusMode(c.getFocusMode()); });
}
HResult CameraManager::SetFocusValue(uint32_t focus) {
  return change([focus](Controls& c) { c.setFocusValue(focus); });
}
HResult CameraManager::get_FocusValue(uint32_t* value) {
  // The fallback 0 is also a possible reading, so the result alone does not tell whether a camera
  // is running.
  return control(value, 0u, [](Controls& c) { return c.getFocusValue(); });
}
HResult CameraManager::get_MinFocusValue(uint32_t* value) {
  return control(value, 0u, [](Controls& c) { return c.getMinFocusValue(); });
}
HResult CameraManager::get_MaxFocusValue(uint32_t* value) {
  return control(value, 0u, [](Controls& c) { return c.getMaxFocusValue(); });
}
HResult CameraManager::get_IsExposureSupported(bool* value) {
  return control(value, false, [](Controls& c) { return c.isExposureSupported(); });
}
HResult CameraManager::get_MinExposureDuration(TimeSpan* value) {
  // The platform's number is taken over unscaled as units of 100 nanoseconds, so 10000 reads as
  // one millisecond.
  return control(value, TimeSpan{}, [](Controls& c) { return TimeSpan{c.getMinExposureDuration()}; });
}
HResult CameraManager::get_MaxExposureDuration(TimeSpan* value) {
  return control(value, TimeSpan{}, [](Controls& c) { return TimeSpan{c.getMaxExposureDuration()}; });
}
HResult CameraManager::get_ExposureDurationStep(TimeSpan* value) {
  return control(value, TimeSpan{},
                 [](Controls& c) { return TimeSpan{c.getExposureDurationStep()}; });
}
HResult CameraManager::SetExposureDuration(TimeSpan duration) {
  // Only the bare count is passed on, again without scaling or a check against the minimum and
  // maximum.
  return change([duration](Controls& c) { c.setExposureDuration(duration.Duration); });
}
HResult CameraManager::get_ExposureDuration(TimeSpan* value) {
  return control(value, TimeSpan{}, [](Controls& c) { return TimeSpan{c.getExposureDuration()}; });
}
HResult CameraManager::EnableAutoExposure() {
  return change([](Controls& c) { c.enableAutoExposure(); });
}
HResult CameraManager::get_IsRegionOfInterestFocusSupported(bool* value) {
  return control(value, false, [](Controls& c) { return c.isRegionOfInterestFocusSupported(); });
}
HResult CameraManager::get_IsRegionOfInterestExposureSupported(bool* value) {
  return control(value, false,
                 [](Controls& c) { return c.isRegionOfInterestExposureSupported(); });
}
HResult CameraManager::SetRegionOfInterest(PointValue position, bool autoFocus,
                                           bool autoExposure) {
  // Capturing by reference works because change() runs the lambda before it returns.
  return change([&](Controls& c) {
    c.setRegionOfInterest(sdk::Point<int>(position.X, position.Y), autoFocus, autoExposure);
  });
}
HResult CameraManager::get_IsTorchSupported(bool* value) {
  return control(value, false, [](Controls& c) { return c.isTorchSupported(); });
}
HResult CameraManager::get_IsTorchPowerSupported(bool* value) {
  return control(value, false, [](Controls& c) { return c.isTorchPowerSupported(); });
}
HResult CameraManager::get_IsTorchEnabled(bool* value) {
  return control(value, false, [](Controls& c) { return c.isTorchEnabled(); });
}
HResult CameraManager::EnableTorch() {
  return change([](Controls& c) { c.enableTorch(); });
}
HResult CameraManager::DisableTorch() {
  return change([](Controls& c) { c.disableTorch(); });
}
HResult CameraManager::SetTorchPower(float power) {
  return change([power](Controls& c) { c.setTorchPower(power); });
}
HResult CameraManager::get_TorchPower(float* value) {
  return control(value, 0.0f, [](Controls& c) { return c.getTorchPower(); });
}

}  // namespace zentavio::sdk::api
