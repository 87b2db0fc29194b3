#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/renderable_camera_frame.h"
#include "sdk/core/sensor_event.h"
#include "sdk/core/types/camera_frame.h"
#include "sdk/core/types/matrix4.h"

namespace zentavio::universal_sdk {
class ARBridgeInternal;
class BaseTracker;
}

namespace zentavio::sdk {

// A specialised part a plugin offers the core, looked up by kind through the plugin's module
// slots. Only enabled modules are visited by Plugin::iteratePluginModules. The flag may be read
// from any thread.
class PluginModule {
 public:
  explicit PluginModule(bool enabled = true) : enabled_(enabled) {}
  virtual ~PluginModule() = default;
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;

  bool isEnabled() const { return enabled_.load(); }
  void setEnabled(bool enabled) { enabled_.store(enabled); }

  // Hooks the owning plugin may call on its enabled modules, with the plugin's module mutex
  // held (they must not call the plugin's module getters or setters). Empty here.
  virtual void start(int /*value*/) {}
  virtual void stop() {}
  virtual void finishUpdate() {}

 private:
  std::atomic<bool> enabled_;
};

// A module that runs trackers of one kind. The computer-vision service registers every tracker
// with the module whose identifier the tracker names, asks whether an enabled tracker may keep
// running beside a new one, and tells the module of enabled changes. The defaults are those of
// a module that accepts everything and does nothing.
class TrackingPluginModule : public PluginModule {
 public:
  using PluginModule::PluginModule;

  // The camera delivery, before the engine sees it (camera thread, plugin's module mutex held).
  virtual void cameraFrameAvailable(std::vector<ManagedCameraFrame>& /*frames*/) {}
  virtual std::string getIdentifier() const { return std::string(); }
  virtual bool canRegisterTracker() { return true; }
  virtual void trackerEnabled(universal_sdk::BaseTracker* /*tracker*/) {}
  virtual void trackerDisabled(universal_sdk::BaseTracker* /*tracker*/) {}
  virtual void registerTracker(universal_sdk::BaseTracker* /*tracker*/) {}
  virtual void unregisterTracker(universal_sdk::BaseTracker* /*tracker*/) {}
  // The camera pose of the module's last results.
  virtual Matrix4 getLastCameraPose() { return Matrix4(); }
};

class ImageTrackingPluginModule : public TrackingPluginModule {
 public:
  using TrackingPluginModule::TrackingPluginModule;
};

class InstantTrackingPluginModule : public TrackingPluginModule {
 public:
  using TrackingPluginModule::TrackingPluginModule;
};

class ObjectTrackingPluginModule : public TrackingPluginModule {
 public:
  using TrackingPluginModule::TrackingPluginModule;
};

// A module through which a plugin bridges to a platform AR framework. A bridge attaches itself
// when it is made and detaches when it goes; the module binds the bridge's request handlers in
// attachBridge and must not use the bridge after detachBridge.
class ARBridgePluginModule : public PluginModule {
 public:
  using PluginModule::PluginModule;

  virtual void attachBridge(universal_sdk::ARBridgeInternal* /*bridge*/) {}
  virtual void detachBridge(universal_sdk::ARBridgeInternal* /*bridge*/) {}
};

// A module through which a plugin supplies device-motion events. The device-motion service
// binds the two handlers when the plugin is added; the plugin sends its events through
// sendRotationEvent and sendOrientationEvent, on its own thread. An event with no handler bound
// is dropped.
class DeviceMotionInputPluginModule : public PluginModule {
 public:
  using PluginModule::PluginModule;

  void setRotationEventHandler(std::function<void(const DeviceRotationEvent&)> handler) {
    std::lock_guard lock(handlersMutex_);
    rotationEventHandler_ = std::move(handler);
  }
  void setOrientationEventHandler(std::function<void(const DeviceOrientationEvent&)> handler) {
    std::lock_guard lock(handlersMutex_);
    orientationEventHandler_ = std::move(handler);
  }
  void sendRotationEvent(const DeviceRotationEvent& event) {
    std::lock_guard lock(handlersMutex_);
    if (rotationEventHandler_) rotationEventHandler_(event);
  }
  void sendOrientationEvent(const DeviceOrientationEvent& event) {
    std::lock_guard lock(handlersMutex_);
    if (orientationEventHandler_) orientationEventHandler_(event);
  }

 private:
  std::mutex handlersMutex_;  // guards the two handlers, held while one runs
  std::function<void(const DeviceRotationEvent&)> rotationEventHandler_;
  std::function<void(const DeviceOrientationEvent&)> orientationEventHandler_;
};

// A module the platform attaches to its rendering system. Every render pass calls beginRender on
// every attached module, then endRender on every one, on the render thread with the rendering
// device (the platform's current GL context handle) and the pass's frame bucket.
class RenderingPluginModule : public PluginModule {
 public:
  using PluginModule::PluginModule;

  virtual void beginRender(void* /*device*/, RenderableCameraFrameBucket& /*bucket*/) {}
  virtual void endRender(void* /*device*/, RenderableCameraFrameBucket& /*bucket*/) {}
};

}  // namespace zentavio::sdk
