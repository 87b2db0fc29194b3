#pragma once

#include <memory>
#include <vector>

#include "sdk/core/camera.h"
#include "sdk/core/types/size.h"

namespace zentavio::platform {

// One frame format a camera's colour source supports: its size and frame rate.
class NativeCameraFrameFormat {
 public:
  virtual ~NativeCameraFrameFormat() = default;
  virtual sdk::Size<int> getSize() const = 0;
  virtual float getFrameRate() const = 0;
};

// A camera of the platform layer: the core's camera with its formats and the format chosen
// for the next start. Cameras are shared through std::shared_ptr; a camera owns its formats.
class NativeCamera : public sdk::Camera {
 public:
  // A new vector of the camera's formats in the source's order; the camera keeps them.
  virtual std::vector<NativeCameraFrameFormat*> getFormats() const = 0;
  virtual NativeCameraFrameFormat* getSelectedFormat() const = 0;
  virtual void setSelectedFormat(NativeCameraFrameFormat* format) = 0;
};

}  // namespace zentavio::platform
