/*
 * Replaces the engine behind a real plugin with one that turns the module's commands into text.
 * The module asks the factory for a command and hands it to the engine, which logs and queues it
 * if enqueued, or runs it unlogged if executed. Queued commands wait until a test runs them, which
 * lets it choose when an activation is answered. The fixture builds all this anew for each test,
 * on a temporary directory of its own.
 */
#pragma once

// The image-tracking plugin module's test harness: recorded engine calls and a module with
// its tracker, collection and platform services.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/file_system.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/service/dv_command_factory.h"
#include "sdk/core/camera_parameters.h"
#include "sdk/core/plugin_parameter_collection.h"
#include "sdk/core/types/camera_frame.h"
#include "sdk/core/types/camera_frame_metadata.h"
#include "sdk/trackers/dovrel_ir_image_tracking_plugin_module.h"
#include "sdk/trackers/dovrel_ir_plugin.h"
#include "sdk/trackers/image_tracker_configuration.h"
#include "sdk/trackers/image_tracker_internal.h"

namespace zentavio::universal_sdk::dovrel_ir_image_tracking_plugin_module_test {

using Log = std::vector<std::string>;

// A command that names itself and runs a callable.
class NamedCommand : public velmar::DvBaseCommand {
 public:
  NamedCommand(std::string text, std::function<void()> run)
      : text_(std::move(text)), run_(std::move(run)) {}
  void execute() override {
    // Most commands carry no callable, and calling an empty std::function would throw.
    if (run_) run_();
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::function<void()> run_;
};

// Leaving out the callable gives a command that only shows up in the log and does nothing when
// run.
inline std::unique_ptr<velmar::DvBaseCommand> named(std::string text,
                                                    std::function<void()> run = {}) {
  return std::make_unique<NamedCommand>(std::move(text), std::move(run));
}

// The creators the image module uses, as named commands; the bounding-box answer is `boxes`.
class RecordingFactory : public velmar::DvCommandFactory {
 public:
  // The base gets null for all its parts; the overrides below need none of them, as they only
  // build named commands.
  RecordingFactory() : velmar::DvCommandFactory(nullptr, nullptr, nullptr, nullptr) {}

  std::unique_ptr<velmar::DvBaseCommand> createSetDatasetCommand(
      int32_t id, std::shared_ptr<velmar::DatasetBase> dataset, velmar::StatusCallback) override {
    // A missing dataset changes the text to "set 1 null", so it fails any expectation of "set 1".
    // The status callback is dropped, so setting a dataset is never answered.
    return named("set " + std::to_string(id) + (dataset ? "" : " null"));
  }
  std::unique_ptr<velmar::DvBaseCommand> createActivateDatasetCommand(
      int32_t id, velmar::StatusCallback done) override {
    // Unlike the other dataset commands, this one answers: running it calls back with a default
    // status. The callback is captured by value because the command runs long after this creator
    // has returned.
    return named("activate " + std::to_string(id), [done] {
      if (done) done(velmar::ReturnStatus{});
    });
  }
  std::unique_ptr<velmar::DvBaseCommand> createDeactivateDatasetCommand(
      int32_t id, velmar::StatusCallback) override {
    return named("deactivate " + std::to_string(id));
  }
  std::unique_ptr<velmar::DvBaseCommand> createDestroyDatasetCommand(
      int32_t id, velmar::StatusCallback) override {
    return named("destroy " + std::to_string(id));
  }
  std::unique_ptr<velmar::DvBaseCommand> createStopExtendedTrackingCommand(
      int32_t id, velmar::StatusCallback) override {
    return named("stop extended " + std::to_string(id));
  }
  std::unique_ptr<velmar::DvBaseCommand> createSetLowPowerModeCommand(
      bool enabled, velmar::DoneCallback) override {
    return named(std::string("low power ") + (enabled ? "on" : "off"));
  }
  std::unique_ptr<velmar::DvBaseCommand> createChangeDatasetPropertiesForTargetCommand(
      int32_t id, velmar::TargetTrackingProperties p, velmar::StatusCallback) override {
    // These fields do not appear in the logged text, so they are checked here. EXPECT lets the
    // function go on and return its command, which ASSERT could not do in a function returning a
    // value.
    EXPECT_FALSE(p.pyramidRequired);
    EXPECT_FALSE(p.auxiliaryFlag);
    EXPECT_EQ(p.recognitionKind, 1);
    return named("extended " + std::to_string(id) + " " + p.targetName +
                 (p.extended ? " on" : " off"));
  }
  std::unique_ptr<velmar::DvBaseCommand> createSetHDRecognitionCommand(
      bool enabled, velmar::DoneCallback) override {
    return named(std::string("hd ") + (enabled ? "on" : "off"));
  }
  std::unique_ptr<velmar::DvBaseCommand> createSetMaxNumberOfTargetsCommand(
      int32_t id, int32_t maximum, velmar::StatusCallback) override {
    return named("max " + std::to_string(id) + " " + std::to_string(maximum));
  }
  std::unique_ptr<velmar::DvBaseCommand> createGetBoundingBoxesCommand(
      velmar::BoundingBoxesCallback done) override {
    // The boxes are read when the command runs, not when it is created, so a test may fill them in
    // between. The captured pointer requires the factory to outlive the command.
    return named("boxes", [this, done] { done(boxes); });
  }

