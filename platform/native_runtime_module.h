#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "sdk/core/platform_runtime_module.h"

namespace zentavio::platform {

// The platform's runtime module: stores the core's runtime interface and passes the four
// per-frame notifications on to it unchanged. Connected, it lets the runtime interface mirror
// the camera frame size and, as long as nothing draws, takes a surface of the frame's size
// whenever that size becomes known or changes (the surface is the camera frame then, so its
// points are frame pixels). Frame sizes arrive on the capture thread, under the camera
// parameters' lock: the surface's runtime parameters change there at once, and the core hears
// of the new surface from reportPendingSurface, which the component's tick calls outside any
// lock (the core's services take locks of their own).
class NativeRuntimeModule : public sdk::PlatformRuntimeModule {
 public:
  explicit NativeRuntimeModule(sdk::ZentavioPlatformComponent* component)
      : PlatformRuntimeModule(component) {}

  void connect() override { doConnect(); }
  void disconnect() override { doDisconnect(); }

  // Passes a surface size taken since the last call on to the runtime interface.
  void reportPendingSurface();
  // Whether the surface takes the camera frame's size (true until a renderer owns the surface).
  void setSurfaceFollowsFrame(bool follows) { surfaceFollowsFrame_.store(follows); }

 protected:
  void doConnect() override;
  void doDisconnect() override;

 private:
  std::mutex pendingMutex_;
  std::optional<sdk::Size<int>> pendingSurface_;  // guarded by pendingMutex_
  std::atomic<bool> surfaceFollowsFrame_{true};
};

}  // namespace zentavio::platform
