/*
 * Lets a test follow and steer plugin callbacks, including ones on other threads. The recording
 * plugin and observer turn each callback into a line of a shared call log, prefixed with their
 * identifier, so a test can compare the order across several objects. Optional callbacks let a
 * test run code inside a hook, for example to block it at a gate. The log is held by reference and
 * must outlive the objects that write to it.
 */
#pragma once

// Test plugins and a test delegate for the plugin manager's and camera service's tests.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/call_log_test_support.h"
#include "sdk/core/plugin.h"
#include "sdk/core/plugin_manager.h"
#include "sdk/core/plugin_manager_internal.h"

namespace zentavio::sdk::testing {

// A gate a hook waits at until the test opens it; `entered` tells the test a hook is waiting.
class Gate {
 public:
  // Counts the caller as entered before blocking, so the test learns of it while the hook is held.
  // There is no timeout: the hook stays blocked until open is called.
  void wait() {
    std::unique_lock lock(mutex_);
    ++entered_;
    // Hooks and the test wait on the same condition variable for different conditions, so all are
    // woken and each checks its own.
    changed_.notify_all();
    // Waiting releases the mutex, which lets open and waitUntilEntered take it. If the gate is
    // already open, the predicate holds and the call returns at once.
    changed_.wait(lock, [&] { return open_; });
  }
  // The count is a running total that is never lowered, so waitUntilEntered(2) returns after the
  // second entry even if the first hook has already left.
  void waitUntilEntered(int count = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    // The gate never closes again; later hooks pass straight through but are still counted.
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// Records every hook; frames as "id:frames N" with the frame ids' count. Optional code runs
// inside update and inside cameraFramesAvailable.
class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(std::string identifier, CallLog& log)
      : Plugin(std::move(identifier)), log_(log) {}

  void initialize(std::string pluginDirectory, PluginParameterCollection& parameters) override {
    // For a plugin "p", directory "/plugins" and a non-null runtime handle, the entry is
    // "p:initialize /plugins with runtime".
    record("initialize " + pluginDirectory +
           (parameters.getRuntimeParameters() != nullptr ? " with runtime" : ""));
    if (onInitialize) onInitialize();
  }
  void setSdkOption(int option) override { record("setSdkOption " + std::to_string(option)); }
  void stop() override { record("stop"); }
  void start(int value) override { record("start " + std::to_string(value)); }
  void deinitialize() override { record("deinitialize"); }
  void prepareCameraFrames(std::vector<ManagedCameraFrame>& frames) override {
    record("prepare " + std::to_string(frames.size()));
  }
  void cameraFramesAvailable(std::vector<ManagedCameraFrame>& frames) override {
    record("frames " + std::to_string(frames.size()));
    // Raised before onFrames runs, so a test that holds the hook there already sees this batch
    // counted. Batches of 3 and 2 frames give 5.
    framesSeen += static_cast<int>(frames.size());
    if (onFrames) onFrames(frames);
  }
  void update() override {
    record("update");
    if (onUpdate) onUpdate();
  }
  void finishUpdate(RecognizedTargetsBucket& /*bucket*/) override { record("finishUpdate"); }

  // An empty callback is skipped. These members have no lock, so set them before another thread
  // can run the hooks.
  std::function<void()> onInitialize;
  std::function<void()> onUpdate;
  std::function<void(std::vector<ManagedCameraFrame>&)> onFrames;
  std::atomic<int> framesSeen{0};

 private:
  void record(const std::string& what) { log_.add(getIdentifier() + ":" + what); }

  CallLog& log_;
};

class RecordingPluginObserver : public PluginManagerObserver {
 public:
  RecordingPluginObserver(std::string id, CallLog& log) : id_(std::move(id)), log_(log) {}
  void pluginAdded(Plugin& plugin) override { log_.add(id_ + ":added " + plugin.getIdentifier()); }
  void pluginRemoved(Plugin& plugin) override {
    log_.add(id_ + ":removed " + plugin.getIdentifier());
  }
  void pluginEnabled(Plugin& plugin) override {
    log_.add(id_ + ":enabled " + plugin.getIdentifier());
  }
  void pluginDisabled(Plugin& plugin) override {
    log_.add(id_ + ":disabled " + plugin.getIdentifier());
  }

 private:
  std::string id_;
  CallLog& log_;
};

class TestPluginDelegate : public universal_sdk::PluginManagerInternalDelegate {
 public:
  std::string getPluginDirectory() override { return "/plugins"; }
  // The collection points into this delegate, which must therefore outlive every use of the
  // handles. The tracking handle is null.
  universal_sdk::PluginParameterCollectionInternal createPluginParameterCollection() override {
    return universal_sdk::PluginParameterCollectionInternal(&runtimeParameters, &cameraParameters,
                                                            nullptr);
  }
  bool isRunning() override { return running.load(); }

  // Atomic, so a test can flip it while another thread asks isRunning.
  std::atomic<bool> running{false};
  RuntimeParameters runtimeParameters;
  CameraParameters cameraParameters;
};

}  // namespace zentavio::sdk::testing
