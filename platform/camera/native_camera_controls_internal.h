#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "platform/camera/native_camera_controls.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/device_controls.h"
#include "platform/system/async_operation.h"
#include "sdk/core/camera_parameters.h"
#include "sdk/core/runtime_parameters.h"

namespace zentavio::platform {

// The camera controls of one capture session, working directly on its device controller. It
// keeps only what the device does not report back: the last focus mode, whether a focus lock
// is in place, and the last region of interest (bounds normalised to the frame, and whether it
// asks for automatic focus and exposure). The continuous-focus and region tasks outlive the
// call that starts them and hold the controls by shared reference; the capture record owns
// the controls through a shared pointer. The parameter handles are read at the time of use.
class NativeCameraControlsInternal
    : public NativeCameraControls,
      public std::enable_shared_from_this<NativeCameraControlsInternal> {
 public:
  NativeCameraControlsInternal(std::shared_ptr<host::CaptureSession> mediaCapture,
                               const sdk::RuntimeParameters* runtimeParameters,
                               const sdk::CameraParameters* cameraParameters);

  bool isZoomSupported() override;
  float getMaxZoom() override;
  float getMinZoom() override;
  float getZoomStep() override;
  // Applies the factor directly when the device offers that transition, else with its first.
  void setZoom(float factor) override;
  float getZoom() override;

  bool isFocusSupported() override;
  // Modes outside 0 to 3 are asked as mode 0.
  bool isFocusModeSupported(int32_t mode) override;
  // Single and manual lock the focus once; continuous clears the lock and the region's focus
  // and starts continuous focusing. Nothing without a focus control.
  void setFocusMode(int32_t mode) override;
  int32_t getFocusMode() override;
  bool supportsFocusMode(int32_t mode) override { return isFocusModeSupported(mode); }
  void setFocusValue(uint32_t value) override;
  uint32_t getFocusValue() override;
  uint32_t getMinFocusValue() override;
  uint32_t getMaxFocusValue() override;

  bool isExposureSupported() override;
  int64_t getMinExposureDuration() override;
  int64_t getMaxExposureDuration() override;
  int64_t getExposureDurationStep() override;
  void setExposureDuration(int64_t duration) override;
  int64_t getExposureDuration() override;
  void enableAutoExposure() override;

  bool isRegionOfInterestFocusSupported() override;
  bool isRegionOfInterestExposureSupported() override;
  // A square of an eighth of the frame's shorter side around the frame pixel under the
  // surface point, kept inside the frame; the device is set up for it by a task that returns
  // at once.
  void setRegionOfInterest(sdk::Point<int> surfacePoint, bool focus, bool exposure) override;

  bool isTorchSupported() override;
  bool isTorchPowerSupported() override;
  bool isTorchEnabled() override;
  void enableTorch() override;
  void disableTorch() override;
  void setTorchPower(float percent) override;
  float getTorchPower() override;

  // The last region: x, y, width, height normalised to the frame.
  std::array<float, 4> getRegionBounds() const;
  bool isFocusLocked() const;

 private:
  // The device's controls; null when it lacks one.
  std::shared_ptr<host::ZoomControl> zoomControl() const {
    return controller_ ? controller_->zoomControl() : nullptr;
  }
  std::shared_ptr<host::FocusControl> focusControl() const {
    return controller_ ? controller_->focusControl() : nullptr;
  }
  std::shared_ptr<host::ExposureControl> exposureControl() const {
    return controller_ ? controller_->exposureControl() : nullptr;
  }
  std::shared_ptr<host::RegionsOfInterestControl> regionsOfInterestControl() const {
    return controller_ ? controller_->regionsOfInterestControl() : nullptr;
  }
  std::shared_ptr<host::TorchControl> torchControl() const {
    return controller_ ? controller_->torchControl() : nullptr;
  }

  static host::AsyncAction continuousFocusTask(std::shared_ptr<NativeCameraControlsInternal> self);
  static host::AsyncAction regionTask(std::shared_ptr<NativeCameraControlsInternal> self);

  const std::shared_ptr<host::CaptureSession> mediaCapture_;
  const std::shared_ptr<host::VideoDeviceController> controller_;  // null without a device
  const sdk::RuntimeParameters* runtimeParameters_;                 // not owned
  const sdk::CameraParameters* cameraParameters_;                   // not owned

  mutable std::mutex mutex_;
  std::array<float, 4> regionBounds_{};  // guarded by mutex_
  bool regionFocus_ = false;             // guarded by mutex_
  bool regionExposure_ = false;          // guarded by mutex_
  int32_t focusMode_ = 0;                // guarded by mutex_
  bool focusLocked_ = false;             // guarded by mutex_
};

}  // namespace zentavio::platform
