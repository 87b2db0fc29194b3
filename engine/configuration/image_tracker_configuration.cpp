#include "engine/configuration/image_tracker_configuration.h"

#include "engine/configuration/configuration_set_hooks.h"

namespace velmar {

ImageTrackerConfiguration::ImageTrackerConfiguration(bool reducedPoints, bool alternativePose) {
  fillConfigurationRecord(*this, [&](auto& field, auto reducedValue, auto alternativePoseValue) {
    if (alternativePose) applyAlternative(field, alternativePoseValue);
    if (reducedPoints) applyAlternative(field, reducedValue);
  });
}

VELMAR_DEFINE_CONFIGURATION_SET_HOOKS(ImageTrackerConfiguration)

}  // namespace velmar
