#pragma once

#include <functional>
#include <vector>

#include "sdk/core/types/camera_frame.h"
#include "sdk/core/types/camera_frame_metadata.h"
#include "sdk/core/types/error.h"

namespace zentavio::sdk {

// A camera frame as a plugin's rendering module sees it during one render pass.
class RenderableCameraFrame {
 public:
  virtual ~RenderableCameraFrame() = default;
  virtual std::vector<CameraFramePlane> getPlanes() = 0;
  virtual const CameraFrameMetadata& getMetadata() const = 0;
};

// Hands a plugin's rendering module the kept camera frame of an id during one render pass:
// exactly one of the two handlers runs before getRenderableCameraFrame returns.
class RenderableCameraFrameBucket {
 public:
  virtual ~RenderableCameraFrameBucket() = default;
  virtual void getRenderableCameraFrame(
      int frameId, const std::function<void(RenderableCameraFrame&)>& onSuccess,
      const std::function<void(Error&)>& onFailure) = 0;
};

}  // namespace zentavio::sdk
