/*
 * Carries the camera's frame size over to the surface. The handler registered on connect sets the
 * runtime's surface size at once and parks the size in pendingSurface_, from where
 * reportPendingSurface passes it on; disconnect removes the handler.
 */
#include "platform/native_runtime_module.h"

#include "sdk/core/platform_camera_module.h"
#include "sdk/core/platform_component.h"
#include "sdk/core/platform_runtime_interface.h"

namespace zentavio::platform {
namespace {

sdk::CameraParameters* cameraParametersOf(sdk::ZentavioPlatformComponent* component) {
  if (component == nullptr) return nullptr;
  sdk::PlatformCameraModule* camera = component->getCameraModule();
  return camera != nullptr ? camera->getCameraParameters() : nullptr;
}

}  // namespace

void NativeRuntimeModule::doConnect() {
  PlatformRuntimeModule::doConnect();
  if (sdk::CameraParameters* parameters = cameraParametersOf(getComponent())) {
    // Registered under this as its key, which is what doDisconnect removes it by.
    parameters->addFrameSizeChangedHandler(this, [this](sdk::Size<int> size) {
      if (!surfaceFollowsFrame_.load()) return;
      if (universal_sdk::PlatformRuntimeInterface* runtime = runtimeInterface()) {
        runtime->getRuntimeParameters().setSurfaceSize(size);
      }
      std::lock_guard lock(pendingMutex_);
      pendingSurface_ = size;
    });
  }
}

void NativeRuntimeModule::reportPendingSurface() {
  std::optional<sdk::Size<int>> size;
  {
    std::lock_guard lock(pendingMutex_);
    // The swap empties the slot, so a size is reported once. Of two sizes arriving between calls,
    // only the later is reported.
    size.swap(pendingSurface_);
  }
  if (size) surfaceSizeChanged(*size);
}

void NativeRuntimeModule::doDisconnect() {
  if (sdk::CameraParameters* parameters = cameraParametersOf(getComponent())) {
    parameters->removeFrameSizeChangedHandler(this);
  }
  PlatformRuntimeModule::doDisconnect();
}

}  // namespace zentavio::platform
