#pragma once

#include "sdk/core/platform_module.h"
#include "sdk/core/types/call_status.h"

namespace zentavio::universal_sdk {
class PlatformRuntimeInterface;
}

namespace zentavio::sdk {

class ZentavioPlatformComponent;

// The base of a platform's rendering module: seven lifecycle operations, empty here (setup
// answers success). Connected to the attached runtime interface it binds setup, start, stop,
// teardown, update and beginRender, in this order, as the interface's rendering handlers
// (beginRender as the render handler; endRender is not bound); disconnecting binds empty
// functions in the same order. The handlers run on the threads that start, stop and tick the
// SDK.
class PlatformRenderingModule : public PlatformModule {
 public:
  // The rendering-API code the engine plugin receives (4 on this platform).
  static constexpr int kRenderingApi = 4;

  explicit PlatformRenderingModule(ZentavioPlatformComponent* component) : component_(component) {}

  void connect() override { doConnect(); }
  void disconnect() override { doDisconnect(); }

  // Stores the runtime interface (not owned) the module binds its handlers to.
  virtual void attachInterface(universal_sdk::PlatformRuntimeInterface* runtimeInterface) {
    runtimeInterface_ = runtimeInterface;
  }
  virtual int getRenderingApi() const { return kRenderingApi; }

  virtual CallStatus setup() { return CallStatus::makeSuccess(); }
  virtual void start() {}
  virtual void update() {}
  virtual void beginRender() {}
  virtual void endRender() {}
  virtual void stop() {}
  virtual void teardown() {}

  ZentavioPlatformComponent* getComponent() const { return component_; }

 protected:
  // Nothing without an attached interface.
  void doConnect() override;
  void doDisconnect() override;

  universal_sdk::PlatformRuntimeInterface* runtimeInterface() const { return runtimeInterface_; }

 private:
  ZentavioPlatformComponent* component_;                                 // not owned
  universal_sdk::PlatformRuntimeInterface* runtimeInterface_ = nullptr;  // not owned
};

}  // namespace zentavio::sdk
