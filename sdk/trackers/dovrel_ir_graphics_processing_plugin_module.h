#pragma once

namespace zentavio::universal_sdk {

class DovrelIrPlugin;

// The engine plugin's link to the rendering side of the engine: it runs the engine's tracker
// post-processing between the graphics hooks. The variants differ only in whether the
// rendering API they stand for is supported. Render loop only.
class DovrelIrGraphicsProcessingPluginModule {
 public:
  // The plugin is not owned and outlives the module.
  explicit DovrelIrGraphicsProcessingPluginModule(DovrelIrPlugin* plugin) : plugin_(plugin) {}
  virtual ~DovrelIrGraphicsProcessingPluginModule() = default;
  DovrelIrGraphicsProcessingPluginModule(const DovrelIrGraphicsProcessingPluginModule&) = delete;
  DovrelIrGraphicsProcessingPluginModule& operator=(const DovrelIrGraphicsProcessingPluginModule&) =
      delete;

  // The engine's postProcessTrackers, wrapped in the two hooks when withHooks is set.
  virtual void postProcess(bool withHooks);
  // The engine's postProcessTrackersDeferred between the two hooks.
  virtual void postProcessDeferred();
  virtual void beginGraphicsWork() {}
  virtual void endGraphicsWork() {}
  virtual bool isSupported() { return false; }

 protected:
  DovrelIrPlugin* plugin() const { return plugin_; }

 private:
  DovrelIrPlugin* plugin_;  // not owned
};

class DovrelIrOpenGLGraphicsProcessingPluginModule : public DovrelIrGraphicsProcessingPluginModule {
 public:
  using DovrelIrGraphicsProcessingPluginModule::DovrelIrGraphicsProcessingPluginModule;
  bool isSupported() override { return true; }
};

class DovrelIrMetalGraphicsProcessingPluginModule : public DovrelIrGraphicsProcessingPluginModule {
 public:
  using DovrelIrGraphicsProcessingPluginModule::DovrelIrGraphicsProcessingPluginModule;
  bool isSupported() override { return true; }
};

class DovrelIrD3DGraphicsProcessingPluginModule : public DovrelIrGraphicsProcessingPluginModule {
 public:
  using DovrelIrGraphicsProcessingPluginModule::DovrelIrGraphicsProcessingPluginModule;
  bool isSupported() override { return true; }
};

}  // namespace zentavio::universal_sdk
