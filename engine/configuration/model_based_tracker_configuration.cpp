/*
 * Fills the hybrid tracker's record from its key table; it takes no mode, so no field is pinned.
 */
#include "engine/configuration/model_based_tracker_configuration.h"

#include "engine/configuration/configuration_set_hooks.h"

namespace velmar {

ModelBasedTrackerConfiguration::ModelBasedTrackerConfiguration() { fillConfigurationRecord(*this); }

VELMAR_DEFINE_CONFIGURATION_SET_HOOKS(ModelBasedTrackerConfiguration)

}  // namespace velmar
