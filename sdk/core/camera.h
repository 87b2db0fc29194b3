#pragma once

#include <string>

#include "sdk/core/types/camera_frame_metadata.h"

namespace zentavio::sdk {

// A camera device as the platform found it: its identifier (the platform's device id, UTF-8),
// where it sits on the device and its display name (UTF-8). The platform's camera objects
// derive from it; the core and the public layer hold cameras through std::shared_ptr to this
// interface. A camera's values do not change after it is built.
class Camera {
 public:
  virtual ~Camera() = default;

  virtual const std::string& getIdentifier() const = 0;
  virtual CameraPosition getPosition() const = 0;
  virtual const std::string& getName() const = 0;
};

}  // namespace zentavio::sdk
