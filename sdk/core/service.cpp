/*
 * Keeps a service's state around the hooks a derived service fills; enable and disable change it
 * only after the hook has succeeded, so the hook still sees the old state.
 */
#include "sdk/core/service.h"

#include <utility>

#include "sdk/core/service_manager.h"

namespace zentavio::universal_sdk {

Service::Service(ServiceManager* owner, std::string name, bool startDisabled, bool flag)
    : name_(std::move(name)), startDisabled_(startDisabled), flag_(flag), owner_(owner) {}

Service::~Service() { state_.store(kStateDestroyed); }

void Service::setup() {
  state_.store(kStateSettingUp);
  doSetup();
}

void Service::setupCompleted() {
  // Stored before the calls below, so the hook and the owner's observers already see the final
  // state.
  state_.store(startDisabled_ ? kStateDisabled : kStateEnabled);
  onSetupCompleted();
  if (owner_ != nullptr) owner_->serviceSetupCompleted(this);
}

bool Service::enable() {
  const bool enabled = doEnable();
  if (enabled) state_.store(kStateEnabled);
  return enabled;
}

bool Service::disable() {
  const bool disabled = doDisable();
  if (disabled) state_.store(kStateDisabled);
  return disabled;
}

}  // namespace zentavio::universal_sdk
