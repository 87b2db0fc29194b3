#pragma once

#include <functional>

namespace zentavio::universal_sdk {

// The lifecycle the core's platform interfaces share (camera, device motion): the core drives a
// platform module through them without knowing the platform. Start and stop complete
// asynchronously through their completion (true on success).
class PlatformInterfaceLifecycle {
 public:
  virtual ~PlatformInterfaceLifecycle() = default;
  virtual void setup() = 0;
  virtual void start(std::function<void(bool)> completion) = 0;
  virtual void update() = 0;
  virtual void beginRender() = 0;
  virtual void endRender() = 0;
  virtual void stop(std::function<void(bool)> completion) = 0;
  virtual void teardown() = 0;
};

}  // namespace zentavio::universal_sdk
