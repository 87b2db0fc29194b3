#pragma once

#include <functional>
#include <shared_mutex>
#include <vector>

#include "sdk/core/platform_interface_lifecycle.h"
#include "sdk/core/types/camera_frame.h"

namespace zentavio::universal_sdk {

// The base of the core's camera interface: the lifecycle (setup, start, stop and teardown left
// to the implementation), four camera notifications that do nothing here, and the two consumer
// callbacks through which frames leave the interface (the camera service sets them).
//
// Threads: the callbacks are guarded by a reader-writer lock; a delivery holds it shared while
// it calls them, a setter holds it exclusively, so once a setter has returned the callable it
// replaced is no longer running. Calling a setter from inside a delivery, on the delivering
// thread, is a misuse (it would wait for itself).
class PlatformCameraInterface : public PlatformInterfaceLifecycle {
 public:
  using FrameCallback = std::function<void(sdk::CameraFrame)>;
  using FramesCallback = std::function<void(std::vector<sdk::CameraFrame>&)>;

  ~PlatformCameraInterface() override;

  void update() override {}
  void beginRender() override {}
  void endRender() override {}
  virtual void cameraServiceAttached() {}
  virtual void cameraServiceDetached() {}
  virtual void cameraFrameProcessed(sdk::ManagedCameraFrame& /*frame*/) {}
  virtual void cameraFramesProcessed(std::vector<sdk::ManagedCameraFrame>& /*frames*/) {}

  void setFrameCallback(FrameCallback callback);
  void setFramesCallback(FramesCallback callback);

 protected:
  // Hands the frame (moved) to the frame callback when one is set; the frame is consumed
  // either way.
  void callFrameCallback(sdk::CameraFrame&& frame);

 private:
  mutable std::shared_mutex callbacksMutex_;  // guards the two callbacks, see the class comment
  FrameCallback frameCallback_;
  FramesCallback framesCallback_;
};

}  // namespace zentavio::universal_sdk
