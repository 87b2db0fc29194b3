/*
 * Fills a record from its set's parameters at construction and defines the set's hooks.
 */
#include "engine/configuration/image_recognition_configuration.h"

#include "engine/configuration/configuration_set_hooks.h"

namespace velmar {

ImageRecognitionConfiguration::ImageRecognitionConfiguration() { fillConfigurationRecord(*this); }

VELMAR_DEFINE_CONFIGURATION_SET_HOOKS(ImageRecognitionConfiguration)

}  // namespace velmar
