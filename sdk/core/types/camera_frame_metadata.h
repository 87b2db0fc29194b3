#pragma once

#include <cstdint>

#include "sdk/core/types/camera_intrinsics.h"
#include "sdk/core/types/size.h"

namespace zentavio::sdk {

// Which device camera produced a frame; frames without camera information hold Unknown (-1).
// Frames from the front camera are mirrored by the renderer.
enum class CameraPosition : int32_t {
  Unknown = -1,
  Unspecified = 0,
  Back = 1,
  Front = 2,
};

// What a camera frame says about its camera: field of view (degrees, horizontal when derived
// from intrinsics), intrinsics when the platform knows them, frame size, camera position,
// colour-space code (2 grey, 3 NV12, 5 RGB, 6 RGBA) and the platform's time scale. A plain value
// built on the capture thread and copied into the engine's frame records.
class CameraFrameMetadata {
 public:
  // Field of view 0, zero intrinsics, 0 x 0, unspecified position, colour space 7, time value 0,
  // field of view only.
  CameraFrameMetadata() = default;
  // Field of view only; the intrinsics stay zero.
  CameraFrameMetadata(float fieldOfView, Size<int> frameSize, CameraPosition cameraPosition,
                      int32_t colorSpace, int32_t timeValue);
  // From intrinsics; the field of view becomes 2 atan(cx / fx) in degrees.
  CameraFrameMetadata(CameraIntrinsics intrinsics, Size<int> frameSize,
                      CameraPosition cameraPosition, int32_t colorSpace, int32_t timeValue);

  float getFieldOfView() const { return fieldOfView_; }
  const CameraIntrinsics& getIntrinsics() const { return intrinsics_; }
  Size<int> getFrameSize() const { return frameSize_; }
  CameraPosition getCameraPosition() const { return cameraPosition_; }
  int32_t getColorSpace() const { return colorSpace_; }
  int32_t getTimeValue() const { return timeValue_; }
  bool isFieldOfViewOnly() const { return fieldOfViewOnly_; }
  // Frames of an offline source (a file, a folder) delivered lock-step: every frame once, in
  // order. The SDK finishes all its work on such a frame, recognition included, before the
  // delivery returns, so that a replay's results do not depend on the machine's speed. Live
  // cameras leave it false: recognition runs beside the frames and frames may be dropped.
  bool isLockStep() const { return lockStep_; }
  void setLockStep(bool lockStep) { lockStep_ = lockStep; }

 private:
  float fieldOfView_ = 0.0f;
  CameraIntrinsics intrinsics_;
  Size<int> frameSize_;
  CameraPosition cameraPosition_ = CameraPosition::Unspecified;
  int32_t colorSpace_ = 7;
  int32_t timeValue_ = 0;
  bool fieldOfViewOnly_ = true;
  bool lockStep_ = false;
};

}  // namespace zentavio::sdk
