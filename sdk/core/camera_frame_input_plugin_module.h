#pragma once

#include <functional>
#include <mutex>

#include "sdk/core/plugin_module.h"
#include "sdk/core/types/camera_frame.h"
#include "sdk/core/types/error.h"

namespace zentavio::sdk {

// A module through which a plugin supplies camera frames instead of the platform camera. The
// core binds four handlers the plugin calls: the service notification (asks the camera service
// for the platform camera), the camera frame (into the platform camera module's frame
// processing), the service state and the camera-to-surface angle. The camera service tells the
// module when it may deliver (startFrameInput) or that the camera could not be released
// (frameInputFailed); what the module does then is its own concern.
//
// Threads: the handlers are set from the SDK's threads and called from the plugin's; a mutex
// guards them, and a call runs a copy of the handler outside it.
class CameraFrameInputPluginModule : public PluginModule {
 public:
  using PluginModule::PluginModule;

  void setServiceNotificationHandler(std::function<void()> handler);
  void setCameraFrameHandler(std::function<void(CameraFrame&)> handler);
  void setServiceStateHandler(std::function<void(bool)> handler);
  void setCameraToSurfaceAngleHandler(std::function<void(float)> handler);

  // Called by the camera service: frames may flow now, or the platform camera was not released.
  virtual void startFrameInput() {}
  virtual void frameInputFailed(const Error& /*error*/) {}

 protected:
  // The plugin's side: each calls its handler when one is bound.
  void notifyService();
  void deliverCameraFrame(CameraFrame& frame);
  void notifyServiceState(bool running);
  void notifyCameraToSurfaceAngle(float angle);

 private:
  mutable std::mutex handlersMutex_;  // guards the four handlers
  std::function<void()> serviceNotificationHandler_;
  std::function<void(CameraFrame&)> cameraFrameHandler_;
  std::function<void(bool)> serviceStateHandler_;
  std::function<void(float)> cameraToSurfaceAngleHandler_;
};

}  // namespace zentavio::sdk
