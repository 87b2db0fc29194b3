#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/service/dovrel_ir3d_interface.h"
#include "engine/service/update_callback.h"
#include "sdk/core/camera_parameters.h"
#include "sdk/core/plugin.h"
#include "sdk/core/plugin_parameter_collection.h"
#include "sdk/core/types/call_status.h"
#include "sdk/trackers/dovrel_ir_graphics_processing_plugin_module.h"

namespace zentavio::universal_sdk {

// The engine plugin: camera deliveries enter the engine through it and every engine result
// leaves through it. It owns the engine service, holds the three tracking modules in the
// plugin's slots and one graphics-processing module, and is the engine's update callback:
// each result goes to the tracking modules that implement EngineUpdateReceiver, in the order
// image, object, instant.
//
// Threads: deliveries on the camera thread; update, finishUpdate and the results on the render
// loop; dataset identifiers from any thread (an atomic counter). graphicsMutex_ guards the
// graphics module, which may be replaced while a running SDK's render loop updates the plugin;
// update and finishUpdate keep a reference to it for their pass.
class DovrelIrPlugin : public sdk::Plugin, public velmar::UpdateCallback {
 public:
  static constexpr const char* kIdentifier = "com.zentavio.dovrelir";

  // The engine service; null creates the engine's own (recognition as worker-pool tasks).
  explicit DovrelIrPlugin(std::unique_ptr<velmar::DovrelIr3dInterface> service = nullptr);
  // Removes the update callback first, then deletes the graphics module, the service and, in
  // the base, the modules.
  ~DovrelIrPlugin() override;

  // Plugin: start and stop fan out to the enabled modules; deliveries go to the enabled
  // tracking modules, then to the engine (always, even with every module disabled).
  // Creates the image module over "<pluginDirectory>/dovrelir_image_tracking/" and hands it the
  // camera's frame-size changes (keyed by the plugin) until deinitialize.
  void initialize(std::string pluginDirectory, sdk::PluginParameterCollection& parameters) override;
  void deinitialize() override;
  // Stored in the image and object modules.
  void setSdkOption(int option) override;
  void start(int value) override;
  void stop() override;
  void cameraFramesAvailable(std::vector<sdk::ManagedCameraFrame>& frames) override;
  // Rotations go to the instant module; orientation events are ignored.
  using sdk::Plugin::deviceMotionEvent;
  void deviceMotionEvent(const sdk::DeviceRotationEvent& event) override;
  // The engine update (its result arrives through onUpdate), then, when a graphics module
  // exists, the immediate post-processing between the graphics hooks.
  void update() override;
  // The modules' finishUpdate, then the deferred post-processing when a graphics module exists.
  void finishUpdate(sdk::RecognizedTargetsBucket& bucket) override;

  // velmar::UpdateCallback
  void onUpdate(const velmar::FrameResult& result) override;

  velmar::DovrelIr3dInterface* getService() const { return service_.get(); }
  // The next dataset identifier (1 first), unique across threads.
  int32_t nextDatasetId() { return datasetIdCounter_.fetch_add(1); }
  int32_t peekNextDatasetId() const { return datasetIdCounter_.load(); }

  // Replaces the graphics module by the variant of the rendering API: below 0 and above 2
  // Direct3D, 0 and 1 OpenGL, 2 Metal.
  void createGraphicsProcessingPluginModule(int renderingApi);
  std::shared_ptr<DovrelIrGraphicsProcessingPluginModule> getGraphicsProcessingPluginModule()
      const;
  // Installs a module of the caller's (tests and platforms with their own hooks).
  void setGraphicsProcessingPluginModule(
      std::shared_ptr<DovrelIrGraphicsProcessingPluginModule> module);

 private:
  std::atomic<int32_t> datasetIdCounter_{1};
  sdk::CameraParameters* cameraParameters_ = nullptr;  // while the frame-size handler is in
  std::unique_ptr<velmar::DovrelIr3dInterface> service_;
  mutable std::mutex graphicsMutex_;  // guards graphicsModule_
  std::shared_ptr<DovrelIrGraphicsProcessingPluginModule> graphicsModule_;
};

// Loads an engine configuration document from text (engine/configuration's loader): success,
// or code 1 (not JSON) or 2 (no "Version") in "ConfigurationInterface", with every override
// cleared either way.
sdk::CallStatus applyEngineConfigurationJson(const std::string& text);

}  // namespace zentavio::universal_sdk
