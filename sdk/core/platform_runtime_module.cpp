/*
 * Forwards the render loop's calls to the attached runtime interface and drops them when there is
 * none. Connecting and disconnecting switch the interface's mirroring of the camera frame size on
 * and off.
 */
#include "sdk/core/platform_runtime_module.h"

#include "sdk/core/platform_runtime_interface.h"

namespace zentavio::sdk {

void PlatformRuntimeModule::update() {
  if (runtimeInterface_ != nullptr) runtimeInterface_->update();
}

void PlatformRuntimeModule::render() {
  if (runtimeInterface_ != nullptr) runtimeInterface_->render();
}

void PlatformRuntimeModule::surfaceSizeChanged(Size<int> size) {
  if (runtimeInterface_ != nullptr) runtimeInterface_->surfaceSizeChanged(size);
}

void PlatformRuntimeModule::cameraToSurfaceAngleChanged(float degrees) {
  if (runtimeInterface_ != nullptr) runtimeInterface_->cameraToSurfaceAngleChanged(degrees);
}

void PlatformRuntimeModule::doConnect() {
  if (runtimeInterface_ != nullptr) runtimeInterface_->attachCameraFrameSize();
}

void PlatformRuntimeModule::doDisconnect() {
  // The interface must still be attached at this point; with a null pointer the camera handler
  // would stay registered.
  if (runtimeInterface_ != nullptr) runtimeInterface_->detachCameraFrameSize();
}

}  // namespace zentavio::sdk
