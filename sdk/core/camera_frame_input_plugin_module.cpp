/*
 * Holds the four handlers through which a frame-supplying plugin reaches the SDK, and calls them
 * on the plugin's behalf. Setters and callers share one mutex, yet a call runs a copy of the
 * handler after the lock is released, so a handler may itself set a handler without deadlock. With
 * no handler bound, the call does nothing.
 */
#include "sdk/core/camera_frame_input_plugin_module.h"

#include <utility>

namespace zentavio::sdk {

namespace {

// The returned copy is made before the guard unlocks. A setter that has returned therefore does
// not stop a call already holding the old handler, so what that handler captures must outlive the
// call.
template <typename Handler>
Handler copyOf(std::mutex& mutex, const Handler& handler) {
  std::lock_guard lock(mutex);
  return handler;
}

}  // namespace

void CameraFrameInputPluginModule::setServiceNotificationHandler(std::function<void()> handler) {
  std::lock_guard lock(handlersMutex_);
  serviceNotificationHandler_ = std::move(handler);
}

void CameraFrameInputPluginModule::setCameraFrameHandler(
    std::function<void(CameraFrame&)> handler) {
  std::lock_guard lock(handlersMutex_);
  cameraFrameHandler_ = std::move(handler);
}

void CameraFrameInputPluginModule::setServiceStateHandler(std::function<void(bool)> handler) {
  std::lock_guard lock(handlersMutex_);
  serviceStateHandler_ = std::move(handler);
}

void CameraFrameInputPluginModule::setCameraToSurfaceAngleHandler(
    std::function<void(float)> handler) {
  std::lock_guard lock(handlersMutex_);
  cameraToSurfaceAngleHandler_ = std::move(handler);
}

void CameraFrameInputPluginModule::notifyService() {
  if (auto handler = copyOf(handlersMutex_, serviceNotificationHandler_)) handler();
}

void CameraFrameInputPluginModule::deliverCameraFrame(CameraFrame& frame) {
  if (auto handler = copyOf(handlersMutex_, cameraFrameHandler_)) handler(frame);
}

void CameraFrameInputPluginModule::notifyServiceState(bool running) {
  if (auto handler = copyOf(handlersMutex_, serviceStateHandler_)) handler(running);
}

void CameraFrameInputPluginModule::notifyCameraToSurfaceAngle(float angle) {
  if (auto handler = copyOf(handlersMutex_, cameraToSurfaceAngleHandler_)) handler(angle);
}

}  // namespace zentavio::sdk
