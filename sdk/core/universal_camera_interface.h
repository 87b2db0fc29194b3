#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "sdk/core/camera_parameters.h"
#include "sdk/core/platform_camera_interface.h"
#include "sdk/core/runtime_parameters.h"
#include "sdk/core/types/camera_frame.h"
#include "sdk/core/types/camera_frame_metadata.h"
#include "sdk/core/types/scale_2d.h"

namespace zentavio::sdk {
class ZentavioPlatformComponent;
}

namespace zentavio::universal_sdk {

// The core's one camera interface, between the platform camera module (which binds its
// operations as the module handlers below and hands in every captured frame), the camera
// service (which drives the lifecycle, takes frames through the frame callback and gives the
// processed managed frames back) and the platform component (whose frame handlers receive the
// processed frames for rendering). It owns the published camera parameters and derives the
// field of view presented on the rendering surface from the camera's field of view, the
// frame's aspect, the camera-to-surface angle and the aspect-fill scale.
//
// Threads: frames arrive on the capture thread; the runtime-parameter handlers run on the
// surface thread. `parametersMutex_` (recursive) guards the change detection, the stored scale,
// angle and presented field of view and the recomputation and publication of the presented
// field of view, so the two threads never publish an older presented value after a newer one.
// The frame size, field of view and position are published without it: the frame size's
// handlers reach the runtime parameters, whose scale handler enters this mutex from the surface
// thread. The platform frame handlers are guarded like the consumer callbacks (a reader-writer
// lock, see PlatformCameraInterface); the six module handlers are plain, bound and unbound
// before frames flow and after they stop.
class UniversalCameraInterface : public PlatformCameraInterface {
 public:
  using FrameHandler = std::function<void(const sdk::ManagedCameraFrame&)>;
  using FramesHandler = std::function<void(std::vector<sdk::ManagedCameraFrame>&)>;
  using ModuleHandler = std::function<void()>;
  using CompletionHandler = std::function<void(std::function<void(bool)>)>;

  // The component is not owned; its runtime module holds the runtime parameters the interface
  // observes once attached.
  explicit UniversalCameraInterface(sdk::ZentavioPlatformComponent* component);
  ~UniversalCameraInterface() override;
  UniversalCameraInterface(const UniversalCameraInterface&) = delete;
  UniversalCameraInterface& operator=(const UniversalCameraInterface&) = delete;

  // Lifecycle: each runs its module handler when one is bound. Start and stop pass the
  // completion on; without a handler the completion is dropped uncalled.
  void setup() override;
  void start(std::function<void(bool)> completion) override;
  void stop(std::function<void(bool)> completion) override;
  void teardown() override;
  void cameraServiceAttached() override;
  void cameraServiceDetached() override;

  // The frame handler with the frame, then the frames handler with a one-element list of a new
  // managed frame of the same record.
  void cameraFrameProcessed(sdk::ManagedCameraFrame& frame) override;
  // The frames handler with the list, then the frame handler with its first frame if any.
  void cameraFramesProcessed(std::vector<sdk::ManagedCameraFrame>& frames) override;

  // The platform component's handlers of processed frames (see the class comment).
  void setCameraFrameHandler(FrameHandler handler);
  void setCameraFramesHandler(FramesHandler handler);

  // The platform camera module's handlers; an empty function unbinds.
  void setSetupHandler(ModuleHandler handler) { setupHandler_ = std::move(handler); }
  void setStartHandler(CompletionHandler handler) { startHandler_ = std::move(handler); }
  void setStopHandler(CompletionHandler handler) { stopHandler_ = std::move(handler); }
  void setTeardownHandler(ModuleHandler handler) { teardownHandler_ = std::move(handler); }
  void setCameraServiceAttachedHandler(ModuleHandler handler) {
    cameraServiceAttachedHandler_ = std::move(handler);
  }
  void setCameraServiceDetachedHandler(ModuleHandler handler) {
    cameraServiceDetachedHandler_ = std::move(handler);
  }

  // Switches the "camera" service on or off through the handler the SDK object sets; nothing
  // without one. Setting the handler from inside it is a misuse.
  void setCameraServiceEnabledHandler(std::function<void(bool)> handler);
  void setCameraServiceEnabled(bool enabled);

  sdk::CameraParametersInternal* getCameraParametersInternal() { return &cameraParameters_; }

  // Observe and stop observing the aspect-fill scale and the camera-to-surface angle of the
  // component's runtime module (the camera module's connection does both).
  void attachRuntimeParameters();
  void detachRuntimeParameters();

  // Called by the platform camera module for every frame, in this order, on the capture thread.
  void updateCameraParameters(const sdk::CameraFrameMetadata& metadata);
  void deliverCameraFrame(sdk::CameraFrame frame) { callFrameCallback(std::move(frame)); }

 private:
  // The camera's field of view as seen upright on the surface: the vertical field of view
  // when the angle is exactly 0 or 180, the camera's otherwise. Under parametersMutex_.
  float surfaceOrientedFieldOfView(float fieldOfView, sdk::Size<int> frameSize) const;
  // Stores and publishes the presented field of view of a surface-oriented one.
  void publishPresentedFieldOfView(float surfaceOrientedFieldOfView);

  sdk::ZentavioPlatformComponent* component_;  // not owned
  sdk::CameraParametersInternal cameraParameters_;

  mutable std::recursive_mutex parametersMutex_;  // see the class comment
  sdk::CameraFrameMetadata previousMetadata_;     // guarded by parametersMutex_
  sdk::Scale2D<float> cameraFrameScale_;          // guarded by parametersMutex_
  float cameraToSurfaceAngle_ = 0.0f;             // degrees; guarded by parametersMutex_
  float presentedFieldOfView_ = -1.0f;            // degrees; guarded by parametersMutex_
  sdk::RuntimeParameters* observedRuntimeParameters_ = nullptr;  // guarded by parametersMutex_

  mutable std::shared_mutex frameHandlersMutex_;  // guards the two frame handlers
  FrameHandler frameHandler_;
  FramesHandler framesHandler_;

  ModuleHandler setupHandler_;
  ModuleHandler teardownHandler_;
  ModuleHandler cameraServiceAttachedHandler_;
  ModuleHandler cameraServiceDetachedHandler_;
  CompletionHandler startHandler_;
  CompletionHandler stopHandler_;

  mutable std::shared_mutex enabledHandlerMutex_;  // guards cameraServiceEnabledHandler_
  std::function<void(bool)> cameraServiceEnabledHandler_;
};

}  // namespace zentavio::universal_sdk
