#include "sdk/trackers/dovrel_ir_image_tracking_plugin_module.h"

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
#include "sdk/trackers/dovrel_ir_plugin.h"
#include "sdk/trackers/image_tracker_configuration.h"
#include "sdk/trackers/image_tracker_internal.h"

namespace zentavio::universal_sdk {
namespace {

using Log = std::vector<std::string>;

// A command that names itself and runs a callable.
class NamedCommand : public velmar::DvBaseCommand {
 public:
  NamedCommand(std::string text, std::function<void()> run)
      : text_(std::move(text)), run_(std::move(run)) {}
  void execute() override {
    if (run_) run_();
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::function<void()> run_;
};

std::unique_ptr<velmar::DvBaseCommand> named(std::string text, std::function<void()> run = {}) {
  return std::make_unique<NamedCommand>(std::move(text), std::move(run));
}

// The creators the image module uses, as named commands; the bounding-box answer is `boxes`.
class RecordingFactory : public velmar::DvCommandFactory {
 public:
  RecordingFactory() : velmar::DvCommandFactory(nullptr, nullptr, nullptr, nullptr) {}

  std::unique_ptr<velmar::DvBaseCommand> createSetDatasetCommand(
      int32_t id, std::shared_ptr<velmar::DatasetBase> dataset,
      velmar::StatusCallback) override {
    return named("set " + std::to_string(id) + (dataset ? "" : " null"));
  }
  std::unique_ptr<velmar::DvBaseCommand> createActivateDatasetCommand(
      int32_t id, velmar::StatusCallback done) override {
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
    log.push_back(static_cast<NamedCommand&>(*command).text());
    queue.push_back(std::move(command));
  }
  void executeCommand(std::unique_ptr<velmar::DvBaseCommand> command) override {
    command->execute();
  }
  void runQueued() {
    auto commands = std::move(queue);
    queue.clear();
    for (auto& command : commands) command->execute();
  }
  Log take() { return std::exchange(log, {}); }

  RecordingFactory factory;
  Log log;
  std::vector<std::unique_ptr<velmar::DvBaseCommand>> queue;
};

std::string photo() { return std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png"; }

velmar::TrackingResult trackingResult(const std::string& name) {
  velmar::TrackingResult r;
  r.target.name = name;
  r.target.width = 300;
  r.target.height = 200;
  r.trackingState = 1;
  return r;
}

std::vector<std::string> namesOf(const ConvertedFrameResult<ImageTargetRecord>& result) {
  std::vector<std::string> names;
  for (const ImageTargetRecord& record : result.records) names.push_back(record.targetName);
  return names;
}

class ImageTrackingModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "image_module_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    auto engine = std::make_unique<RecordingEngine>();
    engine_ = engine.get();
    plugin_ = std::make_unique<DovrelIrPlugin>(std::move(engine));
    plugin_->initialize(directory_, parameters_);
    module_ = dynamic_cast<DovrelIrImageTrackingPluginModule*>(
        plugin_->getImageTrackingPluginModule());
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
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
    auto tracker = std::make_unique<ImageTrackerInternal>(
        nullptr, configuration, std::make_shared<sdk::ImageTrackerObserver>());
    tracker->setEnabledChangedHandler([](BaseTracker*, bool) {});
    module_->registerTracker(tracker.get());
    trackers_.push_back(std::move(tracker));
    return *trackers_.back();
  }
  // Loads the photograph as the tracker's collection; the completion's status.
  std::optional<sdk::CallStatus> load(ImageTrackerInternal& tracker,
                                      const std::string& path = photo()) {
    std::optional<sdk::CallStatus> status;
    module_->loadTargetCollection(tracker, path,
                                  [&status](sdk::CallStatus s) { status = std::move(s); });
    return status;
  }

  std::string directory_;
  sdk::CameraParametersInternal cameraInternal_;
  sdk::CameraParameters camera_{&cameraInternal_};
  PluginParameterCollectionInternal parameters_{nullptr, &camera_, nullptr};
  RecordingEngine* engine_ = nullptr;
  std::unique_ptr<DovrelIrPlugin> plugin_;
  DovrelIrImageTrackingPluginModule* module_ = nullptr;
  std::vector<std::unique_ptr<ImageTrackerInternal>> trackers_;
};

TEST_F(ImageTrackingModuleTest, InitializationMakesADisabledModuleWithItsWorkingDirectory) {
  EXPECT_FALSE(module_->isEnabled());
  EXPECT_EQ(module_->getIdentifier(), "com.zentavio.dovrelir_image_tracking_module");
  EXPECT_EQ(module_->getWorkingDirectory(), directory_ + "/dovrelir_image_tracking/");
  EXPECT_NE(common_code::openDirectory(module_->getWorkingDirectory()), nullptr);
  addTracker();
  EXPECT_TRUE(module_->isEnabled());
}

TEST_F(ImageTrackingModuleTest, ATrackersDatasetFollowsItsEnabledStateAndGoesWithIt) {
  ImageTrackerInternal& tracker = addTracker(1, 2, 3, {"a", "b"});
  const auto status = load(tracker);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->succeeded());
  EXPECT_EQ(engine_->take(), (Log{"set 1"}));

