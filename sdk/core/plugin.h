#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sdk/core/camera_frame_input_plugin_module.h"
#include "sdk/core/plugin_module.h"
#include "sdk/core/plugin_parameter_collection.h"
#include "sdk/core/types/camera_frame.h"

namespace zentavio::sdk {

class DeviceRotationEvent;
class DeviceOrientationEvent;
class RecognizedTargetsBucket;

// The unit through which functionality outside the SDK core enters it: an identifier, an
// enabled flag, the lifecycle and per-frame hooks the plugin manager calls (empty here), and
// seven module slots the core looks up by kind. Held by std::shared_ptr.
//
// Threads: the module mutex guards the slots and the set of tracking modules, held only for a
// getter, a setter or iteratePluginModules. The enabled flag is set from the application's
// thread and read by the plugin manager's update; a change takes effect at that update. The
// hooks run on their callers' threads: camera hooks on the camera thread, device-motion hooks
// on the sensor thread, update and finishUpdate on the render loop.
class Plugin {
 public:
  explicit Plugin(std::string identifier);
  // Deletes the modules from the rendering slot back to the image-tracking slot.
  virtual ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  virtual void initialize(std::string /*pluginDirectory*/,
                          PluginParameterCollection& /*parameters*/) {}
  virtual void setSdkOption(int /*option*/) {}
  virtual void stop() {}
  virtual void start(int /*value*/) {}
  virtual void deinitialize() {}
  virtual void prepareCameraFrames(std::vector<ManagedCameraFrame>& /*frames*/) {}
  virtual void cameraFramesAvailable(std::vector<ManagedCameraFrame>& /*frames*/) {}
  virtual void deviceMotionEvent(const DeviceRotationEvent& /*event*/) {}
  virtual void deviceMotionEvent(const DeviceOrientationEvent& /*event*/) {}
  virtual void update() {}
  virtual void finishUpdate(RecognizedTargetsBucket& /*bucket*/) {}

  virtual const std::string& getIdentifier() const { return identifier_; }
  virtual void setEnabled(bool enabled) { enabled_.store(enabled); }
  virtual bool isEnabled() const { return enabled_.load(); }
  virtual bool canRunWithOtherPlugins() const { return true; }
  virtual bool canRunModulesTogether() const { return true; }

  // Getters: the slot's module (null when empty), valid while the plugin holds it.
  ImageTrackingPluginModule* getImageTrackingPluginModule() const;
  InstantTrackingPluginModule* getInstantTrackingPluginModule() const;
  ObjectTrackingPluginModule* getObjectTrackingPluginModule() const;
  ARBridgePluginModule* getARBridgePluginModule() const;
  CameraFrameInputPluginModule* getCameraFrameInputPluginModule() const;
  DeviceMotionInputPluginModule* getDeviceMotionInputPluginModule() const;
  RenderingPluginModule* getRenderingPluginModule() const;

  // Setters: the module replaces the slot's one, which is deleted under the module mutex (its
  // destructor must not call the plugin's getters); null empties the slot. A plugin fills its
  // slots in initialize. The tracking modules are also kept in the module set.
  void setImageTrackingPluginModule(std::unique_ptr<ImageTrackingPluginModule> module);
  void setInstantTrackingPluginModule(std::unique_ptr<InstantTrackingPluginModule> module);
  void setObjectTrackingPluginModule(std::unique_ptr<ObjectTrackingPluginModule> module);
  void setARBridgePluginModule(std::unique_ptr<ARBridgePluginModule> module);
  void setCameraFrameInputPluginModule(std::unique_ptr<CameraFrameInputPluginModule> module);
  void setDeviceMotionInputPluginModule(std::unique_ptr<DeviceMotionInputPluginModule> module);
  void setRenderingPluginModule(std::unique_ptr<RenderingPluginModule> module);

  // Calls visit on every enabled module of the set, in the set's order, under the module mutex:
  // visit must not call the plugin's module getters or setters.
  void iteratePluginModules(const std::function<void(PluginModule&)>& visit) const;

 private:
  template <typename Module>
  void replaceTrackingModule(std::unique_ptr<Module>& slot, std::unique_ptr<Module> module);

  const std::string identifier_;
  std::atomic<bool> enabled_{true};
  mutable std::mutex moduleMutex_;   // guards the slots and modules_
  std::set<PluginModule*> modules_;  // the modules in the three tracking slots
  std::unique_ptr<ImageTrackingPluginModule> imageTrackingModule_;
  std::unique_ptr<InstantTrackingPluginModule> instantTrackingModule_;
  std::unique_ptr<ObjectTrackingPluginModule> objectTrackingModule_;
  std::unique_ptr<ARBridgePluginModule> arBridgeModule_;
  std::unique_ptr<CameraFrameInputPluginModule> cameraFrameInputModule_;
  std::unique_ptr<DeviceMotionInputPluginModule> deviceMotionInputModule_;
  std::unique_ptr<RenderingPluginModule> renderingModule_;
};

}  // namespace zentavio::sdk
