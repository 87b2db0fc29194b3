#pragma once

#include <cstdint>

#include "sdk/core/types/point.h"

namespace zentavio::platform {

// Control over the running camera: zoom, focus (mode, manual value, lock), exposure (duration
// in signed counts of 100 ns, automatic exposure), a region of interest set from a point of the
// rendering surface, and the torch. Focus modes: 0 automatic, 1 single, 2 continuous, 3 manual.
// A control the camera lacks answers false or 0 and ignores changes; a failing synchronous
// platform call throws host::AsyncFailure to the caller.
class NativeCameraControls {
 public:
  virtual ~NativeCameraControls() = default;

  virtual bool isZoomSupported() = 0;
  virtual float getMaxZoom() = 0;
  virtual float getMinZoom() = 0;
  virtual float getZoomStep() = 0;
  virtual void setZoom(float factor) = 0;
  virtual float getZoom() = 0;

  virtual bool isFocusSupported() = 0;
  virtual bool isFocusModeSupported(int32_t mode) = 0;
  virtual void setFocusMode(int32_t mode) = 0;
  virtual int32_t getFocusMode() = 0;
  virtual bool supportsFocusMode(int32_t mode) = 0;
  virtual void setFocusValue(uint32_t value) = 0;
  virtual uint32_t getFocusValue() = 0;
  virtual uint32_t getMinFocusValue() = 0;
  virtual uint32_t getMaxFocusValue() = 0;

  virtual bool isExposureSupported() = 0;
  virtual int64_t getMinExposureDuration() = 0;
  virtual int64_t getMaxExposureDuration() = 0;
  virtual int64_t getExposureDurationStep() = 0;
  virtual void setExposureDuration(int64_t duration) = 0;
  virtual int64_t getExposureDuration() = 0;
  virtual void enableAutoExposure() = 0;

  virtual bool isRegionOfInterestFocusSupported() = 0;
  virtual bool isRegionOfInterestExposureSupported() = 0;
  virtual void setRegionOfInterest(sdk::Point<int> surfacePoint, bool focus, bool exposure) = 0;

  virtual bool isTorchSupported() = 0;
  virtual bool isTorchPowerSupported() = 0;
  virtual bool isTorchEnabled() = 0;
  virtual void enableTorch() = 0;
  virtual void disableTorch() = 0;
  virtual void setTorchPower(float percent) = 0;
  virtual float getTorchPower() = 0;
};

}  // namespace zentavio::platform
