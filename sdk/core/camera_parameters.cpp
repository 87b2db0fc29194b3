/*
 * Routes reads and handler registration for the camera's field of view, presented field of view,
 * frame size and position to the ObservableParameter that holds each one. CameraParametersInternal
 * holds the values and converts a plain handler with toParameterHandler before storing it under
 * the caller's key. CameraParameters is a thin handle that checks its pointer on each call and
 * then forwards, or falls back to a fixed default.
 */
#include "sdk/core/camera_parameters.h"

#include <utility>

namespace zentavio::sdk {

// The starting values of the presented field of view, frame size and position equal the fallbacks
// in the CameraParameters getters, so a handle without a target reads like a camera that has
// reported nothing. Change both together.
CameraParametersInternal::CameraParametersInternal()
    : fieldOfView_(true, 0.0f),
      presentedFieldOfView_(false, 0.0f),
      frameSize_(false, Size<int>(0, 0)),
      cameraPosition_(false, CameraPosition::Unspecified) {}

void CameraParametersInternal::addFieldOfViewChangedHandler(const void* key,
                                                            std::function<void(float)> handler) {
  fieldOfView_.addHandler(key, toParameterHandler<float>(std::move(handler)));
}

void CameraParametersInternal::removeFieldOfViewChangedHandler(const void* key) {
  // Pass the same pointer that was used to add the handler; the key is only passed on here, not
  // dereferenced.
  fieldOfView_.removeHandler(key);
}

void CameraParametersInternal::addPresentedFieldOfViewChangedHandler(
    const void* key, std::function<void(float)> handler) {
  presentedFieldOfView_.addHandler(key, toParameterHandler<float>(std::move(handler)));
}

void CameraParametersInternal::removePresentedFieldOfViewChangedHandler(const void* key) {
  presentedFieldOfView_.removeHandler(key);
}

void CameraParametersInternal::addFrameSizeChangedHandler(const void* key,
                                                          std::function<void(Size<int>)> handler) {
  frameSize_.addHandler(key, toParameterHandler<Size<int>>(std::move(handler)));
}

void CameraParametersInternal::removeFrameSizeChangedHandler(const void* key) {
  frameSize_.removeHandler(key);
}

void CameraParametersInternal::addCameraPositionChangedHandler(
    const void* key, std::function<void(CameraPosition)> handler) {
  cameraPosition_.addHandler(key, toParameterHandler<CameraPosition>(std::move(handler)));
}

void CameraParametersInternal::removeCameraPositionChangedHandler(const void* key) {
  cameraPosition_.removeHandler(key);
}

void CameraParameters::addFrameSizeChangedHandler(const void* key,
                                                  std::function<void(Size<int>)> handler) {
  // Without a target the handler is dropped, not queued: an observer must register again through a
  // handle that has one.
  if (parameters_ != nullptr) parameters_->addFrameSizeChangedHandler(key, std::move(handler));
}

void CameraParameters::removeFrameSizeChangedHandler(const void* key) {
  if (parameters_ != nullptr) parameters_->removeFrameSizeChangedHandler(key);
}

void CameraParameters::addCameraPositionChangedHandler(
    const void* key, std::function<void(CameraPosition)> handler) {
  if (parameters_ != nullptr) parameters_->addCameraPositionChangedHandler(key, std::move(handler));
}

void CameraParameters::removeCameraPositionChangedHandler(const void* key) {
  if (parameters_ != nullptr) parameters_->removeCameraPositionChangedHandler(key);
}

void CameraParameters::addPresentedFieldOfViewChangedHandler(const void* key,
                                                             std::function<void(float)> handler) {
  if (parameters_ != nullptr) {
    // The handle has no matching removal; unregistering goes through getInternal().
    parameters_->addPresentedFieldOfViewChangedHandler(key, std::move(handler));
  }
}

Size<int> CameraParameters::getFrameSize() const {
  return parameters_ != nullptr ? parameters_->getFrameSize() : Size<int>(0, 0);
}

CameraPosition CameraParameters::getCameraPosition() const {
  return parameters_ != nullptr ? parameters_->getCameraPosition() : CameraPosition::Unspecified;
}

float CameraParameters::getPresentedFieldOfView() const {
  return parameters_ != nullptr ? parameters_->getPresentedFieldOfView() : 0.0f;
}

}  // namespace zentavio::sdk
