#include "sdk/runtime/zentavio_universal_sdk.h"

#include <gtest/gtest.h>

#include <atomic>

#include "sdk/runtime/zentavio_universal_sdk_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace zentavio_universal_sdk_test;

using Entries = std::vector<std::string>;

bool isDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(MakePluginDirectoryTest, JoinsWithOneSlash) {
  EXPECT_EQ(makePluginDirectory("/a/"), "/a/plugins");
  EXPECT_EQ(makePluginDirectory("/a"), "/a/plugins");
  EXPECT_EQ(makePluginDirectory(""), "/plugins");
}

TEST_F(SdkFixture, ConstructionWiresTheParts) {
  EXPECT_TRUE(sdk->getServiceManager().hasObserver(&sdk->getPluginManager()));
  // Of the services, only "scheduling" comes with construction, enabled by its set-up.
  const ServiceManager& services = sdk->getServiceManager();
  ASSERT_TRUE(services.hasService(kSchedulingServiceName));
  EXPECT_EQ(services.getService(kSchedulingServiceName)->getState(), Service::kStateEnabled);
  for (const std::string* name : {&kCameraServiceName, &kComputerVisionServiceName,
                                  &kDeviceMotionServiceName, &kHtmlServiceName,
                                  &kLocationServiceName}) {
    EXPECT_FALSE(services.hasService(*name)) << *name;
  }
  EXPECT_NE(sdk->getDeviceMotionInterface(), nullptr);
  EXPECT_FALSE(sdk->isRunning());
  EXPECT_EQ(sdk->getPluginDirectory(), storage + "/plugins");
  EXPECT_TRUE(isDirectory(storage + "/plugins"));
  EXPECT_TRUE(platform->camera().isConnected());
  EXPECT_EQ(platform->tracking().getTrackingParameters(),
            sdk->getPlatformTrackingInterface().get());
  EXPECT_EQ(sdk->getVersionNumber().toString(), "9.12.0");
  EXPECT_EQ(&ZentavioUniversalSDK::getBuildInformation(), &buildInformation());
}

// The network manager lives and dies with the SDK object: a session still open when the SDK
// goes is closed with it, its thread ended.
// The resource manager lives with the SDK object: its cache is a private folder under the
// platform's temporary folder, gone once the SDK object is.
TEST_F(SdkFixture, ResourceManagerCachesUnderTheTemporaryFolder) {
  const std::string file = storage + "/local.zip";
  std::ofstream(file) << "local";
  testing::RecordingRequester requester;
  sdk->getResourceManager().request("file://" + file, 1, &requester, 4);
  ASSERT_TRUE(requester.waitFor(1));
  EXPECT_EQ(requester.events()[0].path, file);
  const std::string cache = sdk->getResourceManager().implementation().cacheDirectory();
  EXPECT_EQ(cache.rfind(storage + "/", 0), 0u) << cache;
  EXPECT_TRUE(isDirectory(cache));
  sdk.reset();
  EXPECT_FALSE(isDirectory(cache));
  common_code::removePath(file);
}

TEST_F(SdkFixture, NetworkSessionsCloseWithTheSdk) {
  const std::shared_ptr<common_code::NetworkSession> session =
      sdk->getNetworkManager().createSession();
  ASSERT_NE(session, nullptr);
  sdk.reset();
  EXPECT_FALSE(session->isWorking());
}

TEST_F(SdkFixture, CameraInterfaceIsSharedAndOutlivesTheSdk) {
  std::shared_ptr<UniversalCameraInterface> first = sdk->getCameraInterface();
  std::shared_ptr<UniversalCameraInterface> second = sdk->getCameraInterface();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.use_count(), 3);
  sdk.reset();
  // The camera-enabled handler reaches nothing of the destroyed SDK object.
  first->setCameraServiceEnabled(true);
  EXPECT_EQ(first.use_count(), 2);
}

TEST_F(SdkFixture, PluginWithAnInputModuleBringsTheCameraServiceOnce) {
  std::vector<std::shared_ptr<RecordingPlugin>> plugins;
  for (const char* id : {"a", "b"}) {
    auto plugin = std::make_shared<RecordingPlugin>(id, log);
    plugin->setCameraFrameInputPluginModule(std::make_unique<sdk::CameraFrameInputPluginModule>());
    ASSERT_TRUE(sdk->getPluginManager().registerPlugin(plugin).succeeded());
    plugins.push_back(plugin);
    EXPECT_TRUE(sdk->getServiceManager().hasService(kCameraServiceName));
  }
  EXPECT_EQ(platform->log().count("camera.serviceAttached"), 1);
  EXPECT_EQ(platform->notifiedPlugins(),
            (std::vector<const sdk::Plugin*>{plugins[0].get(), plugins[1].get()}));
}

