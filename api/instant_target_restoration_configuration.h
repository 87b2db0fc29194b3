/*
 * Carries the application's expansion choice from the public interface to the core's restoration
 * configuration. The choice is one atomic value, so it may be set on one thread while applyTo()
 * reads it on another.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "api/component/runtime_object.h"
#include "api/instant_tracking_interface.h"
#include "sdk/trackers/instant_tracker_configuration.h"

namespace zentavio::sdk::api {

// The application's choice for loading a saved instant target: whether the loaded map may
// grow (DisallowExpansion by default).
class InstantTargetRestorationConfiguration final
    : public component::RuntimeClass<InstantTargetRestorationConfiguration,
                                     IInstantTargetRestorationConfigurationPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      kInstantTargetRestorationConfigurationClassName;

  InstantTargetRestorationConfiguration() = default;

  HResult SetExpansionPolicy(InstantTargetExpansionPolicy policy) override;

  // Reads the policy at the moment of the call, so a change made after a load was requested still
  // counts if the core has not yet run its configure callable.
  void applyTo(sdk::InstantTargetRestorationConfiguration& core) const;

 private:
  // Held as the integer the core setter takes.
  std::atomic<int32_t> policy_{
      static_cast<int32_t>(InstantTargetExpansionPolicy::DisallowExpansion)};
};

class InstantTargetRestorationConfigurationActivationFactory final
    : public component::ActivationFactory<InstantTargetRestorationConfigurationActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__InstantTargetRestorationConfigurationActivationFactory";

  component::Ref<IInspectable> activate();
};

}  // namespace zentavio::sdk::api
