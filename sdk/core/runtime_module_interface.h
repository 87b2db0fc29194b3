#pragma once

#include "sdk/core/types/size.h"

namespace zentavio::sdk {

// The four per-frame calls that flow from the platform's render loop towards the core: the
// platform runtime module forwards them to the runtime interface, which forwards them to the
// SDK object.
class RuntimeModuleInterface {
 public:
  virtual ~RuntimeModuleInterface() = default;
  virtual void update() = 0;
  virtual void render() = 0;
  virtual void surfaceSizeChanged(Size<int> size) = 0;
  virtual void cameraToSurfaceAngleChanged(float degrees) = 0;
};

}  // namespace zentavio::sdk
