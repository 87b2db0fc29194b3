/*
 * Fills the mapper's record from its key table, with no mode that pins fields.
 */
#include "engine/configuration/trevalon_configuration.h"

#include "engine/configuration/configuration_set_hooks.h"

namespace velmar {

TrevalonConfiguration::TrevalonConfiguration() { fillConfigurationRecord(*this); }

VELMAR_DEFINE_CONFIGURATION_SET_HOOKS(TrevalonConfiguration)

}  // namespace velmar