TEST_F(SdkFixture, StartWithEmptyCallablesTurnsLoggingOnAtError) {
  velmar::logOptions.store(0);
  velmar::minimumLogLevel.store(velmar::LogLevel::Debug);
  sdk->start(nullptr, nullptr);
  EXPECT_TRUE(sdk->isRunning());
  EXPECT_NE(velmar::logOptions.load() & velmar::LogOption::Enabled, 0u);
  EXPECT_EQ(velmar::minimumLogLevel.load(), 8u);
  EXPECT_FALSE(sdk->getServiceManager().hasService(kCameraServiceName));
  sdk->stop();
  EXPECT_FALSE(sdk->isRunning());
}

TEST_F(SdkFixture, LogLevelOutOfRangeOrLoggingOffKeepsTheLevel) {
  struct Case {
    bool enabled;
    int level;
    bool enabledAfter;
  };
  for (const Case& c : {Case{true, 7, true}, Case{false, 0, false}}) {
    velmar::minimumLogLevel.store(velmar::LogLevel::Warning);
    sdk->start(
        [&](sdk::StartupConfiguration& configuration) {
          configuration.setLoggingEnabled(c.enabled);
          configuration.setLogLevel(c.level);
        },
        nullptr);
    EXPECT_EQ(velmar::minimumLogLevel.load(), velmar::LogLevel::Warning) << c.level;
    EXPECT_EQ((velmar::logOptions.load() & velmar::LogOption::Enabled) != 0, c.enabledAfter);
    sdk->stop();
  }
}

TEST_F(SdkFixture, CompletionRunsBeforeTheFlagAndNestedCallsAreSound) {
  std::vector<bool> runningInside;
  int configureCalls = 0, completionCalls = 0;
  sdk->start([&](sdk::StartupConfiguration&) { ++configureCalls; },
             [&](bool success, std::unique_ptr<sdk::Error> error) {
               ++completionCalls;
               EXPECT_TRUE(success);
               EXPECT_EQ(error, nullptr);
               runningInside.push_back(sdk->isRunning());
               sdk->start([&](sdk::StartupConfiguration&) { ++configureCalls; }, nullptr);
             });
  EXPECT_EQ(runningInside, std::vector<bool>{false});
  EXPECT_TRUE(sdk->isRunning());
  EXPECT_EQ(configureCalls, 1);
  // A second start while running calls neither callable.
  sdk->start([&](sdk::StartupConfiguration&) { ++configureCalls; },
             [&](bool, std::unique_ptr<sdk::Error>) { ++completionCalls; });
  EXPECT_EQ(configureCalls, 1);
  EXPECT_EQ(completionCalls, 1);
  sdk->stop();

  // A stop inside the completion takes effect once the start is over, once.
  platform->log().clear();
  sdk->start(nullptr, [&](bool, std::unique_ptr<sdk::Error>) { sdk->stop(); });
  EXPECT_FALSE(sdk->isRunning());
  EXPECT_EQ(platform->log().count("rendering.stop"), 1);
  EXPECT_EQ(platform->log().count("component.teardown"), 1);
}

TEST_F(SdkFixture, FailedPlatformSetupReportsItsErrorAndStartsNothing) {
  auto plugin = registerPlugin("p");
  platform->setSetupStatus(sdk::CallStatus(0, sdk::Error(42, "com.example", "no camera", nullptr,
                                                         /*silent=*/true)));
  int configureCalls = 0;
  std::unique_ptr<sdk::Error> reported;
  bool reportedSuccess = true;
  const auto configure = [&](sdk::StartupConfiguration&) { ++configureCalls; };
  sdk->start(configure, [&](bool success, std::unique_ptr<sdk::Error> error) {
    reportedSuccess = success;
    reported = std::move(error);
  });
  EXPECT_FALSE(reportedSuccess);
  ASSERT_NE(reported, nullptr);
  EXPECT_EQ(reported->getCode(), 42);
  EXPECT_EQ(reported->getDomain(), "com.example");
  EXPECT_EQ(reported->getMessage(), "no camera");
  EXPECT_FALSE(sdk->isRunning());
  EXPECT_EQ(log.count("p:start 0"), 0);

  platform->setSetupStatus(sdk::CallStatus::makeSuccess());
  sdk->start(configure, nullptr);
  EXPECT_EQ(configureCalls, 2);
  EXPECT_TRUE(sdk->isRunning());
  EXPECT_EQ(log.count("p:start 0"), 1);
}

