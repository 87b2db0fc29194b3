/*
 * Binds a rendering module's virtual operations to the runtime interface through lambdas that
 * capture the module's pointer. Disconnecting therefore has to happen while the module is still
 * alive and the same interface is attached, or handlers pointing at the module would remain bound.
 */
#include "sdk/core/platform_rendering_module.h"

#include "sdk/core/platform_runtime_interface.h"

namespace zentavio::sdk {

void PlatformRenderingModule::doConnect() {
  if (runtimeInterface_ == nullptr) return;
  // The virtual call is made when the handler runs, so a derived module's overrides count.
  runtimeInterface_->setRenderingSetupHandler([this] { return setup(); });
  runtimeInterface_->setRenderingStartHandler([this] { start(); });
  runtimeInterface_->setRenderingStopHandler([this] { stop(); });
  runtimeInterface_->setRenderingTeardownHandler([this] { teardown(); });
  runtimeInterface_->setRenderingUpdateHandler([this] { update(); });
  runtimeInterface_->setRenderingRenderHandler([this] { beginRender(); });
}

void PlatformRenderingModule::doDisconnect() {
  if (runtimeInterface_ == nullptr) return;
  // An empty setup handler makes the interface's start throw, while empty update and render
  // handlers are skipped there.
  runtimeInterface_->setRenderingSetupHandler({});
  runtimeInterface_->setRenderingStartHandler({});
  runtimeInterface_->setRenderingStopHandler({});
  runtimeInterface_->setRenderingTeardownHandler({});
  runtimeInterface_->setRenderingUpdateHandler({});
  runtimeInterface_->setRenderingRenderHandler({});
}

}  // namespace zentavio::sdk