  tracker.setEnabled(false);
  EXPECT_EQ(engine_->take(), (Log{"deactivate 1", "extended 1 a off", "extended 1 b off"}));
  tracker.setEnabled(true);
  EXPECT_EQ(engine_->take(), (Log{"max 1 3", "extended 1 a on", "extended 1 b on",
                                  "low power on", "activate 1"}));
  // The listener stays while enabled: a change sends the difference.
  tracker.setExtendedTargets({"b", "c"});
  EXPECT_EQ(engine_->take(), (Log{"extended 1 a off", "extended 1 c on"}));
  tracker.stopExtendedTracking();
  EXPECT_EQ(engine_->take(), (Log{"stop extended 1"}));

  module_->unregisterTracker(&tracker);
  EXPECT_EQ(engine_->take(), (Log{"destroy 1"}));
  module_->unregisterTracker(&tracker);
  EXPECT_TRUE(engine_->take().empty());
}

TEST_F(ImageTrackingModuleTest, StoppingExtendedTrackingReachesOnlyTheCallersDataset) {
  ImageTrackerInternal& first = addTracker();
  ImageTrackerInternal& second = addTracker();
  load(first);
  load(second);
  engine_->take();
  second.stopExtendedTracking();
  EXPECT_EQ(engine_->take(), (Log{"stop extended 2"}));
}

TEST_F(ImageTrackingModuleTest, ASecondCollectionReplacesTheDatasetUnderItsId) {
  ImageTrackerInternal& tracker = addTracker();
  load(tracker);
  load(tracker);
  EXPECT_EQ(engine_->take(), (Log{"set 1", "destroy 1", "set 1"}));
  EXPECT_EQ(plugin_->peekNextDatasetId(), 2);
}

TEST_F(ImageTrackingModuleTest, AnUnreadableCollectionFailsWithoutADataset) {
  ImageTrackerInternal& tracker = addTracker();
  const std::string path = directory_ + "/missing.wtc";
  const auto status = load(tracker, path);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->succeeded());
  EXPECT_EQ(status->error.getCode(), 1001);
  EXPECT_EQ(status->error.getDomain(), "com.zentavio.computer_vision_interface");
  EXPECT_EQ(status->error.getMessage(),
            "Unable to create dataset from given target collection resource '" + path + "'.");
  EXPECT_TRUE(engine_->take().empty());
  tracker.setEnabled(false);  // no dataset: nothing to deactivate
  EXPECT_TRUE(engine_->take().empty());
}

TEST_F(ImageTrackingModuleTest, ACollectionForAnUnregisteredTrackerCallsNoCompletion) {
  ImageTrackerInternal& tracker = addTracker();
  module_->unregisterTracker(&tracker);
  EXPECT_FALSE(load(tracker).has_value());
  EXPECT_FALSE(load(tracker, directory_ + "/missing.wtc").has_value());
  EXPECT_TRUE(engine_->take().empty());
}

TEST_F(ImageTrackingModuleTest, ResultsSkipOneUpdateAfterActivationAndSplitByDataset) {
  ImageTrackerInternal& first = addTracker();
  ImageTrackerInternal& second = addTracker();
  load(first);
  load(second);
  velmar::FrameResult frame;
  frame.frameId = 7;
  frame.timestamp = 70;
  frame.timescale = 1000;
  frame.trackingResults[1]["x"] = trackingResult("one");
  frame.trackingResults[2]["y"] = trackingResult("two");
  module_->onEngineUpdate(frame);
  EXPECT_EQ(namesOf(module_->getTrackerResults(&first)), (std::vector<std::string>{"one"}));
  const auto secondResults = module_->getTrackerResults(&second);
  EXPECT_EQ(namesOf(secondResults), (std::vector<std::string>{"two"}));
  EXPECT_EQ(secondResults.frameId, 7);
  EXPECT_EQ(secondResults.timestamp, 70);
  EXPECT_EQ(secondResults.timescale, 1000);

  // An activation's answer keeps the previous results for one update.
  first.setEnabled(false);
  first.setEnabled(true);
  engine_->runQueued();
  velmar::FrameResult next;
  next.frameId = 8;
  module_->onEngineUpdate(next);
  EXPECT_EQ(module_->getTrackerResults(&second).frameId, 7);
  module_->onEngineUpdate(next);
  EXPECT_EQ(module_->getTrackerResults(&second).frameId, 8);
  EXPECT_TRUE(module_->getTrackerResults(&second).records.empty());

  // Disabling one tracker takes only its records.
  module_->onEngineUpdate(frame);
  first.setEnabled(false);
  EXPECT_TRUE(module_->getTrackerResults(&first).records.empty());
  EXPECT_EQ(namesOf(module_->getTrackerResults(&second)), (std::vector<std::string>{"two"}));
  EXPECT_EQ(module_->getTrackerResults(&second).frameId, 7);

  // A tracker without a dataset gets the initial result.
  ImageTrackerInternal& third = addTracker();
  EXPECT_EQ(module_->getTrackerResults(&third).frameId, -1);
}

