#pragma once

#include "sdk/core/platform_runtime_module.h"

namespace zentavio::platform {

// The platform's runtime module: stores the core's runtime interface and passes the four
// per-frame notifications on to it unchanged. Connected, it lets the runtime interface mirror
// the camera frame size and, as long as nothing draws, reports a surface of the frame's size
// whenever that size becomes known or changes (the surface is the camera frame then, so its
// points are frame pixels). Frame sizes arrive on the capture thread.
class NativeRuntimeModule : public sdk::PlatformRuntimeModule {
 public:
  explicit NativeRuntimeModule(sdk::ZentavioPlatformComponent* component)
      : PlatformRuntimeModule(component) {}

  void connect() override { doConnect(); }
  void disconnect() override { doDisconnect(); }

 protected:
  void doConnect() override;
  void doDisconnect() override;
};

}  // namespace zentavio::platform
