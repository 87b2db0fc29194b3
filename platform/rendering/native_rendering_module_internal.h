#pragma once

#include <memory>

#include "platform/rendering/managed_camera_frame_ring_buffer.h"
#include "platform/rendering/rendering_system_internal.h"
#include "sdk/core/platform_rendering_module.h"

namespace zentavio::platform {

// The platform's rendering module: keeps the ring of the newest camera frames and the rendering
// system the application made (possibly none). Connected, the core's runtime start reaches the
// system's start, its teardown the system's stop, and the render step of every tick the system's
// render pass; the rest stays empty. Without a system every forwarding operation does nothing
// and the start succeeds.
class NativeRenderingModuleInternal final : public sdk::PlatformRenderingModule {
 public:
  NativeRenderingModuleInternal(sdk::ZentavioPlatformComponent* component,
                                std::shared_ptr<RenderingSystemInternal> renderingSystem);
  // Stops the system and detaches it from this module: the application may keep it.
  ~NativeRenderingModuleInternal() override;

  sdk::CallStatus setup() override;
  void beginRender() override;
  void teardown() override;

  void enableCameraFrameRendering();
  void disableCameraFrameRendering();

  ManagedCameraFrameRingBuffer& getFrameRing() { return frameRing_; }
  const std::shared_ptr<RenderingSystemInternal>& getRenderingSystem() const {
    return renderingSystem_;
  }

 protected:
  // Binds the handlers, then sets the system up with the component's camera parameters,
  // runtime module and tracking interface and this module's frame ring.
  void doConnect() override;
  // Detaches the system: the parameters it observes belong to the SDK object, which goes.
  void doDisconnect() override;

 private:
  std::shared_ptr<RenderingSystemInternal> renderingSystem_;
  ManagedCameraFrameRingBuffer frameRing_{5};
};

}  // namespace zentavio::platform
