/*
 * Relays lifecycle calls and processed frames to whichever handlers are bound, and keeps the
 * presented field of view current. Each frame's metadata is compared with the previous frame's,
 * and just the differences go to the shared parameters. A new field of view comes in through
 * updateCameraParameters, a new scale or angle through the handlers that attachRuntimeParameters
 * registers; these paths meet in publishPresentedFieldOfView. Frame and service handlers run under
 * shared locks and are replaced under exclusive ones, so a replacement waits for calls in
 * progress.
 */
#include "sdk/core/universal_camera_interface.h"

#include <cmath>
#include <utility>

#include "sdk/core/platform_component.h"
#include "sdk/core/platform_runtime_module.h"

namespace zentavio::universal_sdk {
namespace {

constexpr float kPi = 3.1415927f;

// 2 atan(tan(f / 2) / aspect), in degrees, single precision.
float verticalFieldOfView(float fieldOfView, float aspect) {
  // For 60 degrees and 1280 x 720, tan(30) / 1.7778 is 0.3248, whose arctangent doubled is 35.98
  // degrees.
  return 2.0f * std::atan(std::tan(fieldOfView / 180.0f * kPi * 0.5f) / aspect) * 180.0f / kPi;
}

}  // namespace

// The -1 values differ from any real size or field of view, so the first frame publishes both.
UniversalCameraInterface::UniversalCameraInterface(sdk::ZentavioPlatformComponent* component)
    : component_(component),
      previousMetadata_(-1.0f, sdk::Size<int>(-1, -1), sdk::CameraPosition::Unspecified, 0, 0),
      cameraFrameScale_(0.0f, 0.0f) {}

UniversalCameraInterface::~UniversalCameraInterface() = default;

void UniversalCameraInterface::setup() {
  if (setupHandler_) setupHandler_();
}

void UniversalCameraInterface::start(std::function<void(bool)> completion) {
  if (startHandler_) startHandler_(std::move(completion));
}

void UniversalCameraInterface::stop(std::function<void(bool)> completion) {
  if (stopHandler_) stopHandler_(std::move(completion));
}

void UniversalCameraInterface::teardown() {
  if (teardownHandler_) teardownHandler_();
}

void UniversalCameraInterface::cameraServiceAttached() {
  if (cameraServiceAttachedHandler_) cameraServiceAttachedHandler_();
}

void UniversalCameraInterface::cameraServiceDetached() {
  if (cameraServiceDetachedHandler_) cameraServiceDetachedHandler_();
}

void UniversalCameraInterface::cameraFrameProcessed(sdk::ManagedCameraFrame& frame) {
  // The lock stays held while the handlers run, so a handler must not call either frame handler
  // setter: it would wait for itself.
  std::shared_lock lock(frameHandlersMutex_);
  if (frameHandler_) frameHandler_(frame);
  if (framesHandler_) {
    std::vector<sdk::ManagedCameraFrame> frames;
    frames.emplace_back(frame.getCameraFrame());
    framesHandler_(frames);
  }
}

void UniversalCameraInterface::cameraFramesProcessed(std::vector<sdk::ManagedCameraFrame>& frames) {
  std::shared_lock lock(frameHandlersMutex_);
  if (framesHandler_) framesHandler_(frames);
  // Emptiness is tested after the frames handler has run, because that handler receives the list
  // by mutable reference and may change it.
  if (!frames.empty() && frameHandler_) frameHandler_(frames.front());
}

void UniversalCameraInterface::setCameraFrameHandler(FrameHandler handler) {
  // Declared before the lock, so the old handler and its captures are destroyed once the mutex is
  // free.
  FrameHandler replaced;
  std::unique_lock lock(frameHandlersMutex_);
  replaced = std::exchange(frameHandler_, std::move(handler));
  lock.unlock();
}

void UniversalCameraInterface::setCameraFramesHandler(FramesHandler handler) {
  FramesHandler replaced;
  std::unique_lock lock(frameHandlersMutex_);
  replaced = std::exchange(framesHandler_, std::move(handler));
  lock.unlock();
}

void UniversalCameraInterface::setCameraServiceEnabledHandler(std::function<void(bool)> handler) {
  std::function<void(bool)> replaced;
  std::unique_lock lock(enabledHandlerMutex_);
  replaced = std::exchange(cameraServiceEnabledHandler_, std::move(handler));
  lock.unlock();
}

void UniversalCameraInterface::setCameraServiceEnabled(bool enabled) {
  std::shared_lock lock(enabledHandlerMutex_);
  if (cameraServiceEnabledHandler_) cameraServiceEnabledHandler_(enabled);
}

void UniversalCameraInterface::attachRuntimeParameters() {
  if (component_ == nullptr) return;
  sdk::PlatformRuntimeModule* runtimeModule = component_->getRuntimeModule();
  if (runtimeModule == nullptr) return;
  sdk::RuntimeParameters* runtimeParameters = runtimeModule->getRuntimeParameters();
  {
    std::lock_guard lock(parametersMutex_);
    observedRuntimeParameters_ = runtimeParameters;
  }
  // Both registrations capture this and use it as their key, so detachRuntimeParameters must run
  // before the object is destroyed.
  runtimeParameters->addCameraFrameScaleChangedHandler(this, [this](sdk::Scale2D<float> scale) {
    std::lock_guard lock(parametersMutex_);
    cameraFrameScale_ = scale;
    const float fieldOfView = cameraParameters_.getFieldOfView();
    // Until a frame has supplied a field of view, the scale is just stored for the first
    // computation.
    if (fieldOfView > 0.0f) {
      publishPresentedFieldOfView(
          surfaceOrientedFieldOfView(fieldOfView, cameraParameters_.getFrameSize()));
    }
  });
  runtimeParameters->addCameraToSurfaceAngleChangedHandler(this, [this](float degrees) {
    std::lock_guard lock(parametersMutex_);
    cameraToSurfaceAngle_ = degrees;
    const float fieldOfView = cameraParameters_.getFieldOfView();
    const sdk::Size<int> frameSize = cameraParameters_.getFrameSize();
    // The height divides in the aspect step, so an angle that arrives before any frame size is
    // stored without publishing.
    if (fieldOfView > 0.0f && frameSize.width > 0 && frameSize.height > 0) {
      publishPresentedFieldOfView(surfaceOrientedFieldOfView(fieldOfView, frameSize));
    }
  });
}

void UniversalCameraInterface::detachRuntimeParameters() {
  sdk::RuntimeParameters* runtimeParameters;
  {
    std::lock_guard lock(parametersMutex_);
    // Taking the pointer out under the mutex makes a second detach, or one without an attach,
    // return at the null check.
    runtimeParameters = std::exchange(observedRuntimeParameters_, nullptr);
  }
  if (runtimeParameters == nullptr) return;
  runtimeParameters->removeCameraFrameScaleChangedHandler(this);
  runtimeParameters->removeCameraToSurfaceAngleChangedHandler(this);
}

void UniversalCameraInterface::updateCameraParameters(const sdk::CameraFrameMetadata& metadata) {
  const sdk::Size<int> frameSize = metadata.getFrameSize();
  const float fieldOfView = metadata.getFieldOfView();
  const sdk::CameraPosition position = metadata.getCameraPosition();
  bool sizeChanged;
  bool fieldOfViewChanged;
  bool positionChanged;
  {
    // Comparing and storing under one lock leaves local flags, so publishing can happen after the
    // mutex is released.
    std::lock_guard lock(parametersMutex_);
    const sdk::Size<int> previousSize = previousMetadata_.getFrameSize();
    sizeChanged = frameSize.width != previousSize.width || frameSize.height != previousSize.height;
    // Any difference counts, a NaN included.
    fieldOfViewChanged = !(fieldOfView == previousMetadata_.getFieldOfView());
    positionChanged = position != previousMetadata_.getCameraPosition();
    // Copy assignment reuses the coefficient vector's storage: no allocation per frame.
    previousMetadata_ = metadata;
  }
  // The size goes out before the field of view, so the aspect step in a handler finds a size once
  // the field of view is positive. A change of size alone presents nothing from here; that is left
  // to the scale handler.
  if (sizeChanged) cameraParameters_.setFrameSize(frameSize);
  if (fieldOfViewChanged) {
    // Stored before the lock is taken, so a scale or angle handler that gets in between already
    // computes from the new value.
    cameraParameters_.setFieldOfView(fieldOfView);
    std::lock_guard lock(parametersMutex_);
    publishPresentedFieldOfView(surfaceOrientedFieldOfView(fieldOfView, frameSize));
  }
  if (positionChanged) cameraParameters_.setCameraPosition(position);
}

float UniversalCameraInterface::surfaceOrientedFieldOfView(float fieldOfView,
                                                           sdk::Size<int> frameSize) const {
  // The comparison is exact: 360 or -180 would take the other branch.
  if (cameraToSurfaceAngle_ == 0.0f || cameraToSurfaceAngle_ == 180.0f) {
    // The casts come before the division, since 640 / 480 in integers would give 1 instead of
    // 1.3333.
    const float aspect = static_cast<float>(frameSize.width) / static_cast<float>(frameSize.height);
    return verticalFieldOfView(fieldOfView, aspect);
  }
  return fieldOfView;
}

// The caller holds parametersMutex_, so the scale read, the stored result and its publication
// belong together. Example: 46.83 degrees has a half tangent of 0.4330; with scale.y at 1.3333 the
// quotient is 0.3248, which gives 35.98 degrees.
void UniversalCameraInterface::publishPresentedFieldOfView(float surfaceOrientedFieldOfView) {
  // 2 atan(tan(g / 2) / scale.y); a scale of (0, 0), before both sizes are known, gives 180.
  const float halfTangent = std::tan(surfaceOrientedFieldOfView / 180.0f * kPi * 0.5f);
  // With scale.y at 0 the outer division gives infinity, whose arctangent is 90 degrees, hence the
  // 180.
  presentedFieldOfView_ =
      2.0f * std::atan(1.0f / ((1.0f / halfTangent) * cameraFrameScale_.y)) * 180.0f / kPi;
  cameraParameters_.setPresentedFieldOfView(presentedFieldOfView_);
}

}  // namespace zentavio::universal_sdk