TEST_F(SdkFixture, CameraRequestedAtStartIsRegisteredFlaggedAndEnabled) {
  startSdk(/*camera=*/true);
  Service* camera = sdk->getServiceManager().getService(kCameraServiceName);
  ASSERT_NE(camera, nullptr);
  EXPECT_TRUE(camera->getFlag());
  EXPECT_EQ(camera->getState(), Service::kStateEnabled);
  sdk->stop();
  EXPECT_EQ(camera->getState(), Service::kStateDisabled);
}

TEST_F(SdkFixture, CameraInterfaceSwitchesTheCameraService) {
  platform->camera().setCompletion(sdk::testing::Completion::Immediately);
  startSdk(/*camera=*/true);
  auto* camera =
      dynamic_cast<CameraService*>(sdk->getServiceManager().getService(kCameraServiceName));
  ASSERT_NE(camera, nullptr);
  sdk->getCameraInterface()->setCameraServiceEnabled(false);
  EXPECT_EQ(camera->getState(), Service::kStateDisabled);
  EXPECT_EQ(camera->getCameraState(), CameraService::kCameraStopped);
  sdk->getCameraInterface()->setCameraServiceEnabled(false);  // already disabled: logged only
  sdk->getCameraInterface()->setCameraServiceEnabled(true);
  EXPECT_EQ(camera->getState(), Service::kStateEnabled);
  EXPECT_EQ(camera->getCameraState(), CameraService::kCameraRunning);
}

// A camera service registered before start (by a plugin's frame input or a tracker's
// computer-vision service) is the application's once its start asks for the camera, so that
// the computer-vision service no longer removes it; a start without the camera leaves it as it
// was.
TEST_F(SdkFixture, ExistingCameraServiceIsFlaggedOnlyByAStartThatAsksForTheCamera) {
  for (const bool askCamera : {false, true}) {
    SCOPED_TRACE(askCamera ? "camera asked" : "camera not asked");
    auto plugin = std::make_shared<RecordingPlugin>(askCamera ? "input1" : "input0", log);
    plugin->setCameraFrameInputPluginModule(std::make_unique<sdk::CameraFrameInputPluginModule>());
    ASSERT_TRUE(sdk->getPluginManager().registerPlugin(plugin).succeeded());
    ASSERT_TRUE(sdk->getServiceManager().hasService(kCameraServiceName));
    startSdk(askCamera);
    EXPECT_EQ(sdk->getServiceManager().getServiceFlag(kCameraServiceName).first, askCamera);
    sdk->stop();
  }
}

TEST_F(SdkFixture, FramesReachPluginsInKindOrderWhileRunningOnlyOncePerDelivery) {
  platform->camera().setCompletion(sdk::testing::Completion::Immediately);
  auto plugin = registerPlugin("p");
  std::vector<std::vector<int32_t>> kinds;
  plugin->onFrames = [&](std::vector<sdk::ManagedCameraFrame>& frames) {
    std::vector<int32_t> delivery;
    for (const auto& frame : frames) delivery.push_back(frame.getFrameKind());
    kinds.push_back(delivery);
  };
  const std::vector<unsigned char> bytes(8 * 8 * 3 / 2, 3);
  for (int round = 0; round < 2; ++round) {  // stop and start again: still one delivery each
    startSdk(/*camera=*/true);
    auto* camera =
        dynamic_cast<CameraService*>(sdk->getServiceManager().getService(kCameraServiceName));
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->getCameraState(), CameraService::kCameraRunning);
    std::vector<sdk::CameraFrame> frames;
    for (int32_t kind : {1, 0, 2}) {
      frames.push_back(sdk::testing::makeTestFrame(kind, {8, 8}, 60.0f, bytes, 3, kind));
    }
    kinds.clear();
    camera->onCameraFrames(frames);
    sdk::CameraFrame frame = sdk::testing::makeTestFrame(9, {8, 8}, 60.0f, bytes);
    platform->camera().processCameraFrame(frame);
    EXPECT_EQ(kinds, (std::vector<std::vector<int32_t>>{{0, 2, 1}, {1}})) << round;
    sdk->stop();
    kinds.clear();
    platform->camera().processCameraFrame(frame);
    EXPECT_TRUE(kinds.empty());
  }
}

