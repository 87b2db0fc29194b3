#pragma once

#include <vector>

#include "sdk/core/service.h"
#include "sdk/core/types/camera_frame.h"

namespace zentavio::universal_sdk {

// Receives every camera delivery of the camera service, sorted by frame kind, on the capture
// thread. An observer that keeps a frame beyond the call retains it (retainData) during the
// call; it must return quickly and must not wait for a thread that needs the service's
// observer list.
class CameraServiceObserver : public ServiceObserver {
 public:
  virtual void cameraFramesAvailable(std::vector<sdk::ManagedCameraFrame>& frames) = 0;
};

}  // namespace zentavio::universal_sdk
