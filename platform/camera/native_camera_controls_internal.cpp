/*
 * Turns camera control calls into calls on the device controller of one capture session. Plain
 * getters and setters fetch the control anew at each call, while focus and region changes first
 * record their intent under mutex_ and then start device work. Continuous focus and regions run as
 * coroutines started through shared_from_this, so a shared_ptr must own the object before those
 * setters are called. The region task rereads the shared flags between its waits, which lets a
 * later setter change what a running task does. mutex_ is held only around member access, never
 * across a device call or a wait.
 */
#include "platform/camera/native_camera_controls_internal.h"

#include <algorithm>

#include "sdk/core/surface_conversion.h"

namespace zentavio::platform {

using host::AsyncAction;

// The controller is read from the member mediaCapture_, since the parameter of that name has
// already been moved from. This depends on mediaCapture_ being declared before controller_ in the
// class.
NativeCameraControlsInternal::NativeCameraControlsInternal(
    std::shared_ptr<host::CaptureSession> mediaCapture,
    const sdk::RuntimeParameters* runtimeParameters, const sdk::CameraParameters* cameraParameters)
    : mediaCapture_(std::move(mediaCapture)),
      controller_(mediaCapture_ ? mediaCapture_->videoDeviceController() : nullptr),
      runtimeParameters_(runtimeParameters),
      cameraParameters_(cameraParameters) {}


// A control can be present and still report itself unsupported, so both are checked.
bool NativeCameraControlsInternal::isZoomSupported() {
  auto zoom = zoomControl();
  return zoom && zoom->supported();
}
float NativeCameraControlsInternal::getMaxZoom() {
  auto zoom = zoomControl();
  return zoom ? zoom->max() : 0.0f;
}
float NativeCameraControlsInternal::getMinZoom() {
  auto zoom = zoomControl();
  return zoom ? zoom->min() : 0.0f;
}
float NativeCameraControlsInternal::getZoomStep() {
  auto zoom = zoomControl();
  return zoom ? zoom->step() : 0.0f;
}
float NativeCameraControlsInternal::getZoom() {
  auto zoom = zoomControl();
  return zoom ? zoom->value() : 0.0f;
}

void NativeCameraControlsInternal::setZoom(float factor) {
  auto zoom = zoomControl();
  if (!zoom) return;
  host::ZoomSettings settings;
  settings.value = factor;
  // The factor is passed on without comparing it to the minimum and maximum. When the device lists
  // no transition modes, settings keeps its default mode.
  const std::vector<host::ZoomTransitionMode> modes = zoom->supportedModes();
  if (std::find(modes.begin(), modes.end(), host::ZoomTransitionMode::Direct) != modes.end()) {
    settings.mode = host::ZoomTransitionMode::Direct;
  } else if (!modes.empty()) {
    settings.mode = modes.front();
  }
  zoom->configure(settings);
}

bool NativeCameraControlsInternal::isFocusSupported() {
  auto focus = focusControl();
  return focus && focus->supported();
}

bool NativeCameraControlsInternal::isFocusModeSupported(int32_t mode) {
  auto focus = focusControl();
  if (!focus) return false;
  // The cast relies on host::FocusMode numbering its values like the modes 0 to 3. A mode of 5
  // therefore gets the answer for automatic.
  const auto asked = static_cast<host::FocusMode>(mode >= 0 && mode <= 3 ? mode : 0);
  const std::vector<host::FocusMode> modes = focus->supportedFocusModes();
  return std::find(modes.begin(), modes.end(), asked) != modes.end();
}

void NativeCameraControlsInternal::setFocusMode(int32_t mode) {
  auto focus = focusControl();
  if (!focus) return;
  // The decision is made under the mutex and carried out after its release. Because focusLocked_
  // is set together with the decision, mode 1 followed by mode 3 sends one lock request, not two.
  bool lock = false;
  {
    std::lock_guard guard(mutex_);
    focusMode_ = mode;
    if (mode == 1 || mode == 3) {
      lock = !focusLocked_;
      focusLocked_ = true;
    } else if (mode == 2) {
      // A region task that has not yet reached its closing focus step sees this flag cleared and
      // skips the single focus and lock, which would otherwise override continuous focusing.
      regionFocus_ = false;
      // Continuous focusing releases the lock; a later single or manual mode locks again.
      focusLocked_ = false;
    }
  }
  if (lock) {
    focus->lockAsync();  // not awaited; its outcome is dropped
  } else if (mode == 2) {
    continuousFocusTask(shared_from_this());
  }
}

int32_t NativeCameraControlsInternal::getFocusMode() {
  std::lock_guard guard(mutex_);
  // This is the mode last asked for, recorded even if the device does not support it, and 0 before
  // the first request.
  return focusMode_;
}

void NativeCameraControlsInternal::setFocusValue(uint32_t value) {
  {
    std::lock_guard guard(mutex_);
    // Cleared before the value is sent, so that a region task still waiting does not start a
    // single focus over the manual value.
    regionFocus_ = false;
  }
  if (auto focus = focusControl()) focus->setValueAsync(value);
}
uint32_t NativeCameraControlsInternal::getFocusValue() {
  auto focus = focusControl();
  return focus ? focus->value() : 0;
}
uint32_t NativeCameraControlsInternal::getMinFocusValue() {
  auto focus = focusControl();
  return focus ? focus->min() : 0;
}
uint32_t NativeCameraControlsInternal::getMaxFocusValue() {
  auto focus = focusControl();
  return focus ? focus->max() : 0;
}

bool NativeCameraControlsInternal::isExposureSupported() {
  auto exposure = exposureControl();
  return exposure && exposure->supported();
}
int64_t NativeCameraControlsInternal::getMinExposureDuration() {
  auto exposure = exposureControl();
  return exposure ? exposure->min() : 0;
}
int64_t NativeCameraControlsInternal::getMaxExposureDuration() {
  auto exposure = exposureControl();
  return exposure ? exposure->max() : 0;
}
int64_t NativeCameraControlsInternal::getExposureDurationStep() {
  auto exposure = exposureControl();
  return exposure ? exposure->step() : 0;
}
int64_t NativeCameraControlsInternal::getExposureDuration() {
  auto exposure = exposureControl();
  return exposure ? exposure->value() : 0;
}
void NativeCameraControlsInternal::setExposureDuration(int64_t duration) {
  {
    std::lock_guard guard(mutex_);
    // A region task that has not yet built its region will then send it with automatic exposure
    // off. The duration counts 100 ns units, so 10 ms is 100000.
    regionExposure_ = false;
  }
  if (auto exposure = exposureControl()) exposure->setValueAsync(duration);
}
void NativeCameraControlsInternal::enableAutoExposure() {
  {
    std::lock_guard guard(mutex_);
    regionExposure_ = false;
  }
  if (auto exposure = exposureControl()) exposure->setAutoAsync(true);
}

bool NativeCameraControlsInternal::isRegionOfInterestFocusSupported() {
  auto regions = regionsOfInterestControl();
  return regions && regions->autoFocusSupported();
}
bool NativeCameraControlsInternal::isRegionOfInterestExposureSupported() {
  auto regions = regionsOfInterestControl();
  return regions && regions->autoExposureSupported();
}

void NativeCameraControlsInternal::setRegionOfInterest(sdk::Point<int> surfacePoint, bool focus,
                                                       bool exposure) {
  const sdk::Size<int> surface =
      runtimeParameters_ ? runtimeParameters_->getSurfaceSize() : sdk::Size<int>();
  const float angle = runtimeParameters_ ? runtimeParameters_->getCameraToSurfaceAngle() : 0.0f;
  const sdk::Size<int> frame =
      cameraParameters_ ? cameraParameters_->getFrameSize() : sdk::Size<int>();
  const sdk::Point<int> pixel =
      sdk::convertScreenToCameraFramePoint(surfacePoint, surface, frame, angle);
  const auto width = static_cast<float>(frame.width);
  const auto height = static_cast<float>(frame.height);
  // For a 1920 x 1080 frame the side is 135 pixels. A centre at x = 960 starts the square at 892;
  // x = 10 gives -57, raised to 0; x = 1900 gives 1832, lowered to 1785 so that the square ends at
  // the frame's edge.
  const float side = static_cast<float>(std::min(frame.width, frame.height)) * 0.125f;
  auto place = [side](int centre, float extent) {
    int start = static_cast<int>(static_cast<float>(centre) - side * 0.5f);
    if (start < 0) start = 0;
    if (static_cast<float>(start) > extent - side) start = static_cast<int>(extent - side);
    return start;
  };
  const int x = place(pixel.x, width);
  const int y = place(pixel.y, height);
  {
    std::lock_guard guard(mutex_);
    regionFocus_ = focus;
    regionExposure_ = exposure;
    // Each axis is divided by its own extent, so the square has unequal fractions: 135 pixels are
    // about 0.07 of a width of 1920 and 0.125 of a height of 1080.
    regionBounds_ = {static_cast<float>(x) / width, static_cast<float>(y) / height, side / width,
                     side / height};
  }
  // Flags and bounds must be stored before this call, because the task takes them from the members
  // and not as arguments.
  regionTask(shared_from_this());
}

std::array<float, 4> NativeCameraControlsInternal::getRegionBounds() const {
  std::lock_guard guard(mutex_);
  return regionBounds_;
}

bool NativeCameraControlsInternal::isFocusLocked() const {
  std::lock_guard guard(mutex_);
  return focusLocked_;
}

bool NativeCameraControlsInternal::isTorchSupported() {
  auto torch = torchControl();
  return torch && torch->supported();
}
bool NativeCameraControlsInternal::isTorchPowerSupported() {
  auto torch = torchControl();
  return torch && torch->powerSupported();
}
bool NativeCameraControlsInternal::isTorchEnabled() {
  auto torch = torchControl();
  return torch && torch->enabled();
}
void NativeCameraControlsInternal::enableTorch() {
  if (auto torch = torchControl()) torch->setEnabled(true);
}
void NativeCameraControlsInternal::disableTorch() {
  if (auto torch = torchControl()) torch->setEnabled(false);
}
void NativeCameraControlsInternal::setTorchPower(float percent) {
  if (auto torch = torchControl()) torch->setPowerPercent(percent);
}
float NativeCameraControlsInternal::getTorchPower() {
  auto torch = torchControl();
  return torch ? torch->powerPercent() : 0.0f;
}

// The tasks end silently on any failure: their action carries it and nobody reads it.
AsyncAction NativeCameraControlsInternal::continuousFocusTask(
    std::shared_ptr<NativeCameraControlsInternal> self) {
  // self is taken by value, so the coroutine's own copy keeps the controls alive through the waits
  // below.
  std::shared_ptr<host::FocusControl> focus =
      self->focusControl();
  if (!focus) co_return;
  // Named operands: GCC 12 may destroy temporaries of a co_await expression twice.
  AsyncAction unlock = focus->unlockAsync();
  // The unlock has to finish before the new focus settings are applied.
  co_await unlock;
  focus->configure(host::FocusSettings{host::FocusMode::Continuous, 0});
  AsyncAction focusing = focus->focusAsync();
  co_await focusing;
}

AsyncAction NativeCameraControlsInternal::regionTask(
    std::shared_ptr<NativeCameraControlsInternal> self) {
  std::shared_ptr<host::FocusControl> focus =
      self->focusControl();
  std::shared_ptr<host::RegionsOfInterestControl> regions =
      self->regionsOfInterestControl();
  if (!regions) co_return;
  // These read the flags afresh on each call instead of once at the start, since setters may
  // change them during a wait.
  auto regionFocus = [&self] {
    std::lock_guard guard(self->mutex_);
    return self->regionFocus_;
  };
  auto regionExposure = [&self] {
    std::lock_guard guard(self->mutex_);
    return self->regionExposure_;
  };
  // One requested but unsupported part ends the whole task, so no region is sent for the other
  // part either.
  if (regionFocus() && !regions->autoFocusSupported()) co_return;
  if (regionExposure() && !regions->autoExposureSupported()) co_return;
  if (regionFocus()) {
    if (!focus) co_return;
    AsyncAction unlock = focus->unlockAsync();
    co_await unlock;
  }
  host::RegionOfInterest region;
  {
    // Flags and bounds are copied under one lock, so they belong together. If setRegionOfInterest
    // was called again during the unlock, this task already sends the newer region.
    std::lock_guard guard(self->mutex_);
    region.autoFocusEnabled = self->regionFocus_;
    region.autoExposureEnabled = self->regionExposure_;
    region.x = self->regionBounds_[0];
    region.y = self->regionBounds_[1];
    region.width = self->regionBounds_[2];
    region.height = self->regionBounds_[3];
  }
  region.boundsNormalized = true;
  region.type = 0;
  region.weight = 100;
  std::vector<host::RegionOfInterest> list(1, region);
  AsyncAction regionsSet = regions->setRegionsWithLockAsync(list, true);
  co_await regionsSet;
  // Asked again because a manual focus value or continuous mode may have withdrawn the region's
  // focus while the regions were being set.
  if (regionFocus() && focus) {
    focus->configure(host::FocusSettings{host::FocusMode::Single, 0});
    AsyncAction focusing = focus->focusAsync();
    co_await focusing;
    AsyncAction lock = focus->lockAsync();
    co_await lock;
    // Recorded only once the lock has completed; a later single or manual mode then sends no
    // second lock. The guard comes after the last wait because a std::mutex must be released by
    // the thread that took it, and a coroutine may resume on another.
    std::lock_guard guard(self->mutex_);
    self->focusLocked_ = true;
  }
}

}  // namespace zentavio::platform