TEST_F(SdkFixture, UpdateRunsIndexDeliveryPluginsThenFinishUpdate) {
  auto plugin = registerPlugin("p");
  startSdk();
  // At start every enabled plugin receives the bucket once before it starts.
  EXPECT_EQ(log.entries(), (Entries{"p:initialize " + storage + "/plugins with runtime",
                                    "p:setSdkOption 0", "p:finishUpdate", "p:start 0"}));
  sdk->getPlatformTrackingInterface()->addProcessedFrameIndexHandler(
      this, [&](const int& index) { log.add("index " + std::to_string(index)); });
  sdk->getPlatformTrackingInterface()->publishProcessedFrameIndex(3);
  log.clear();
  sdk->update();
  sdk->update();
  EXPECT_EQ(log.entries(),
            (Entries{"index 3", "p:update", "p:finishUpdate", "p:update", "p:finishUpdate"}));
  sdk->getPlatformTrackingInterface()->removeProcessedFrameIndexHandler(this);
}

// A plugin that writes its stop into the platform's event log, so one log shows the order.
class PlatformLoggingPlugin : public sdk::Plugin {
 public:
  PlatformLoggingPlugin(std::string id, sdk::testing::EventLog& log)
      : Plugin(std::move(id)), log_(log) {}
  void stop() override { log_.add(getIdentifier() + ":stop"); }

 private:
  sdk::testing::EventLog& log_;
};

TEST_F(SdkFixture, StopRunsItsSequenceInOrder) {
  platform->camera().setCompletion(sdk::testing::Completion::Immediately);
  auto plugin = std::make_shared<PlatformLoggingPlugin>("p", platform->log());
  ASSERT_TRUE(sdk->getPluginManager().registerPlugin(plugin).succeeded());
  startSdk(/*camera=*/true);
  platform->log().clear();
  sdk->stop();
  // Rendering stop, plugins' stop, services' disable (the camera stops), rendering and
  // platform teardown.
  EXPECT_EQ(platform->log().events(), (Entries{"rendering.stop", "p:stop", "camera.stop",
                                               "rendering.teardown", "component.teardown"}));
  sdk->stop();  // not running: nothing
  EXPECT_EQ(platform->log().events().size(), 5u);
}

TEST_F(SdkFixture, DestructionDisconnectsThenDeinitialisesAndStopsARunningSdk) {
  std::vector<bool> connectedAtDeinitialize;
  class CheckingPlugin : public RecordingPlugin {
   public:
    CheckingPlugin(std::string id, CallLog& log, FakePlatformComponent& platform,
                   std::vector<bool>& seen)
        : RecordingPlugin(std::move(id), log), platform_(platform), seen_(seen) {}
    void deinitialize() override {
      seen_.push_back(platform_.camera().isConnected());
      RecordingPlugin::deinitialize();
    }

   private:
    FakePlatformComponent& platform_;
    std::vector<bool>& seen_;
  };
  auto enabled = std::make_shared<CheckingPlugin>("on", log, *platform, connectedAtDeinitialize);
  auto disabled = std::make_shared<CheckingPlugin>("off", log, *platform, connectedAtDeinitialize);
  disabled->setEnabled(false);
  ASSERT_TRUE(sdk->getPluginManager().registerPlugin(enabled).succeeded());
  ASSERT_TRUE(sdk->getPluginManager().registerPlugin(disabled).succeeded());
  startSdk(/*camera=*/true);
  // Services are deleted without telling the service manager's observers.
  struct RemovalCounter : ServiceManagerObserver {
    void serviceAdded(const std::string&, Service*) override {}
    bool canRemoveService(const std::string&) override { return true; }
    void serviceRemoved(const std::string&, Service*) override { ++removed; }
    int removed = 0;
  } removals;
  sdk->getServiceManager().addObserver(&removals);
  sdk.reset();
  EXPECT_EQ(removals.removed, 0);
  EXPECT_EQ(connectedAtDeinitialize, (std::vector<bool>{false, false}));
  EXPECT_EQ(log.count("on:deinitialize"), 1);
  EXPECT_EQ(log.count("off:deinitialize"), 1);
  EXPECT_EQ(log.count("on:stop"), 1);  // the running SDK was stopped first
}

}  // namespace
}  // namespace zentavio::universal_sdk

