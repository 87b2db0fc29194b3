#pragma once

#include <functional>
#include <memory>
#include <unordered_set>

#include "platform/camera/camera_resolution.h"
#include "platform/camera/native_camera.h"
#include "sdk/core/platform_camera_module.h"
#include "sdk/core/types/call_status.h"
#include "sdk/core/types/error.h"

namespace zentavio::platform {

namespace host {
class CoordinateSystem;
}

class NativeCameraControls;

// The camera module as the public layer reaches it: discovery and matching of cameras, the
// camera in use, its controls and events, and the start-up settings. NativeCameraModuleInternal
// implements it over the capture layer.
class NativeCameraModule : public sdk::PlatformCameraModule {
 public:
  explicit NativeCameraModule(sdk::ZentavioPlatformComponent* component)
      : PlatformCameraModule(component) {}

  // Reports the first camera at the position with a format of the resolution's size, that
  // format selected; enumeration errors go to the error callback.
  virtual void findMatchingCamera(sdk::CameraPosition position, CameraResolution resolution,
                                  CameraResolutionMatchMode matchMode,
                                  std::function<void(std::shared_ptr<NativeCamera>&&)> cameraFound,
                                  std::function<void(sdk::Error&&)> error) = 0;
  virtual void discoverCameras(
      std::function<void(std::unordered_set<std::shared_ptr<NativeCamera>>&&)> camerasFound,
      std::function<void(sdk::Error&&)> error) = 0;
  virtual sdk::CallStatus openCamera(std::shared_ptr<sdk::Camera> camera) = 0;
  virtual std::shared_ptr<NativeCamera> getCurrentCamera() = 0;
  // The controls of the current capture; null when its set-up ended before creating them.
  virtual NativeCameraControls* getCameraControls() = 0;
  virtual void setCameraEventHandlers(std::function<void()> opened, std::function<void()> closed,
                                      std::function<void(sdk::Error&&)> error) = 0;
  virtual void setCameraPosition(sdk::CameraPosition position) = 0;
  virtual void setCameraResolution(CameraResolution resolution) = 0;
  // The system frames are transformed into; null for none.
  virtual void setSpatialCoordinateSystem(
      std::shared_ptr<const host::CoordinateSystem> coordinateSystem) = 0;
};

}  // namespace zentavio::platform
