#include "engine/configuration/reconstruction_configuration.h"

#include <mutex>

#include "engine/configuration/configuration_set_hooks.h"

namespace velmar {

ReconstructionConfiguration::ReconstructionConfiguration(bool alternativeValues) {
  fillConfigurationRecord(*this, [alternativeValues](auto& field, auto alternative) {
    if (alternativeValues) applyAlternative(field, alternative);
  });
}

VELMAR_DEFINE_CONFIGURATION_SET_HOOKS(ReconstructionConfiguration)

namespace {

// Guards processRecord(). Both are usable before any dynamic initialisation has run.
constinit std::mutex processRecordMutex;

ReconstructionConfiguration& processRecord() {
  // Built on first use, so a static initialiser elsewhere never sees it unconstructed, and from
  // the key table's defaults, as at start-up: a document loaded before the first use reaches it
  // only through a rebuild.
  static ReconstructionConfiguration record = [] {
    ReconstructionConfiguration builtIn(false);
    fillConfigurationRecordWithDefaults(builtIn);
    return builtIn;
  }();
  return record;
}

}  // namespace

ReconstructionConfiguration processReconstructionConfiguration() {
  std::lock_guard<std::mutex> lock(processRecordMutex);
  return processRecord();
}

void rebuildProcessReconstructionConfiguration(bool alternativeValues) {
  const ReconstructionConfiguration rebuilt(alternativeValues);
  std::lock_guard<std::mutex> lock(processRecordMutex);
  processRecord() = rebuilt;
}

}  // namespace velmar
