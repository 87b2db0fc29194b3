/*
 * Fills the localiser's record, with a low-power variant.
 */
#include "engine/configuration/localizer_configuration.h"

#include "engine/configuration/configuration_set_hooks.h"

namespace velmar {

LocalizerConfiguration::LocalizerConfiguration(bool lowPowerMode) {
  fillConfigurationRecord(*this, [lowPowerMode](auto& field, auto lowPowerValue) {
    // Pins NUMBER_OF_COVISIBLE_KFS at 5, also its built-in default, so this matters only against
    // an override.
    if (lowPowerMode) applyAlternative(field, lowPowerValue);
  });
}

VELMAR_DEFINE_CONFIGURATION_SET_HOOKS(LocalizerConfiguration)

}  // namespace velmar