namespace zentavio::universal_sdk {
namespace {

// The SDK object's tracker manager: an image tracker brings "computer_vision" and the engine
// plugin; one released from inside the SDK update (here by a scheduled task) goes after it.
TEST_F(SdkFixture, ImageTrackersComeAndGoThroughTheTrackerManager) {
  sdk::TrackerManager* manager = sdk->getTrackerManager();
  ASSERT_NE(manager, nullptr);
  // A plain variable, not a structured binding: the task below captures it.
  auto created = manager->createImageTracker(nullptr, nullptr, nullptr);
  ASSERT_TRUE(created.second.succeeded());
  std::shared_ptr<sdk::ImageTracker> tracker = std::move(created.first);
  ASSERT_NE(tracker, nullptr);
  EXPECT_TRUE(sdk->getServiceManager().hasService(kComputerVisionServiceName));
  EXPECT_NE(sdk->getPluginManager().getPlugin("com.zentavio.dovrelir"), nullptr);

  auto* scheduling =
      dynamic_cast<SchedulingService*>(sdk->getServiceManager().getService(kSchedulingServiceName));
  ASSERT_NE(scheduling, nullptr);
  bool stillThere = false;
  scheduling->scheduleTask(
      this,
      [&] {
        tracker.reset();
        stillThere = sdk->getServiceManager().hasService(kComputerVisionServiceName);
        scheduling->removeTask(this);
      },
      0);
  sdk->update();
  EXPECT_TRUE(stillThere);
  EXPECT_EQ(tracker, nullptr);
  EXPECT_FALSE(sdk->getServiceManager().hasService(kComputerVisionServiceName));
}

}  // namespace
}  // namespace zentavio::universal_sdk

namespace zentavio::universal_sdk {
namespace {

// What a core image tracker reported to its observer.
class ErrorRecordingObserver : public sdk::ImageTrackerObserver {
 public:
  void didEncounterError(const sdk::Error& error) override {
    std::lock_guard lock(mutex);
    errors.push_back(error);
  }
  std::mutex mutex;
  std::vector<sdk::Error> errors;
};

// A file that is neither a collection nor an image reaches the tracker's observer as 6002
// with the image module's 1001 beneath it, through the real module, service and resource.
TEST_F(SdkFixture, AnUnreadableCollectionReachesTheTrackerObserverAs6002) {
  startSdk();
  const std::string path = storage + "/not a collection.zip";
  std::ofstream(path, std::ios::binary) << "neither an archive nor an image";
  sdk::TrackerManager* manager = sdk->getTrackerManager();
  auto [resource, created] =
      manager->createTargetCollectionResource("file://" + storage + "/not%20a%20collection.zip");
  ASSERT_TRUE(created.succeeded());
  auto observer = std::make_shared<ErrorRecordingObserver>();
  auto [tracker, status] = manager->createImageTracker(resource, observer, nullptr);
  ASSERT_TRUE(status.succeeded());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<sdk::Error> error;
  while (!error && std::chrono::steady_clock::now() < deadline) {
    sdk->update();
    std::lock_guard lock(observer->mutex);
    if (!observer->errors.empty()) error = observer->errors.front();
    if (!error) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->getCode(), 6002);
  EXPECT_EQ(error->getDomain(), "com.zentavio.image_tracker");
  const sdk::Error* underlying = error->getUnderlyingError();
  ASSERT_NE(underlying, nullptr);
  EXPECT_EQ(underlying->getCode(), 1001);
  EXPECT_EQ(underlying->getDomain(), "com.zentavio.computer_vision_interface");
  EXPECT_EQ(underlying->getMessage(),
            "Unable to create dataset from given target collection resource '" + path + "'.");
  tracker.reset();
  resource.reset();
  sdk->update();
  common_code::removePath(path);
}

}  // namespace
}  // namespace zentavio::universal_sdk

