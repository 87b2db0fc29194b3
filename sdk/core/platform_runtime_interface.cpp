/*
 * Runs the bound handlers in lifecycle order and puts per-frame calls through the rendering
 * handler or the runtime parameters before next_. The lifecycle calls invoke their handlers
 * unchecked, whereas update and render test theirs first. The camera frame size takes a separate
 * path: a handler on the camera module's parameters writes it into the same runtime parameters
 * that hold the surface size and angle.
 */
#include "sdk/core/platform_runtime_interface.h"

#include "sdk/core/platform_camera_module.h"
#include "sdk/core/platform_component.h"

namespace zentavio::universal_sdk {

PlatformRuntimeInterface::PlatformRuntimeInterface(sdk::ZentavioPlatformComponent* component,
                                                   sdk::RuntimeModuleInterface* next)
    : component_(component), next_(next) {}

PlatformRuntimeInterface::~PlatformRuntimeInterface() = default;

sdk::CallStatus PlatformRuntimeInterface::start() {
  sdk::CallStatus status = platformSetup_();
  if (!status.succeeded()) return status;
  return renderingSetup_();
}

void PlatformRuntimeInterface::sdkStarted() { renderingStart_(); }

void PlatformRuntimeInterface::stop() { renderingStop_(); }

void PlatformRuntimeInterface::teardown() {
  // The reverse of start, so rendering goes down while the platform is still set up. If this
  // handler is unbound, the throw leaves the platform teardown unrun.
  renderingTeardown_();
  platformTeardown_();
}

void PlatformRuntimeInterface::update() {
  if (renderingUpdate_) renderingUpdate_();
  if (next_ != nullptr) next_->update();
}

void PlatformRuntimeInterface::render() {
  if (renderingRender_) renderingRender_();
  if (next_ != nullptr) next_->render();
}

void PlatformRuntimeInterface::surfaceSizeChanged(sdk::Size<int> size) {
  runtimeParameters_.setSurfaceSize(size);
  if (next_ != nullptr) next_->surfaceSizeChanged(size);
}

void PlatformRuntimeInterface::cameraToSurfaceAngleChanged(float degrees) {
  runtimeParameters_.setCameraToSurfaceAngle(degrees);
  if (next_ != nullptr) next_->cameraToSurfaceAngleChanged(degrees);
}

sdk::CameraParameters* PlatformRuntimeInterface::cameraParametersOfComponent() const {
  if (component_ == nullptr) return nullptr;
  sdk::PlatformCameraModule* cameraModule = component_->getCameraModule();
  return cameraModule != nullptr ? cameraModule->getCameraParameters() : nullptr;
}

void PlatformRuntimeInterface::attachCameraFrameSize() {
  sdk::CameraParameters* cameraParameters = cameraParametersOfComponent();
  if (cameraParameters == nullptr) return;
  // The handler captures this object, which is also the key that detaching removes it by, so it
  // must be detached before the object is destroyed.
  cameraParameters->addFrameSizeChangedHandler(
      this, [this](sdk::Size<int> size) { runtimeParameters_.setCameraFrameSize(size); });
}

void PlatformRuntimeInterface::detachCameraFrameSize() {
  sdk::CameraParameters* cameraParameters = cameraParametersOfComponent();
  if (cameraParameters != nullptr) cameraParameters->removeFrameSizeChangedHandler(this);
}

}  // namespace zentavio::universal_sdk
