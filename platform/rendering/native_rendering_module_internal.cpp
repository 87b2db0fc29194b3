/*
 * Passes the core's lifecycle calls on to the application's rendering system, which may be absent.
 * Connecting collects the camera parameters, the runtime module and the tracking interface from
 * the component and hands them over with the address of this module's frame ring. The system is
 * shared and may outlive the module, so disconnecting and destruction both detach it.
 */
#include "platform/rendering/native_rendering_module_internal.h"

#include "sdk/core/platform_camera_module.h"
#include "sdk/core/platform_component.h"
#include "sdk/core/platform_tracking_module.h"

namespace zentavio::platform {

NativeRenderingModuleInternal::NativeRenderingModuleInternal(
    sdk::ZentavioPlatformComponent* component,
    std::shared_ptr<RenderingSystemInternal> renderingSystem)
    : PlatformRenderingModule(component), renderingSystem_(std::move(renderingSystem)) {}

NativeRenderingModuleInternal::~NativeRenderingModuleInternal() {
  // The module may be destroyed without a disconnect before it; after one, the system is detached
  // a second time.
  if (renderingSystem_) renderingSystem_->detach();
}

void NativeRenderingModuleInternal::doConnect() {
  PlatformRenderingModule::doConnect();
  if (!renderingSystem_) return;
  sdk::ZentavioPlatformComponent* component = getComponent();
  // A module built without a component stops here, and its owner has to call the system's setup
  // itself.
  if (component == nullptr) return;
  // Stays at its defaults when the camera module or its parameters are absent; the setup still
  // goes ahead.
  sdk::CameraParameters cameraParameters;
  if (sdk::PlatformCameraModule* camera = component->getCameraModule()) {
    if (sdk::CameraParameters* parameters = camera->getCameraParameters()) {
      cameraParameters = *parameters;
    }
  }
  universal_sdk::PlatformTrackingInterface* tracking = nullptr;
  if (sdk::PlatformTrackingModule* module = component->getTrackingModule()) {
    tracking = module->getTrackingParameters();
  }
  renderingSystem_->setup(cameraParameters, component->getRuntimeModule(), tracking, &frameRing_);
}

void NativeRenderingModuleInternal::doDisconnect() {
  // Undoes the connect in reverse: the system first, then the base class.
  if (renderingSystem_) renderingSystem_->detach();
  PlatformRenderingModule::doDisconnect();
}

sdk::CallStatus NativeRenderingModuleInternal::setup() {
  return renderingSystem_ ? renderingSystem_->start() : sdk::CallStatus::makeSuccess();
}

void NativeRenderingModuleInternal::beginRender() {
  if (renderingSystem_) renderingSystem_->renderPass();
}

void NativeRenderingModuleInternal::teardown() {
  if (renderingSystem_) renderingSystem_->stop();
}

void NativeRenderingModuleInternal::enableCameraFrameRendering() {
  if (renderingSystem_) renderingSystem_->enableCameraFrameRendering();
}

void NativeRenderingModuleInternal::disableCameraFrameRendering() {
  if (renderingSystem_) renderingSystem_->disableCameraFrameRendering();
}

}  // namespace zentavio::platform
