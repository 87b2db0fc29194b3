#pragma once

#include <atomic>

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

 private:
  std::atomic<bool> enabled_;
};

// A module that runs trackers of one kind.
class TrackingPluginModule : public PluginModule {
 public:
  using PluginModule::PluginModule;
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

// A module through which a plugin bridges to a platform AR framework.
class ARBridgePluginModule : public PluginModule {
 public:
  using PluginModule::PluginModule;
};

// A module through which a plugin supplies device-motion events.
class DeviceMotionInputPluginModule : public PluginModule {
 public:
  using PluginModule::PluginModule;
};

// A module the platform attaches to its rendering system.
class RenderingPluginModule : public PluginModule {
 public:
  using PluginModule::PluginModule;
};

}  // namespace zentavio::sdk