  velmar::BoundingBoxes boxes;
};

// An engine that logs the commands handed to it: enqueued ones wait for runQueued, executed
// ones run at once.
class RecordingEngine : public velmar::DovrelIr3dInterface {
 public:
  void processCameraFrame(const std::vector<sdk::ManagedCameraFrame>&) override {}
  void setUpdateCallback(velmar::UpdateCallback*) override {}
  void update() override {}
  void postProcessTrackers() override {}
  void postProcessTrackersDeferred() override {}
  void enableModelRendering() override {}
  void disableModelRendering() override {}
  velmar::DvCommandFactory* commandFactory() override { return &factory; }
  void enqueueCommand(std::unique_ptr<velmar::DvBaseCommand> command) override {
    // The cast relies on the command having come from this factory's overrides. The text is read
    // before the next line moves the command away.
    log.push_back(static_cast<NamedCommand&>(*command).text());
    queue.push_back(std::move(command));
  }
  // Runs the command on the caller's thread and leaves no log entry, so executed commands never
  // appear in a test's expected list.
  void executeCommand(std::unique_ptr<velmar::DvBaseCommand> command) override {
    command->execute();
  }
  void runQueued() {
    // Takes the whole queue first, so a command that enqueues another cannot disturb the loop; the
    // new one waits for the next call. The clear gives the moved-from vector a known empty state.
    auto commands = std::move(queue);
    queue.clear();
    for (auto& command : commands) command->execute();
  }
  // Empties the log but not the queue: commands already taken from the log still run at the next
  // runQueued.
  Log take() { return std::exchange(log, {}); }

  // Declared before the queue and so destroyed after it, which keeps the factory alive for
  // commands that point to it.
  RecordingFactory factory;
  Log log;
  std::vector<std::unique_ptr<velmar::DvBaseCommand>> queue;
};

inline std::string photo() { return std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png"; }

class ImageTrackingModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and the
    // result is read back from the same variable.
    std::string pattern = ::testing::TempDir() + "image_module_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    auto engine = std::make_unique<RecordingEngine>();
    // Taken before ownership moves to the plugin. The pointer is valid only as long as the plugin
    // keeps the engine, so it must not be used after TearDown.
    engine_ = engine.get();
    plugin_ = std::make_unique<DovrelIrPlugin>(std::move(engine));
    plugin_->initialize(directory_, parameters_);
    module_ =
        dynamic_cast<DovrelIrImageTrackingPluginModule*>(plugin_->getImageTrackingPluginModule());
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // The trackers go first, while plugin and module still exist, and the directory last, once
    // nothing set up on it remains.
    trackers_.clear();
    plugin_->deinitialize();
    plugin_.reset();
    common_code::removePath(directory_);
  }

  ImageTrackerInternal& addTracker(int mode = 0, int hdMode = 2, int maximum = 1,
                                   std::set<std::string> extended = {}) {
    auto configuration = std::make_shared<ImageTrackerConfigurationInternal>();
    configuration->trackerMode = mode;
    configuration->hdRecognitionMode = hdMode;
    configuration->maxTrackedTargets = maximum;
    configuration->extendedTargets = std::move(extended);
    // The tracker gets no collection resource; tests load one explicitly through load(), so
    // registration alone leaves it without a dataset.
    auto tracker = std::make_unique<ImageTrackerInternal>(
        std::shared_ptr<TargetCollectionResourceInternal>(), configuration,
        std::make_shared<sdk::ImageTrackerObserver>());
    tracker->setEnabledChangedHandler([](BaseTracker*, bool) {});
    module_->registerTracker(tracker.get());
    // Moving the unique_ptr leaves the tracker at its address, so the pointer just registered and
    // the returned reference survive growth of the vector.
    trackers_.push_back(std::move(tracker));
    return *trackers_.back();
  }
  // Loads the photograph as the tracker's collection; the completion's status.
  std::optional<sdk::CallStatus> load(ImageTrackerInternal& tracker,
                                      const std::string& path = photo()) {
    // Stays empty if the completion is never called. The callback writes to this local by
    // reference, so it must run before loadTargetCollection returns.
    std::optional<sdk::CallStatus> status;
    module_->loadTargetCollection(tracker, path,
                                  [&status](sdk::CallStatus s) { status = std::move(s); });
    return status;
  }

  std::string directory_;
  // Tests announce a frame size here. The two members below are built on its address, so it must
  // stay declared ahead of them.
  sdk::CameraParametersInternal cameraInternal_;
  sdk::CameraParameters camera_{&cameraInternal_};
  PluginParameterCollectionInternal parameters_{nullptr, &camera_, nullptr};
  RecordingEngine* engine_ = nullptr;
  std::unique_ptr<DovrelIrPlugin> plugin_;
  DovrelIrImageTrackingPluginModule* module_ = nullptr;
  std::vector<std::unique_ptr<ImageTrackerInternal>> trackers_;
};

}  // namespace zentavio::universal_sdk::dovrel_ir_image_tracking_plugin_module_test
