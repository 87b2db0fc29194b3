/*
 * Tests the instant-tracking module through a real plugin and real trackers, with a fake engine
 * beneath them. The fake factory turns each request into a command that carries a readable text;
 * the engine logs the text when the command is queued and runs the command only when a test calls
 * runQueued. Tests can thus check what was sent and in which order, and separately what the
 * completions report. Registering a tracker queues commands of its own, so most tests run or drop
 * those before looking at the step they are about.
 */
#include "sdk/trackers/dovrel_ir_instant_tracking_plugin_module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_system.h"
#include "engine/service/dv_command_factory.h"
#include "sdk/core/camera_parameters.h"
#include "sdk/core/plugin_parameter_collection.h"
#include "sdk/core/runtime_parameters.h"
#include "sdk/core/types/camera_frame.h"
#include "sdk/core/types/camera_frame_metadata.h"
#include "sdk/trackers/dovrel_ir_plugin.h"
#include "sdk/trackers/instant_tracker_internal.h"

namespace zentavio::universal_sdk {
namespace {

using Log = std::vector<std::string>;

// A command reduced to a text for the log and an optional action that stands for the engine's
// work.
class NamedCommand : public velmar::DvBaseCommand {
 public:
  NamedCommand(std::string text, std::function<void()> run)
      : text_(std::move(text)), run_(std::move(run)) {}
  void execute() override {
    // Creators that ignore their completion pass no action, and calling an empty std::function
    // would throw.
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

// The creators the instant module uses, as named commands answering what the test sets.
class InstantFactory : public velmar::DvCommandFactory {
 public:
  // The base class gets null for all its engine parts, so a test can rely only on the creators
  // overridden below.
  InstantFactory() : velmar::DvCommandFactory(nullptr, nullptr, nullptr, nullptr) {}

  std::unique_ptr<velmar::DvBaseCommand> status(std::string text, velmar::StatusCallback done,
                                                const velmar::ReturnStatus& answer) {
    // The answer is copied when the command is created, so a test must set saveAnswer or
    // deactivateAnswer before the call that queues the command; changing it before runQueued is
    // too late. The completion may be empty, as the module passes nullptr for some commands.
    return named(std::move(text), [done, answer] {
      if (done) done(answer);
    });
  }
  std::unique_ptr<velmar::DvBaseCommand> createSetDatasetCommand(
      int32_t id, std::shared_ptr<velmar::DatasetBase>, velmar::StatusCallback done) override {
    return status("set " + std::to_string(id), done, setAnswer);
  }
  std::unique_ptr<velmar::DvBaseCommand> createActivateDatasetCommand(
      int32_t id, velmar::StatusCallback done) override {
    return status("activate " + std::to_string(id), done, activateAnswer);
  }
  std::unique_ptr<velmar::DvBaseCommand> createDeactivateDatasetCommand(
      int32_t id, velmar::StatusCallback done) override {
    return status("deactivate " + std::to_string(id), done, deactivateAnswer);
  }
  std::unique_ptr<velmar::DvBaseCommand> createDestroyDatasetCommand(
      int32_t id, velmar::StatusCallback done) override {
    return status("destroy " + std::to_string(id), done, velmar::ReturnStatus{true, ""});
  }
  std::unique_ptr<velmar::DvBaseCommand> createSaveDatasetCommand(
      int32_t id, std::string path, velmar::StatusCallback done) override {
    return status("save " + std::to_string(id) + " " + path, done, saveAnswer);
  }
  std::unique_ptr<velmar::DvBaseCommand> createSetLowPowerModeCommand(
      bool enabled, velmar::DoneCallback) override {
    return named(std::string("low power ") + (enabled ? "on" : "off"));
  }
  std::unique_ptr<velmar::DvBaseCommand> createStartMapCommand(int32_t id, int32_t kind,
                                                               velmar::DoneCallback done) override {
    // The completion itself is the command's action, so running the command reports the map as
    // started.
    return named("start map " + std::to_string(id) + " kind " + std::to_string(kind), done);
  }
  std::unique_ptr<velmar::DvBaseCommand> createResetCommand(velmar::DoneCallback done) override {
    return named("reset", done);
  }
  std::unique_ptr<velmar::DvBaseCommand> createGetPointCloudCommand(
      int32_t id, velmar::PointCloudCallback done) override {
    // Unlike the status answers, the cloud is read through this when the command runs, so it can
    // still be set after the request was queued.
    return named("cloud " + std::to_string(id), [this, done] { done(cloud); });
  }
  std::unique_ptr<velmar::DvBaseCommand> createGetPoint3dCommand(
      int32_t id, float, float, velmar::Point3dCallback done) override {
    // The hit is also read at run time: a request queued while it is empty becomes a find if the
    // test sets it before runQueued. The normal is left out because the module ignores it.
    return named("point " + std::to_string(id), [this, done] { done(hit, std::nullopt); });
  }
  std::unique_ptr<velmar::DvBaseCommand> createSetInstantTrackingPlaneOrientationCommand(
      double degrees, velmar::DoneCallback) override {
    return named("orientation " + std::to_string(static_cast<int>(degrees)));
  }
  std::unique_ptr<velmar::DvBaseCommand> createUpdateOrientationCommand(
      std::unique_ptr<sdk::Matrix4> orientation, velmar::DoneCallback) override {
    // Recorded on creation, so a test can compare the matrix without running the queue.
    lastOrientation = *orientation;
    return named("device orientation");
  }
  std::unique_ptr<velmar::DvBaseCommand> createSetPlaneDetectionModeCommand(
      int32_t mode, velmar::StatusCallback done) override {
    return status("mode " + std::to_string(mode), done, velmar::ReturnStatus{true, ""});
  }
  std::unique_ptr<velmar::DvBaseCommand> createSetPlaneFilterCommand(int32_t filter,
                                                                     velmar::DoneCallback) override {
    return named("filter " + std::to_string(filter));
  }

  velmar::ReturnStatus setAnswer{true, ""};
  velmar::ReturnStatus activateAnswer{true, ""};
  velmar::ReturnStatus deactivateAnswer{true, ""};
  velmar::ReturnStatus saveAnswer{true, ""};
  std::vector<velmar::PointXYZ> cloud;
  std::optional<sdk::Point3D<float>> hit;
  sdk::Matrix4 lastOrientation;
};

class InstantEngine : public velmar::DovrelIr3dInterface {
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
    // The cast is unchecked, so each command that reaches this engine must come from named(); any
    // other type would be undefined behavior. The text is logged here, at queueing time, which is
    // why the log shows the order of requests even if nothing is run.
    log.push_back(static_cast<NamedCommand&>(*command).text());
    queue.push_back(std::move(command));
  }
  void executeCommand(std::unique_ptr<velmar::DvBaseCommand> command) override {
    command->execute();
  }
  void runQueued() {
    // The batch is moved out before it runs, so a completion that queues another command appends
    // to a fresh vector and does not disturb the loop. Such a command waits for the next
    // runQueued.
    auto commands = std::move(queue);
    queue.clear();
    for (auto& command : commands) command->execute();
  }
  // Hands over the log and empties it, but leaves the queue alone: commands already checked by
  // their text still run later.
  Log take() { return std::exchange(log, {}); }

  InstantFactory factory;
  Log log;
  std::vector<std::unique_ptr<velmar::DvBaseCommand>> queue;
};

// Records state changes and errors.
class StateObserver : public sdk::InstantTrackerObserver {
 public:
  void didChangeState(sdk::InstantTrackingState state) override { states.push_back(state); }
  void didFailStateChange(sdk::InstantTrackingState, const sdk::Error& error) override {
    failures.push_back(error);
  }
  std::vector<sdk::InstantTrackingState> states;
  std::vector<sdk::Error> failures;
};

// Builds the plugin around the fake engine and takes the module from it. The engine and the module
// belong to the plugin, so the raw pointers here are valid as long as plugin_ is.
class InstantTrackingModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = std::make_unique<InstantEngine>();
    // The pointer is taken before ownership moves into the plugin, since the unique_ptr is empty
    // afterwards.
    engine_ = engine.get();
    plugin_ = std::make_unique<DovrelIrPlugin>(std::move(engine));
    plugin_->initialize(::testing::TempDir(), parameters_);
    module_ =
        dynamic_cast<DovrelIrInstantTrackingPluginModule*>(plugin_->getInstantTrackingPluginModule());
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // The module keeps plain pointers to trackers, so they are unregistered before they are
    // destroyed, and both happen before the plugin shuts down. Trackers a test has already
    // unregistered pass through here again without effect.
    for (auto& tracker : trackers_) module_->unregisterTracker(tracker.get());
    trackers_.clear();
    plugin_->deinitialize();
  }

