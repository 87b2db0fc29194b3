/*
 * Runs the engine's tracker post-processing through the plugin's service; the deferred form is
 * placed between the graphics hooks every time, the direct one only when its caller asks.
 */
#include "sdk/trackers/dovrel_ir_graphics_processing_plugin_module.h"

#include "engine/service/dovrel_ir3d_interface.h"
#include "sdk/trackers/dovrel_ir_plugin.h"

namespace zentavio::universal_sdk {

void DovrelIrGraphicsProcessingPluginModule::postProcess(bool withHooks) {
  if (withHooks) beginGraphicsWork();
  plugin_->getService()->postProcessTrackers();
  if (withHooks) endGraphicsWork();
}

void DovrelIrGraphicsProcessingPluginModule::postProcessDeferred() {
  beginGraphicsWork();
  plugin_->getService()->postProcessTrackersDeferred();
  endGraphicsWork();
}

}  // namespace zentavio::universal_sdk
