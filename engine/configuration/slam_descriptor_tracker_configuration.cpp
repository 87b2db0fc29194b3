/*
 * Fills the descriptor tracker's record, with a high-resolution variant.
 */
#include "engine/configuration/slam_descriptor_tracker_configuration.h"

#include "engine/configuration/configuration_set_hooks.h"

namespace velmar {

SlamDescriptorTrackerConfiguration::SlamDescriptorTrackerConfiguration(bool highResolution) {
  fillConfigurationRecord(*this, [highResolution](auto& field, auto highResolutionValue) {
    // Of the three pinned fields only CALC_TARGET_OFFSET leaves its built-in default, going from
    // false to true.
    if (highResolution) applyAlternative(field, highResolutionValue);
  });
}

VELMAR_DEFINE_CONFIGURATION_SET_HOOKS(SlamDescriptorTrackerConfiguration)

}  // namespace velmar