  // Creates a tracker, registers it and keeps it alive. The trackers sit behind unique_ptrs, so
  // the returned reference stays valid when the vector grows.
  InstantTrackerInternal& addTracker(
      const std::function<void(InstantTrackerConfigurationInternal&)>& configure = {}) {
    auto configuration = std::make_shared<InstantTrackerConfigurationInternal>();
    if (configure) configure(*configuration);
    auto tracker = std::make_unique<InstantTrackerInternal>(kInstantTrackingModuleIdentifier,
                                                            configuration, observer_);
    tracker->setEnabledChangedHandler([](BaseTracker*, bool) {});
    // Registration already queues commands: the orientation, the plane filter, the detection mode
    // and a reset, plus low power for tracker mode 1.
    module_->registerTracker(tracker.get());
    trackers_.push_back(std::move(tracker));
    return *trackers_.back();
  }

  // The order of these members matters: the parameter objects point to the internals declared
  // before them, and the plugin is declared after the parameters it is given, so it is destroyed
  // first.
  sdk::CameraParametersInternal cameraInternal_;
  sdk::CameraParameters camera_{&cameraInternal_};
  sdk::RuntimeParametersInternal runtimeInternal_;
  sdk::RuntimeParameters runtime_{&runtimeInternal_};
  PluginParameterCollectionInternal parameters_{&runtime_, &camera_, nullptr};
  InstantEngine* engine_ = nullptr;
  std::unique_ptr<DovrelIrPlugin> plugin_;
  DovrelIrInstantTrackingPluginModule* module_ = nullptr;
  std::shared_ptr<StateObserver> observer_ = std::make_shared<StateObserver>();
  std::vector<std::unique_ptr<InstantTrackerInternal>> trackers_;
};

TEST_F(InstantTrackingModuleTest, RegistrationSendsThePlaneSettingsAndTheTrackerMode) {
  struct Case {
    bool detection;
    bool extended;
    uint8_t filter;
    int trackerMode;
    Log expected;
  };
  // The first case returns from the configuration before its filter is applied, so the expected 1
  // is the default and not 0x1F. The second passes 0x06 through unchanged as 6. The third loses
  // the bit above the low four, 0x1F & 0x0F = 15, and combines both detection flags into mode 3.
  // The reset comes from the tracker's initial state request, the orientation from its handler
  // being added.
  const Case cases[] = {
      {false, false, 0x1F, 0, {"orientation 0", "filter 1", "mode 0", "reset"}},
      {true, false, 0x06, 0, {"orientation 0", "filter 6", "mode 1", "reset"}},
      {true, true, 0x1F, 1, {"orientation 0", "filter 15", "mode 3", "reset", "low power on"}},
  };
  for (const Case& c : cases) {
    InstantTrackerInternal& tracker = addTracker([&](InstantTrackerConfigurationInternal& config) {
      config.trackerMode = c.trackerMode;
      if (!c.detection) return;
      config.configurePlaneDetection([&](sdk::PlaneDetectionConfiguration& p) {
        p.setPlaneFilter(c.filter);
        if (c.extended) p.enableExtendedDetection();
      });
    });
    EXPECT_EQ(engine_->take(), c.expected) << c.filter;
    EXPECT_FALSE(module_->canRegisterTracker());
    module_->unregisterTracker(&tracker);
    EXPECT_TRUE(module_->canRegisterTracker());
    // Detached: changes no longer reach the module.
    tracker.setTrackingPlaneOrientation(30.0f);
    tracker.setDeviceHeightAboveGround(7.0f);
    EXPECT_TRUE(engine_->take().empty());
    EXPECT_NE(module_->getDeviceHeight(), 7.0f);
    // The reset queued at registration runs after the tracker has left, so its completion takes
    // the path that reports nothing.
    engine_->runQueued();
  }
}

// The map starts with the tracker's own dataset id, kind 5 when frames carry a camera pose;
// the id stays the tracker's for its saves, hit tests and point cloud.
TEST_F(InstantTrackingModuleTest, TrackingStartsTheMapAndSavesUnderTheSameDatasetId) {
  for (bool cameraPose : {false, true}) {
    SCOPED_TRACE(cameraPose);
    InstantTrackerInternal& tracker = addTracker();
    // Completes the reset from registration, then drops its log entries and state report, so that
    // what follows belongs to the tracking request alone.
    engine_->runQueued();
    engine_->take();
    observer_->states.clear();
    sdk::CameraFrame frame;
    frame.hasCameraTransform = cameraPose;
    std::vector<sdk::ManagedCameraFrame> frames{sdk::ManagedCameraFrame(frame)};
    module_->cameraFrameAvailable(frames);
    // Peeked before the state change because starting the map is what takes the id; afterwards the
    // plugin would already show the following one.
    const int32_t id = plugin_->peekNextDatasetId();
    tracker.setState(sdk::InstantTrackingState::Tracking);
    EXPECT_EQ(engine_->take(), (Log{"start map " + std::to_string(id) + " kind " +
                                    (cameraPose ? "5" : "2")}));
    EXPECT_TRUE(observer_->states.empty());  // the answer comes with the engine update
    engine_->runQueued();
    EXPECT_EQ(observer_->states, (std::vector{sdk::InstantTrackingState::Tracking}));
    EXPECT_EQ(module_->datasetOf(&tracker), id);
    // Another module's collection takes the next id; the map keeps its own.
    EXPECT_EQ(plugin_->nextDatasetId(), id + 1);

    std::vector<std::string> saved;
    // Saving twice shows that a save looks the id up again instead of taking a new one, although
    // the plugin's counter has moved on meanwhile.
    for (int i = 0; i < 2; ++i) {
      tracker.saveCurrentInstantTarget(
          "/maps/a.zto", [&](const std::string& path) { saved.push_back(path); },
          [](const sdk::Error& e) { ADD_FAILURE() << e.toString(); });
    }
    // The point cloud finds its id through the active tracker, a different route from the saves,
    // and must arrive at the same number.
    tracker.getPointCloud([](const std::vector<sdk::Point3D<float>>&) {});
    EXPECT_EQ(engine_->take(), (Log{"save " + std::to_string(id) + " /maps/a.zto",
                                    "save " + std::to_string(id) + " /maps/a.zto",
                                    "cloud " + std::to_string(id)}));
    engine_->runQueued();
    EXPECT_EQ(saved, (std::vector<std::string>{"/maps/a.zto", "/maps/a.zto"}));
    module_->unregisterTracker(&tracker);
    trackers_.clear();
  }
}

TEST_F(InstantTrackingModuleTest, EngineFailuresReachTheTrackerAsComputerVisionErrors) {
  InstantTrackerInternal& tracker = addTracker();
  engine_->runQueued();
  // The tracker has to have had a map first: without a dataset id, going back to initializing
  // would queue no deactivation, and there would be no failure to observe.
  tracker.setState(sdk::InstantTrackingState::Tracking);
  engine_->runQueued();
  engine_->take();
  observer_->states.clear();

  // Set before the save is requested, because the command copies its answer when it is created.
  engine_->factory.saveAnswer = {false, "disk full"};
  std::optional<sdk::Error> saveError;
  tracker.saveCurrentInstantTarget("/x.zto", [](const std::string&) { ADD_FAILURE(); },
                                   [&](const sdk::Error& e) { saveError = e; });
  engine_->runQueued();
  ASSERT_TRUE(saveError.has_value());
  EXPECT_EQ(saveError->getCode(), 1003);
  EXPECT_EQ(saveError->getDomain(), kComputerVisionErrorDomain);
  EXPECT_EQ(saveError->getMessage(),
            "Internal error encountered when saving the current instant target: disk full");

  // A failed deactivation is reported, and the reset that follows still succeeds.
  engine_->factory.deactivateAnswer = {false, "unknown dataset"};
  // Queues the deactivation and then the reset. The first reports error 1008 and the second
  // reports success, so one request yields one failure and one state.
  tracker.setState(sdk::InstantTrackingState::Initializing);
  engine_->runQueued();
  ASSERT_EQ(observer_->failures.size(), 1u);
  EXPECT_EQ(observer_->failures[0].getCode(), 1008);
  EXPECT_EQ(observer_->failures[0].getMessage(),
            "Internal error encountered during changing the instant target state: unknown dataset");
  EXPECT_EQ(observer_->states, (std::vector{sdk::InstantTrackingState::Initializing}));
  EXPECT_EQ(tracker.getState(), sdk::InstantTrackingState::Initializing);
}

// Unreadable and foreign files: 1004 naming the path, the loader's reason beneath it, and no
// dataset handed to the engine.
TEST_F(InstantTrackingModuleTest, ARestorationFromABadFileQueuesNothing) {
  const std::string folder = ::testing::TempDir();
  const std::string garbage = folder + "/instant_garbage.zto";
  std::ofstream(garbage, std::ios::binary) << "not a map at all";
  const std::string empty = folder + "/instant_empty.zto";
  std::ofstream(empty, std::ios::binary).close();
  const std::string image = std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
  // Four ways to fail: a path with no file, text that is no map, a file of zero bytes, and a valid
  // file of another kind.
  for (const std::string& path : {folder + "/instant_missing.zto", garbage, empty, image}) {
    SCOPED_TRACE(path);
    InstantTrackerInternal& tracker = addTracker();
    engine_->runQueued();
    engine_->take();
    InstantTargetRestorationConfigurationInternal restoration;
    std::optional<sdk::Error> error;
    module_->loadInstantTarget(tracker, path, restoration, [](const std::string&) { ADD_FAILURE(); },
                               [&](const sdk::Error& e) { error = e; });
    // The error is already there without runQueued, because the module waits for the loader and
    // reports a failed read directly on the calling thread.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->getCode(), 1004);
    EXPECT_EQ(error->getMessage(), "Unable to load instant target from path '" + path + "'.");
    ASSERT_NE(error->getUnderlyingError(), nullptr);
    // The wording of the loader's reason differs with the file, so the test asks only that there
    // is one.
    EXPECT_FALSE(error->getUnderlyingError()->getMessage().empty());
    EXPECT_TRUE(engine_->take().empty());
    module_->unregisterTracker(&tracker);
    trackers_.clear();
  }
  common_code::removePath(garbage);
  common_code::removePath(empty);
}

TEST_F(InstantTrackingModuleTest, HitTestsAndPointCloudAreTurnedIntoTheSdkAxes) {
  InstantTrackerInternal& tracker = addTracker();
  tracker.setState(sdk::InstantTrackingState::Tracking);
  engine_->runQueued();
  std::vector<std::pair<bool, sdk::Point3D<float>>> hits;
  auto record = [&](bool found, sdk::Point3D<float> p) { hits.emplace_back(found, p); };
  engine_->take();
  // Before any camera frame there is nothing to hit: no command.
  tracker.convertScreenCoordinate({10.0f, 20.0f}, record);
  EXPECT_TRUE(engine_->take().empty());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(hits[0].first);
  hits.clear();
  // Surface and frame get the same size. The fake factory ignores the coordinates it receives, so
  // this test covers the answer and its axes, not the mapping from screen to frame.
  cameraInternal_.setFrameSize({640, 480});
  runtimeInternal_.setSurfaceSize({640, 480});
  tracker.convertScreenCoordinate({10.0f, 20.0f}, record);
  // The first request must run while the hit is still empty, since the fake reads it at run time;
  // queued together with the second, it would also report a find.
  engine_->runQueued();
  engine_->factory.hit = sdk::Point3D<float>(1.0f, 2.0f, 3.0f);
  tracker.convertScreenCoordinate({10.0f, 20.0f}, record);
  engine_->factory.cloud = {{1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 1.0f}};
  std::vector<sdk::Point3D<float>> cloud;
  // The points are copied out, as the vector passed to the callback ends with it.
  tracker.getPointCloud([&](const std::vector<sdk::Point3D<float>>& points) { cloud = points; });
  engine_->runQueued();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_FALSE(hits[0].first);
  EXPECT_EQ(hits[0].second, sdk::Point3D<float>(0.0f, 0.0f, 0.0f));
  EXPECT_TRUE(hits[1].first);
  // With y' = z and z' = -y, (1, 2, 3) becomes (1, 3, -2) and (0, 0, 1) becomes (0, 1, 0). The
  // single hit and the first cloud point share one input, so both paths must give the same result.
  // The comparison allows a small tolerance because a rotation computed in floats need not give
  // exact zeros.
  const sdk::Point3D<float> expected[] = {{1.0f, 3.0f, -2.0f}, {0.0f, 1.0f, 0.0f}};
  for (const sdk::Point3D<float>& p : {hits[1].second, cloud.at(0)}) {
    EXPECT_NEAR(p.x, expected[0].x, 1e-5f);
    EXPECT_NEAR(p.y, expected[0].y, 1e-5f);
    EXPECT_NEAR(p.z, expected[0].z, 1e-5f);
  }
  EXPECT_NEAR(cloud.at(1).y, expected[1].y, 1e-5f);
  EXPECT_NEAR(cloud.at(1).z, expected[1].z, 1e-5f);
}

TEST_F(InstantTrackingModuleTest, DeviceRotationCarriesTheDeviceHeight) {
  InstantTrackerInternal& tracker = addTracker();
  tracker.setDeviceHeightAboveGround(1.5f);
  // With an identity rotation the product is the translation alone, so the expected matrix needs
  // nothing but the height in z.
  std::shared_ptr<float[]> identity(new float[16]{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  engine_->take();
  // Sent through the plugin and not to the module directly, which also checks that the plugin
  // forwards rotation events.
  plugin_->deviceMotionEvent(sdk::DeviceRotationEvent(identity));
  EXPECT_EQ(engine_->take(), (Log{"device orientation"}));
  sdk::Matrix4 expected;
  expected.translate(0.0f, 0.0f, 1.5f);
  EXPECT_EQ(engine_->factory.lastOrientation, expected);
}

// A completion for a tracker that left the module meanwhile reports nothing.
TEST_F(InstantTrackingModuleTest, CompletionsOfAnUnregisteredTrackerAreDropped) {
  InstantTrackerInternal& tracker = addTracker();
  engine_->runQueued();
  observer_->states.clear();
  tracker.setState(sdk::InstantTrackingState::Tracking);
  // The start command is still queued at this point, and its completion holds the tracker's
  // address. When it runs, the address is no longer in the module's list, so nothing is reported.
  module_->unregisterTracker(&tracker);
  engine_->runQueued();
  EXPECT_TRUE(observer_->states.empty());
  // The tracker takes on a requested state only when its completion reports, so it still shows the
  // state it had before the request.
  EXPECT_EQ(tracker.getState(), sdk::InstantTrackingState::Initializing);
  trackers_.clear();
}

}  // namespace
}  // namespace zentavio::universal_sdk
