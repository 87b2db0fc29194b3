/*
 * Connects the SDK's plugin calls with the engine service and the tracking modules. The modules
 * exist only after initialize, and most calls find them by casting what is in a slot, so an empty
 * slot or another kind of module is skipped. A result travels from update into the service, back
 * through onUpdate and on to the modules, all before the immediate post-processing starts. The
 * graphics module is shared state: its mutex is held just long enough to copy or swap the pointer,
 * and calls on the module run on the copy.
 */
#include "sdk/trackers/dovrel_ir_plugin.h"

#include <sstream>
#include <utility>

#include "engine/configuration/load_engine_configuration.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "sdk/core/plugin_module.h"
#include "sdk/trackers/dovrel_ir_image_tracking_plugin_module.h"
#include "sdk/trackers/dovrel_ir_instant_tracking_plugin_module.h"
#include "sdk/trackers/dovrel_ir_object_tracking_plugin_module.h"
#include "sdk/trackers/tracking_module_common.h"

namespace zentavio::universal_sdk {

DovrelIrPlugin::DovrelIrPlugin(std::unique_ptr<velmar::DovrelIr3dInterface> service)
    : sdk::Plugin(kIdentifier), service_(std::move(service)) {
  if (service_ == nullptr) service_ = std::make_unique<velmar::DovrelIr3dService>(false);
  // Set for a service passed in as well as for one made here; the destructor takes it off again.
  service_->setUpdateCallback(this);
}

DovrelIrPlugin::~DovrelIrPlugin() {
  // Comes first so that no engine result can arrive at modules that are being taken down.
  service_->setUpdateCallback(nullptr);
  // Object-target loads finish on threads of their own and reach the service: their module
  // goes (cancelling them) while the service is still there.
  setObjectTrackingPluginModule(nullptr);
  {
    std::lock_guard lock(graphicsMutex_);
    graphicsModule_.reset();
  }
  service_.reset();
}

void DovrelIrPlugin::start(int value) {
  iteratePluginModules([&](sdk::PluginModule& module) { module.start(value); });
}

void DovrelIrPlugin::stop() {
  iteratePluginModules([](sdk::PluginModule& module) { module.stop(); });
}

void DovrelIrPlugin::cameraFramesAvailable(std::vector<sdk::ManagedCameraFrame>& frames) {
  iteratePluginModules([&](sdk::PluginModule& module) {
    if (auto* tracking = dynamic_cast<sdk::TrackingPluginModule*>(&module)) {
      tracking->cameraFrameAvailable(frames);
    }
  });
  // Outside the loop, so it does not depend on any module being enabled. The vector is passed on
  // by reference, so the engine gets the frames as the modules left them.
  service_->processCameraFrame(frames);
}

void DovrelIrPlugin::deviceMotionEvent(const sdk::DeviceRotationEvent& event) {
  if (auto* module =
          dynamic_cast<DovrelIrInstantTrackingPluginModule*>(getInstantTrackingPluginModule())) {
    module->processDeviceRotation(event);
  }
}

void DovrelIrPlugin::update() {
  const std::shared_ptr<DovrelIrGraphicsProcessingPluginModule> graphics =
      getGraphicsProcessingPluginModule();
  // Begin and end go to the same module even if another one is installed during the pass, because
  // the local pointer is used for both.
  if (graphics != nullptr) graphics->beginGraphicsWork();
  service_->update();
  if (graphics != nullptr) {
    // False because the hooks are already open here; true would make postProcess call begin and
    // end itself, nested in this pair.
    graphics->postProcess(false);
    graphics->endGraphicsWork();
  }
}

void DovrelIrPlugin::finishUpdate(sdk::RecognizedTargetsBucket& /*bucket*/) {
  iteratePluginModules([](sdk::PluginModule& module) { module.finishUpdate(); });
  const std::shared_ptr<DovrelIrGraphicsProcessingPluginModule> graphics =
      getGraphicsProcessingPluginModule();
  // No begin and end here: postProcessDeferred calls the hooks itself.
  if (graphics != nullptr) graphics->postProcessDeferred();
}

void DovrelIrPlugin::initialize(std::string pluginDirectory,
                                sdk::PluginParameterCollection& parameters) {
  setImageTrackingPluginModule(
      std::make_unique<DovrelIrImageTrackingPluginModule>(this, pluginDirectory));
  setObjectTrackingPluginModule(std::make_unique<DovrelIrObjectTrackingPluginModule>(this));
  setInstantTrackingPluginModule(std::make_unique<DovrelIrInstantTrackingPluginModule>(
      this, parameters.getRuntimeParameters(), parameters.getCameraParameters()));
  sdk::CameraParameters* camera = parameters.getCameraParameters();
  if (camera != nullptr) {
    // On a repeated initialize the handler leaves the earlier camera first, so only one camera
    // ever reports to this plugin. With a null camera the earlier registration stays as it is.
    if (cameraParameters_ != nullptr) cameraParameters_->removeFrameSizeChangedHandler(this);
    cameraParameters_ = camera;
    camera->addFrameSizeChangedHandler(this, [this](sdk::Size<int> size) {
      // The module is looked up on each size change rather than captured, so a module that was
      // replaced or removed in the meantime is never called through an old pointer.
      if (auto* module =
              dynamic_cast<DovrelIrImageTrackingPluginModule*>(getImageTrackingPluginModule())) {
        module->frameSizeChanged(size);
      }
    });
  }
}

void DovrelIrPlugin::deinitialize() {
  // Null means that no handler is registered, so a second call does nothing. The modules stay in
  // their slots.
  if (cameraParameters_ != nullptr) {
    cameraParameters_->removeFrameSizeChangedHandler(this);
    cameraParameters_ = nullptr;
  }
}

void DovrelIrPlugin::setSdkOption(int option) {
  // The plugin keeps no copy of the option: a call before initialize finds empty slots and has no
  // effect on the modules created later.
  if (auto* module =
          dynamic_cast<DovrelIrImageTrackingPluginModule*>(getImageTrackingPluginModule())) {
    module->setLoadOption(option);
  }
  if (auto* module =
          dynamic_cast<DovrelIrObjectTrackingPluginModule*>(getObjectTrackingPluginModule())) {
    module->setLoadOption(option);
  }
}

void DovrelIrPlugin::onUpdate(const velmar::FrameResult& result) {
  // Each getter takes the module mutex; the module is called after it returned.
  sdk::PluginModule* modules[] = {getImageTrackingPluginModule(), getObjectTrackingPluginModule(),
                                  getInstantTrackingPluginModule()};
  for (sdk::PluginModule* module : modules) {
    // The slots are read directly, so disabled modules receive results too. The cast gives null
    // for an empty slot.
    if (auto* receiver = dynamic_cast<EngineUpdateReceiver*>(module)) {
      receiver->onEngineUpdate(result);
    }
  }
}

void DovrelIrPlugin::createGraphicsProcessingPluginModule(int renderingApi) {
  std::shared_ptr<DovrelIrGraphicsProcessingPluginModule> module;
  if (renderingApi == 0 || renderingApi == 1) {
    module = std::make_shared<DovrelIrOpenGLGraphicsProcessingPluginModule>(this);
  } else if (renderingApi == 2) {
    module = std::make_shared<DovrelIrMetalGraphicsProcessingPluginModule>(this);
  } else {
    module = std::make_shared<DovrelIrD3DGraphicsProcessingPluginModule>(this);
  }
  setGraphicsProcessingPluginModule(std::move(module));
}

std::shared_ptr<DovrelIrGraphicsProcessingPluginModule>
DovrelIrPlugin::getGraphicsProcessingPluginModule() const {
  std::lock_guard lock(graphicsMutex_);
  return graphicsModule_;
}

void DovrelIrPlugin::setGraphicsProcessingPluginModule(
    std::shared_ptr<DovrelIrGraphicsProcessingPluginModule> module) {
  // Declared before the locked block so that the old module, if this was its last owner, is
  // destroyed after the mutex is released. Its destructor may then ask the plugin for the graphics
  // module without blocking itself.
  std::shared_ptr<DovrelIrGraphicsProcessingPluginModule> old;
  {
    std::lock_guard lock(graphicsMutex_);
    old = std::exchange(graphicsModule_, std::move(module));
  }
  // The old module goes when the last pass holding it ends.
}

sdk::CallStatus applyEngineConfigurationJson(const std::string& text) {
  std::istringstream document(text);
  return velmar::loadEngineConfiguration(document);
}

}  // namespace zentavio::universal_sdk
