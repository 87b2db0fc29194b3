#pragma once

#include <functional>

#include "sdk/core/camera_parameters.h"
#include "sdk/core/runtime_module_interface.h"
#include "sdk/core/runtime_parameters.h"
#include "sdk/core/types/call_status.h"
#include "sdk/core/types/size.h"

namespace zentavio::sdk {
class ZentavioPlatformComponent;
}

namespace zentavio::universal_sdk {

// The core's runtime interface: it keeps the handlers the platform binds to it (the component's
// setup and teardown, the rendering module's lifecycle) and the rendering-surface state, and
// passes the platform's per-frame calls on to the object behind it (the SDK object).
//
// Threads: handlers are bound while the platform connects, before per-frame calls start, and
// are plain. The per-frame calls run on the render thread; the camera frame size arrives on the
// capture thread (RuntimeParametersInternal guards the scale).
class PlatformRuntimeInterface : public sdk::RuntimeModuleInterface {
 public:
  using SetupHandler = std::function<sdk::CallStatus()>;
  using Handler = std::function<void()>;

  // Neither is owned; `next` may be null (then per-frame calls end here).
  PlatformRuntimeInterface(sdk::ZentavioPlatformComponent* component,
                           sdk::RuntimeModuleInterface* next);
  ~PlatformRuntimeInterface() override;
  PlatformRuntimeInterface(const PlatformRuntimeInterface&) = delete;
  PlatformRuntimeInterface& operator=(const PlatformRuntimeInterface&) = delete;

  // Each replaces its handler; an empty function unbinds.
  void setPlatformSetupHandler(SetupHandler handler) { platformSetup_ = std::move(handler); }
  void setPlatformTeardownHandler(Handler handler) { platformTeardown_ = std::move(handler); }
  void setRenderingSetupHandler(SetupHandler handler) { renderingSetup_ = std::move(handler); }
  void setRenderingStartHandler(Handler handler) { renderingStart_ = std::move(handler); }
  void setRenderingStopHandler(Handler handler) { renderingStop_ = std::move(handler); }
  void setRenderingTeardownHandler(Handler handler) { renderingTeardown_ = std::move(handler); }
  void setRenderingUpdateHandler(Handler handler) { renderingUpdate_ = std::move(handler); }
  void setRenderingRenderHandler(Handler handler) { renderingRender_ = std::move(handler); }

  // The platform setup, then, when it succeeded, the rendering setup; the first failing status
  // is returned unchanged. start, sdkStarted, stop and teardown throw std::bad_function_call on
  // an unbound handler: the platform binds them when it connects, before the SDK starts.
  sdk::CallStatus start();
  void sdkStarted();
  void stop();
  // The rendering teardown, then the platform teardown.
  void teardown();

  // Each runs the rendering handler when one is bound (update, render) or stores the value in
  // the runtime parameters (size, angle), then passes the call on.
  void update() override;
  void render() override;
  void surfaceSizeChanged(sdk::Size<int> size) override;
  void cameraToSurfaceAngleChanged(float degrees) override;

  // Mirror and stop mirroring the camera module's frame size into the runtime parameters.
  void attachCameraFrameSize();
  void detachCameraFrameSize();

  sdk::RuntimeParametersInternal& getRuntimeParameters() { return runtimeParameters_; }

 private:
  sdk::CameraParameters* cameraParametersOfComponent() const;

  sdk::ZentavioPlatformComponent* component_;  // not owned
  sdk::RuntimeModuleInterface* next_;          // not owned
  sdk::RuntimeParametersInternal runtimeParameters_;
  SetupHandler platformSetup_;
  Handler platformTeardown_;
  SetupHandler renderingSetup_;
  Handler renderingStart_;
  Handler renderingStop_;
  Handler renderingTeardown_;
  Handler renderingUpdate_;
  Handler renderingRender_;
};

}  // namespace zentavio::universal_sdk
