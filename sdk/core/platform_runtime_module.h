#pragma once

#include "sdk/core/platform_module.h"
#include "sdk/core/runtime_module_interface.h"
#include "sdk/core/runtime_parameters.h"

namespace zentavio::universal_sdk {
class PlatformRuntimeInterface;
}

namespace zentavio::sdk {

class ZentavioPlatformComponent;

// The base of a platform's runtime module: the platform's render loop calls its four per-frame
// operations, which go on unchanged to the attached runtime interface (and from there to the
// SDK object). Connecting makes the runtime interface mirror the camera module's frame size.
class PlatformRuntimeModule : public PlatformModule, public RuntimeModuleInterface {
 public:
  explicit PlatformRuntimeModule(ZentavioPlatformComponent* component) : component_(component) {}

  // Stores the runtime interface (not owned) the module forwards to.
  virtual void attachInterface(universal_sdk::PlatformRuntimeInterface* runtimeInterface) {
    runtimeInterface_ = runtimeInterface;
  }
  // The address of the module's handle; the SDK object fills it while it is constructed.
  RuntimeParameters* getRuntimeParameters() { return &runtimeParameters_; }

  // Nothing happens before an interface is attached.
  void update() override;
  void render() override;
  void surfaceSizeChanged(Size<int> size) override;
  void cameraToSurfaceAngleChanged(float degrees) override;

  ZentavioPlatformComponent* getComponent() const { return component_; }

 protected:
  void doConnect() override;
  void doDisconnect() override;

  universal_sdk::PlatformRuntimeInterface* runtimeInterface() const { return runtimeInterface_; }

 private:
  ZentavioPlatformComponent* component_;                                 // not owned
  universal_sdk::PlatformRuntimeInterface* runtimeInterface_ = nullptr;  // not owned
  RuntimeParameters runtimeParameters_;
};

}  // namespace zentavio::sdk
