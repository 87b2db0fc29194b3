/*
 * Lets a test check the order of calls across the plugin, its engine and its modules, because
 * every recorder here writes plain text entries to one shared CallLog. The fixture owns the log
 * and the plugin, gives the plugin a recording engine on construction, and adds recording modules
 * through installModules. An engine update logs itself and then reports a fixed result through the
 * registered callback, and a module that is handed this result logs its frame id. The recorders
 * hold the log by reference, so it has to outlive them.
 */
#pragma once

// The engine plugin's test harness.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "engine/configuration/configuration_container.h"
#include "engine/configuration/configuration_test_support.h"
#include "engine/foundation/image/layer.h"
#include "engine/frame/camera_frame_test_support.h"
#include "sdk/core/call_log_test_support.h"
#include "sdk/core/plugin_module.h"
#include "sdk/core/recognized_targets_bucket.h"
#include "sdk/trackers/dovrel_ir_graphics_processing_plugin_module.h"
#include "sdk/trackers/dovrel_ir_plugin.h"
#include "sdk/trackers/image_tracker_internal.h"
#include "sdk/trackers/tracking_module_common.h"

namespace zentavio::universal_sdk::dovrel_ir_plugin_test {

using sdk::testing::CallLog;

// An engine that records its calls; update reports one result with frame id 5.
class RecordingEngine : public velmar::DovrelIr3dInterface {
 public:
  explicit RecordingEngine(CallLog& log) : log_(log) {}
  void processCameraFrame(const std::vector<sdk::ManagedCameraFrame>& frames) override {
    log_.add("engine.frames " + std::to_string(frames.size()));
  }
  // The callback is kept as a raw pointer and not owned, so it must stay valid until it is
  // replaced or the last update has run.
  void setUpdateCallback(velmar::UpdateCallback* callback) override { callback_ = callback; }
  void update() override {
    log_.add("engine.update");
    velmar::FrameResult result;
    result.frameId = 5;
    // The callback runs inside update, so "engine.update" is in the log before anything the
    // receivers add. Without a registered callback the result is dropped.
    if (callback_ != nullptr) callback_->onUpdate(result);
  }
  void postProcessTrackers() override { log_.add("engine.postProcessTrackers"); }
  void postProcessTrackersDeferred() override { log_.add("engine.postProcessTrackersDeferred"); }
  void enableModelRendering() override {}
  void disableModelRendering() override {}
  velmar::DvCommandFactory* commandFactory() override { return nullptr; }
  // The command arrives by value, so it is destroyed unexecuted when the call returns, and no log
  // entry is made.
  void enqueueCommand(std::unique_ptr<velmar::DvBaseCommand>) override {}
  void executeCommand(std::unique_ptr<velmar::DvBaseCommand>) override {}

 private:
  CallLog& log_;
  velmar::UpdateCallback* callback_ = nullptr;
};

// A tracking module of one kind that records what the plugin hands it.
template <typename Kind>
class RecordingModule : public Kind, public EngineUpdateReceiver {
 public:
  // The name becomes the prefix of each entry, which tells modules apart in the shared log:
  // "image" with one frame gives "image.frames 1".
  RecordingModule(std::string name, CallLog& log, bool enabled = true)
      : Kind(enabled), name_(std::move(name)), log_(log) {}
  void start(int value) override { log_.add(name_ + ".start " + std::to_string(value)); }
  void stop() override { log_.add(name_ + ".stop"); }
  void finishUpdate() override { log_.add(name_ + ".finishUpdate"); }
  void cameraFrameAvailable(std::vector<sdk::ManagedCameraFrame>& frames) override {
    log_.add(name_ + ".frames " + std::to_string(frames.size()));
  }
  void onEngineUpdate(const velmar::FrameResult& result) override {
    log_.add(name_ + ".result " + std::to_string(result.frameId));
  }

 private:
  std::string name_;
  CallLog& log_;
};

// Graphics hooks recorded into the same log as the engine.
class RecordingGraphicsModule : public DovrelIrOpenGLGraphicsProcessingPluginModule {
 public:
  RecordingGraphicsModule(DovrelIrPlugin* plugin, CallLog& log)
      : DovrelIrOpenGLGraphicsProcessingPluginModule(plugin), log_(log) {}
  void beginGraphicsWork() override { log_.add("graphics.begin"); }
  void endGraphicsWork() override { log_.add("graphics.end"); }

 private:
  CallLog& log_;
};

class DovrelIrPluginTest : public ::testing::Test {
 protected:
  DovrelIrPluginTest() : plugin_(std::make_unique<RecordingEngine>(log_)) {}

  void installModules(bool enabled) {
    plugin_.setImageTrackingPluginModule(
        std::make_unique<RecordingModule<sdk::ImageTrackingPluginModule>>("image", log_, enabled));
    plugin_.setObjectTrackingPluginModule(
        std::make_unique<RecordingModule<sdk::ObjectTrackingPluginModule>>("object", log_,
                                                                           enabled));
    plugin_.setInstantTrackingPluginModule(
        std::make_unique<RecordingModule<sdk::InstantTrackingPluginModule>>("instant", log_,
                                                                            enabled));
    // Clears whatever the setters above caused to be logged, so a test's expectations start from
    // an empty log.
    log_.clear();
  }

  // Declared before plugin_ because members are built in order and destroyed in reverse: the
  // engine takes a reference to the log during construction and may still write to it while the
  // plugin is torn down.
  CallLog log_;
  DovrelIrPlugin plugin_;
  RecognizedTargetsBucketInternal bucket_;
};

}  // namespace zentavio::universal_sdk::dovrel_ir_plugin_test