namespace zentavio::universal_sdk {
namespace {

class LoadRecordingObserver : public sdk::ImageTrackerObserver {
 public:
  void didLoadTargets() override { loaded.store(true); }
  std::atomic<bool> loaded{false};
};

// The SDK object goes while the application still holds an image tracker whose collection
// loaded (so its module listens to the tracker's extended targets and holds its handlers):
// every call on the orphaned tracker does nothing, and its release only deletes it. Before the
// mend ASan reported a heap-use-after-free in the first call (the freed image module), 3 of 3
// runs.
TEST_F(SdkFixture, ATrackerOutlivingTheSdkDoesNothingWhenCalled) {
  startSdk();
  sdk::TrackerManager* manager = sdk->getTrackerManager();
  auto [resource, created] = manager->createTargetCollectionResource(
      "file://" + std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png");
  ASSERT_TRUE(created.succeeded());
  auto observer = std::make_shared<LoadRecordingObserver>();
  auto [tracker, status] = manager->createImageTracker(resource, observer, nullptr);
  ASSERT_TRUE(status.succeeded());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!observer->loaded.load() && std::chrono::steady_clock::now() < deadline) {
    sdk->update();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(observer->loaded.load());
  tracker->setExtendedTargets({"before"});
  sdk->stop();
  sdk.reset();

  tracker->setExtendedTargets({"a", "b"});
  EXPECT_TRUE(tracker->hasExtendedTargets());
  tracker->stopExtendedTracking();
  tracker->setEnabled(false);
  EXPECT_FALSE(tracker->isEnabled());
  tracker->setEnabled(true);
  EXPECT_TRUE(tracker->isEnabled());
  tracker->setDistanceChangedThreshold(5);
  tracker.reset();
  resource.reset();
}

}  // namespace
}  // namespace zentavio::universal_sdk

namespace zentavio::universal_sdk::zentavio_universal_sdk_test {
namespace {

// The display calibration lives in the application's data folder: a calibration saved by one
// SDK object is the next one's, and the surface size reaches it from the runtime module.
TEST_F(SdkFixture, TheCalibrationPersistsInTheApplicationDataFolder) {
  // Without a data folder the calibration has no file.
  EXPECT_EQ(sdk->getCalibrationManager().calibrationFile(), "");
  EXPECT_EQ(makeCalibrationFilePath(""), "");
  EXPECT_EQ(makeCalibrationFilePath("/data/"), "/data/display_calibration.json");

  sdk.reset();
  platform->metadata().setApplicationDataDirectory(storage);
  const std::string file = storage + "/display_calibration.json";
  { std::ofstream(file) << "{\"right\": [2,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1], \"size\": 3}\n"; }
  sdk = std::make_unique<ZentavioUniversalSDKInternal>(platform, 0);
  CalibrationManagerInternal& calibration = sdk->getCalibrationManager();
  EXPECT_EQ(calibration.calibrationFile(), file);
  ASSERT_TRUE(calibration.isCalibrated());
  EXPECT_EQ(calibration.getMonoMatrices()[0].at(0, 0), 2.0f);
  EXPECT_EQ(calibration.size(), 3.0f);

  platform->runtime().surfaceSizeChanged({1920, 1080});
  EXPECT_EQ(calibration.surfaceWidth(), 1920);
  EXPECT_EQ(calibration.surfaceHeight(), 1080);

  // A damaged file keeps the defaults and the SDK comes up all the same.
  sdk.reset();
  { std::ofstream(file) << "{\"right\": [2,0,0"; }
  sdk = std::make_unique<ZentavioUniversalSDKInternal>(platform, 0);
  EXPECT_FALSE(sdk->getCalibrationManager().isCalibrated());
  EXPECT_EQ(sdk->getCalibrationManager().getMonoMatrices()[0], sdk::Matrix4());
  // The handler left with the old object: a new size reaches only the new one.
  platform->runtime().surfaceSizeChanged({640, 480});
  EXPECT_EQ(sdk->getCalibrationManager().surfaceWidth(), 640);
  common_code::removePath(file);
}

TEST_F(SdkFixture, GeoLocationSwitchesTheOrientationSensorOfTheDeviceMotionService) {
  ServiceManager& services = sdk->getServiceManager();
  GeoLocationManagerInternal& geoLocation = sdk->getGeoLocationManager();
  // Stopping before a start finds nothing to release.
  geoLocation.stop();
  EXPECT_FALSE(services.hasService(kDeviceMotionServiceName));

  geoLocation.start();
  ASSERT_TRUE(services.hasService(kDeviceMotionServiceName));
  auto* motion = dynamic_cast<DeviceMotionService*>(services.getService(kDeviceMotionServiceName));
  ASSERT_NE(motion, nullptr);
  EXPECT_TRUE(motion->isOrientationInUse());
  EXPECT_TRUE(motion->isOrientationRunning());
  EXPECT_FALSE(motion->isRotationInUse());
  // A second start keeps the one service.
  geoLocation.start();
  EXPECT_EQ(services.getService(kDeviceMotionServiceName), motion);

  geoLocation.stop();
  EXPECT_FALSE(services.hasService(kDeviceMotionServiceName));
}

}  // namespace
}  // namespace zentavio::universal_sdk::zentavio_universal_sdk_test
