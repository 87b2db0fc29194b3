/*
 * Swaps the two consumer callbacks under an exclusive lock and hands out single frames under a
 * shared one, so deliveries may overlap each other but not a swap.
 */
#include "sdk/core/platform_camera_interface.h"

#include <mutex>
#include <utility>

namespace zentavio::universal_sdk {

PlatformCameraInterface::~PlatformCameraInterface() = default;

void PlatformCameraInterface::setFrameCallback(FrameCallback callback) {
  FrameCallback replaced;
  {
    std::unique_lock lock(callbacksMutex_);
    replaced = std::exchange(frameCallback_, std::move(callback));
  }
  // The replaced callable is destroyed outside the lock: its captures may call back in.
}

void PlatformCameraInterface::setFramesCallback(FramesCallback callback) {
  // Declared outside the locked block so that the old callable outlives the lock.
  FramesCallback replaced;
  {
    std::unique_lock lock(callbacksMutex_);
    replaced = std::exchange(framesCallback_, std::move(callback));
  }
}

void PlatformCameraInterface::callFrameCallback(sdk::CameraFrame&& frame) {
  std::shared_lock lock(callbacksMutex_);
  if (frameCallback_) frameCallback_(std::move(frame));
}

}  // namespace zentavio::universal_sdk
