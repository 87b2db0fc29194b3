/*
 * Builds the tracker record from the parameters, after which the two flags may replace fields.
 */
#include "engine/configuration/image_tracker_configuration.h"

#include "engine/configuration/configuration_set_hooks.h"

namespace velmar {

ImageTrackerConfiguration::ImageTrackerConfiguration(bool lowPower, bool cylinder) {
  fillConfigurationRecord(*this, [&](auto& field, auto lowPowerValue, auto cylinderValue) {
    // With both flags set, FINEPOINTS becomes 150 here and then 53 on the next line.
    if (cylinder) applyAlternative(field, cylinderValue);
    if (lowPower) applyAlternative(field, lowPowerValue);
  });
}

VELMAR_DEFINE_CONFIGURATION_SET_HOOKS(ImageTrackerConfiguration)

}  // namespace velmar
