#pragma once

#include <functional>

#include "sdk/core/camera_parameters.h"
#include "sdk/core/platform_module.h"
#include "sdk/core/types/camera_frame.h"

namespace zentavio::universal_sdk {
class UniversalCameraInterface;
}

namespace zentavio::sdk {

class ZentavioPlatformComponent;

// The base of a platform's camera module: it binds its lifecycle operations as the camera
// interface's handlers, hands every captured frame to the core and gives the platform side the
// camera parameters. A derived module starts and stops the camera in doStart and doStop and
// calls their completion; this base never does. The SDK object attaches the camera interface
// and points the module's CameraParameters handle at the interface's values before it
// connects the module. processCameraFrame runs on the capture thread.
class PlatformCameraModule : public PlatformModule {
 public:
  explicit PlatformCameraModule(ZentavioPlatformComponent* component) : component_(component) {}

  // Stores the camera interface the module drives (not owned).
  virtual void attachInterface(universal_sdk::UniversalCameraInterface* cameraInterface) {
    cameraInterface_ = cameraInterface;
  }
  // The address of the module's handle; the SDK object fills it while it is constructed.
  CameraParameters* getCameraParameters() { return &cameraParameters_; }

  // Updates the published camera parameters from the frame's metadata, then hands one copy of
  // the frame to the camera interface's delivery; returns when every consumer has returned (the
  // platform keeps the plane bytes valid until then). Nothing happens before an interface is
  // attached.
  void processCameraFrame(CameraFrame& frame);

  // The application's presented-field-of-view handler, keyed by this module.
  void addPresentedFieldOfViewChangedHandler(std::function<void(float)> handler);
  float getPresentedFieldOfView() const { return cameraParameters_.getPresentedFieldOfView(); }

  ZentavioPlatformComponent* getComponent() const { return component_; }

 protected:
  // Observes the runtime parameters through the camera interface and binds the six lifecycle
  // handlers to this module's virtual operations; nothing without an attached interface.
  void doConnect() override;
  // Stops observing and binds empty handlers.
  void doDisconnect() override;

  virtual void doSetup() {}
  // Starts the camera and calls the completion with the outcome; the base never calls it.
  virtual void doStart(std::function<void(bool)> /*completion*/) {}
  // Stops the camera and calls the completion with the outcome; the base never calls it.
  virtual void doStop(std::function<void(bool)> /*completion*/) {}
  virtual void doTeardown() {}
  virtual void doCameraServiceAttached() {}
  virtual void doCameraServiceDetached() {}

  universal_sdk::UniversalCameraInterface* cameraInterface() const { return cameraInterface_; }

 private:
  ZentavioPlatformComponent* component_;                                // not owned
  universal_sdk::UniversalCameraInterface* cameraInterface_ = nullptr;  // not owned
  CameraParameters cameraParameters_;
};

}  // namespace zentavio::sdk
