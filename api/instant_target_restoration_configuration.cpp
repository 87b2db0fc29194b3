#include "api/instant_target_restoration_configuration.h"

namespace zentavio::sdk::api {

// Stored unchecked: the core reads 0 as "allow" and anything else as "keep as saved".
HResult InstantTargetRestorationConfiguration::SetExpansionPolicy(
    InstantTargetExpansionPolicy policy) {
  return invoke([&] { policy_.store(static_cast<int32_t>(policy)); });
}

void InstantTargetRestorationConfiguration::applyTo(
    sdk::InstantTargetRestorationConfiguration& core) const {
  core.setRestorationPolicy(policy_.load());
}

component::Ref<IInspectable> InstantTargetRestorationConfigurationActivationFactory::activate() {
  return component::Ref<IInspectable>(
      component::makeObject<InstantTargetRestorationConfiguration>());
}

}  // namespace zentavio::sdk::api
