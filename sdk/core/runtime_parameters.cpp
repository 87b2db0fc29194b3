/*
 * Holds the surface size, the camera frame size and the camera-to-surface angle, and derives the
 * camera frame scale from them. Each setter stores its value first and then recomputes the scale,
 * which reads the stored values back. Handlers are added and removed by key on the parameter they
 * watch. RuntimeParameters forwards to such an object through a pointer that may be null, in which
 * case it falls back to defaults.
 */
#include "sdk/core/runtime_parameters.h"

#include <utility>

#include "sdk/core/surface_conversion.h"

namespace zentavio::sdk {
namespace {

bool isPositive(Size<int> size) { return size.width > 0 && size.height > 0; }

}  // namespace

RuntimeParametersInternal::RuntimeParametersInternal()
    : surfaceSize_(true, Size<int>(0, 0)),
      cameraFrameSize_(0, 0),
      cameraFrameScale_(true, Scale2D<float>(0.0f, 0.0f)),
      cameraToSurfaceAngle_(true, 0.0f) {}

Size<int> RuntimeParametersInternal::getCameraFrameSize() const {
  // The copy is made under the lock, so width and height come from the same setCameraFrameSize
  // call.
  std::lock_guard lock(scaleMutex_);
  return cameraFrameSize_;
}

void RuntimeParametersInternal::addSurfaceSizeChangedHandler(
    const void* key, std::function<void(Size<int>)> handler) {
  surfaceSize_.addHandler(key, toParameterHandler<Size<int>>(std::move(handler)));
}

void RuntimeParametersInternal::removeSurfaceSizeChangedHandler(const void* key) {
  surfaceSize_.removeHandler(key);
}

void RuntimeParametersInternal::addCameraFrameScaleChangedHandler(
    const void* key, std::function<void(Scale2D<float>)> handler) {
  cameraFrameScale_.addHandler(key, toParameterHandler<Scale2D<float>>(std::move(handler)));
}

void RuntimeParametersInternal::removeCameraFrameScaleChangedHandler(const void* key) {
  cameraFrameScale_.removeHandler(key);
}

void RuntimeParametersInternal::addCameraToSurfaceAngleChangedHandler(
    const void* key, std::function<void(float)> handler) {
  cameraToSurfaceAngle_.addHandler(key, toParameterHandler<float>(std::move(handler)));
}

void RuntimeParametersInternal::removeCameraToSurfaceAngleChangedHandler(const void* key) {
  cameraToSurfaceAngle_.removeHandler(key);
}

void RuntimeParametersInternal::setSurfaceSize(Size<int> size) {
  surfaceSize_.set(size);
  recomputeScale();
}

void RuntimeParametersInternal::setCameraToSurfaceAngle(float degrees) {
  cameraToSurfaceAngle_.set(degrees);
  recomputeScale();
}

void RuntimeParametersInternal::setCameraFrameSize(Size<int> size) {
  // recomputeScale locks scaleMutex_ again on this same thread, so the mutex must be a recursive
  // one. Holding it here makes the store and the recomputation one step.
  std::lock_guard lock(scaleMutex_);
  cameraFrameSize_ = size;
  recomputeScale();
}

void RuntimeParametersInternal::recomputeScale() {
  // Held from reading the inputs to storing the result, so a scale computed from older inputs
  // cannot overwrite a newer one.
  std::lock_guard lock(scaleMutex_);
  const Size<int> surface = surfaceSize_.getValue();
  // Until both sizes are known the scale keeps its last value. With a 1080x1920 surface and no
  // frame size yet, it stays at the initial 0, 0; if a size later drops to zero, the previous
  // scale remains.
  if (!isPositive(cameraFrameSize_) || !isPositive(surface)) return;
  cameraFrameScale_.set(
      computeAspectFillScale(surface, cameraFrameSize_, cameraToSurfaceAngle_.getValue()));
}

void RuntimeParameters::addSurfaceSizeChangedHandler(const void* key,
                                                     std::function<void(Size<int>)> handler) {
  // Without an underlying object the handler is dropped, not kept for later.
  if (parameters_ != nullptr) parameters_->addSurfaceSizeChangedHandler(key, std::move(handler));
}

void RuntimeParameters::removeSurfaceSizeChangedHandler(const void* key) {
  if (parameters_ != nullptr) parameters_->removeSurfaceSizeChangedHandler(key);
}

void RuntimeParameters::addCameraFrameScaleChangedHandler(
    const void* key, std::function<void(Scale2D<float>)> handler) {
  if (parameters_ != nullptr) {
    parameters_->addCameraFrameScaleChangedHandler(key, std::move(handler));
  }
}

void RuntimeParameters::removeCameraFrameScaleChangedHandler(const void* key) {
  if (parameters_ != nullptr) parameters_->removeCameraFrameScaleChangedHandler(key);
}

void RuntimeParameters::addCameraToSurfaceAngleChangedHandler(const void* key,
                                                              std::function<void(float)> handler) {
  if (parameters_ != nullptr) {
    parameters_->addCameraToSurfaceAngleChangedHandler(key, std::move(handler));
  }
}

void RuntimeParameters::removeCameraToSurfaceAngleChangedHandler(const void* key) {
  if (parameters_ != nullptr) parameters_->removeCameraToSurfaceAngleChangedHandler(key);
}

Size<int> RuntimeParameters::getSurfaceSize() const {
  // The 0x0 fallback equals the initial surface size, so a caller cannot tell a null object from a
  // size not yet set.
  return parameters_ != nullptr ? parameters_->getSurfaceSize() : Size<int>(0, 0);
}

float RuntimeParameters::getCameraToSurfaceAngle() const {
  // Zero is also a real angle and the initial one, so it does not show whether an angle was ever
  // set.
  return parameters_ != nullptr ? parameters_->getCameraToSurfaceAngle() : 0.0f;
}

}  // namespace zentavio::sdk