sdk::ManagedCameraFrame frameOf(int width, int height, std::optional<sdk::Matrix4> transform) {
  sdk::CameraFrame frame;
  frame.metadata = sdk::CameraFrameMetadata(60.0f, sdk::Size<int>(width, height),
                                            sdk::CameraPosition::Back, 2, 1000000000);
  if (transform) {
    frame.cameraTransform = *transform;
    frame.hasCameraTransform = true;
  }
  return sdk::ManagedCameraFrame(frame);
}

TEST_F(ImageTrackingModuleTest, HDRecognitionIsDecidedOnTheFirstFrameAfterASizeChange) {
  addTracker(0, 1);
  std::vector<sdk::ManagedCameraFrame> frames{frameOf(1280, 720, std::nullopt)};
  module_->cameraFrameAvailable(frames);
  EXPECT_TRUE(engine_->take().empty());  // no size known yet

  cameraInternal_.setFrameSize(sdk::Size<int>(1280, 720));
  module_->cameraFrameAvailable(frames);
  EXPECT_EQ(engine_->take(), (Log{"hd off"}));
  module_->cameraFrameAvailable(frames);
  EXPECT_TRUE(engine_->take().empty());

  addTracker(0, 2);
  cameraInternal_.setFrameSize(sdk::Size<int>(1280, 721));
  module_->cameraFrameAvailable(frames);
  EXPECT_EQ(engine_->take(), (Log{"hd on"}));

  // The decision reads the frame, not the announced size.
  std::vector<sdk::ManagedCameraFrame> small{frameOf(640, 480, std::nullopt)};
  cameraInternal_.setFrameSize(sdk::Size<int>(640, 480));
  module_->cameraFrameAvailable(small);
  EXPECT_EQ(engine_->take(), (Log{"hd off"}));
}

TEST_F(ImageTrackingModuleTest, TheLastCameraPoseIsTheInverseOfTheFramesTransform) {
  EXPECT_EQ(module_->getLastCameraPose(), sdk::Matrix4());
  const sdk::Matrix4 transform = sdk::Matrix4().rotateY(30.0f).translate(1.0f, 2.0f, 3.0f);
  std::vector<sdk::ManagedCameraFrame> frames{frameOf(640, 480, transform)};
  module_->cameraFrameAvailable(frames);
  const sdk::Matrix4 product = module_->getLastCameraPose().multiply(transform);
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(product.elementAt(i), sdk::Matrix4().elementAt(i), 1e-5f) << i;
  }
  // A frame without a transform keeps the pose.
  const sdk::Matrix4 kept = module_->getLastCameraPose();
  std::vector<sdk::ManagedCameraFrame> plain{frameOf(640, 480, std::nullopt)};
  module_->cameraFrameAvailable(plain);
  EXPECT_EQ(module_->getLastCameraPose(), kept);
}

TEST_F(ImageTrackingModuleTest, TheSdkOptionReachesTheModuleAndReinitializingKeepsOneModule) {
  plugin_->setSdkOption(1);
  ImageTrackerInternal& tracker = addTracker();
  const auto status = load(tracker);  // a single image loads with cylinders allowed too
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->succeeded());

  plugin_->initialize(directory_, parameters_);
  auto* replaced =
      dynamic_cast<DovrelIrImageTrackingPluginModule*>(plugin_->getImageTrackingPluginModule());
  ASSERT_NE(replaced, nullptr);
  module_ = replaced;
  trackers_.clear();
  addTracker(0, 2);
  cameraInternal_.setFrameSize(sdk::Size<int>(1280, 720));
  std::vector<sdk::ManagedCameraFrame> frames{frameOf(1280, 720, std::nullopt)};
  engine_->take();
  module_->cameraFrameAvailable(frames);
  EXPECT_EQ(engine_->take(), (Log{"hd on"}));
}

// An archive whose only target is a cylinder loads into a dataset only once the SDK option
// allows cylinders; without it the collection yields no target and its load fails.
TEST_F(ImageTrackingModuleTest, ACylinderCollectionLoadsOnlyWithTheCylinderOption) {
  std::ifstream image(photo(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
  const std::string archive = directory_ + "/cylinder.zip";
  velmar::recognition_test::writeZip(
      archive, {{"can.png", bytes},
                {".metadata", R"({"targets": [{"name": "Can", "type": "Cylinder", "path": "can",
                                               "circumference": {"base": 10, "top": 10}}]})"}});
  struct Case {
    int option;
    bool loads;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}}) {
    SCOPED_TRACE(c.option);
    plugin_->setSdkOption(c.option);
    ImageTrackerInternal& tracker = addTracker();
    const auto status = load(tracker, archive);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->succeeded(), c.loads);
    if (!c.loads) {
      EXPECT_EQ(status->error.getCode(), 1001);
    }
    module_->unregisterTracker(&tracker);
  }
  common_code::removePath(archive);
}

}  // namespace
}  // namespace zentavio::universal_sdk
