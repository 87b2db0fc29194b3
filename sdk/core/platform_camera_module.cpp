/*
 * Ties a camera interface to the module's virtual operations and passes captured frames into it.
 * Connecting stores lambdas that hold the bare module pointer, so the module has to stay alive
 * until disconnecting swaps them for empty handlers. An interface has to be attached before
 * connecting, because without one nothing is bound and no later step makes up for it.
 */
#include "sdk/core/platform_camera_module.h"

#include <utility>

#include "sdk/core/universal_camera_interface.h"

namespace zentavio::sdk {

void PlatformCameraModule::processCameraFrame(CameraFrame& frame) {
  if (cameraInterface_ == nullptr) return;
  // The parameters go first, so a consumer that reads them during delivery finds this frame's
  // metadata already applied.
  cameraInterface_->updateCameraParameters(frame.getMetadata());
  // The one copy a frame needs (the platform keeps its own); from here it is moved.
  cameraInterface_->deliverCameraFrame(CameraFrame(frame));
}

void PlatformCameraModule::addPresentedFieldOfViewChangedHandler(
    std::function<void(float)> handler) {
  cameraParameters_.addPresentedFieldOfViewChangedHandler(this, std::move(handler));
}

void PlatformCameraModule::doConnect() {
  if (cameraInterface_ == nullptr) return;
  cameraInterface_->attachRuntimeParameters();
  // The virtual call is made when the handler runs, so a derived module's overrides count.
  cameraInterface_->setSetupHandler([this] { doSetup(); });
  cameraInterface_->setStartHandler(
      [this](std::function<void(bool)> completion) { doStart(std::move(completion)); });
  cameraInterface_->setStopHandler(
      [this](std::function<void(bool)> completion) { doStop(std::move(completion)); });
  cameraInterface_->setTeardownHandler([this] { doTeardown(); });
  cameraInterface_->setCameraServiceAttachedHandler([this] { doCameraServiceAttached(); });
  cameraInterface_->setCameraServiceDetachedHandler([this] { doCameraServiceDetached(); });
}

void PlatformCameraModule::doDisconnect() {
  if (cameraInterface_ == nullptr) return;
  cameraInterface_->detachRuntimeParameters();
  // These six calls mirror the six bindings in doConnect; a handler added there needs clearing
  // here too.
  cameraInterface_->setSetupHandler({});
  cameraInterface_->setStartHandler({});
  cameraInterface_->setStopHandler({});
  cameraInterface_->setTeardownHandler({});
  cameraInterface_->setCameraServiceAttachedHandler({});
  cameraInterface_->setCameraServiceDetachedHandler({});
}

}  // namespace zentavio::sdk
