/*
 * Registers the set types with the container through one explicit call each. A new set needs its
 * own call here, and one in forEachEngineSet for the tests to cover it.
 */
#include "engine/configuration/engine_configuration_sets.h"

#include "engine/configuration/configuration_container.h"

namespace velmar {

void registerEngineConfigurationSets() {
  registerConfigurationSet<ImageRecognitionConfiguration>();
  registerConfigurationSet<CVConfig>();
  registerConfigurationSet<ReconstructionConfiguration>();
  registerConfigurationSet<ImageTrackerConfiguration>();
  registerConfigurationSet<SlamDescriptorTrackerConfiguration>();
  registerConfigurationSet<TrevalonConfiguration>();
  registerConfigurationSet<LocalizerConfiguration>();
  registerConfigurationSet<ModelBasedTrackerConfiguration>();
}

}  // namespace velmar
