#pragma once

#include "engine/configuration/cv_config.h"
#include "engine/configuration/image_recognition_configuration.h"
#include "engine/configuration/image_tracker_configuration.h"
#include "engine/configuration/localizer_configuration.h"
#include "engine/configuration/model_based_tracker_configuration.h"
#include "engine/configuration/reconstruction_configuration.h"
#include "engine/configuration/slam_descriptor_tracker_configuration.h"
#include "engine/configuration/trevalon_configuration.h"

namespace velmar {

// Registers the engine's eight configuration sets with the container. The container calls it
// once; this keeps every set linked into any program that loads a configuration document.
void registerEngineConfigurationSets();

}  // namespace velmar
