/*
 * Runs the service with a fixture whose start() returns it with an optional plugin, whose
 * deliver() feeds it camera frames and whose log_ records calls on modules and sensors. The tests
 * cover which trackers are refused or stopped, what an update publishes, which services may be
 * removed, and changes of plugins or trackers, also from inside update. Trackers are local objects
 * registered by raw pointer, so a test takes off those still registered before they go out of
 * scope.
 */
#include "sdk/runtime/computer_vision_service.h"

#include <gtest/gtest.h>

#include "sdk/runtime/computer_vision_service_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace computer_vision_service_test;

// Compares element by element, so a failure names the row and column; a tolerance of 0 asks for
// equal values.
void expectNear(const sdk::Matrix4& actual, const sdk::Matrix4& expected, float tolerance) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(actual.at(r, c), expected.at(r, c), tolerance) << "row " << r << " col " << c;
    }
  }
}

TEST_F(ComputerVisionServiceTest, SetupObservesAndBringsTheCameraService) {
  ComputerVisionService& service = start(nullptr);
  EXPECT_EQ(service.getName(), "computer_vision");
  // Setting the service up does not enable it, and nothing in this test does so afterwards.
  EXPECT_EQ(service.getState(), Service::kStateDisabled);
  ASSERT_NE(camera(), nullptr);
  EXPECT_TRUE(cameraObserves(service));
  EXPECT_TRUE(services_.hasObserver(&service));
  EXPECT_FALSE(service.isCameraAvailable());
}

TEST_F(ComputerVisionServiceTest, TrackersWithoutAKnownModuleAreRefused) {
  auto plugin = std::make_shared<EnginePlugin>(log_);
  ComputerVisionService& service = start(plugin);
  // No module of the plugin has this identifier, so the lookup fails for each of the three kinds.
  TestTracker tracker("com.example.unknown_module");
  struct Case {
    // A member pointer lets one loop drive the three add methods with the same tracker.
    sdk::CallStatus (ComputerVisionService::*add)(BaseTracker*);
    int code;
    const char* domain;
    const char* message;
  };
  const Case cases[] = {
      {&ComputerVisionService::addImageTracker, 1110, "com.zentavio.tracker",
       "Unable to add image tracker. No known cv engine found for this tracker."},
      {&ComputerVisionService::addObjectTracker, 1111, "com.zentavio.tracker",
       "Unable to add object tracker. No known cv engine found for this tracker"},
      {&ComputerVisionService::addInstantTracker, 1112, "",
       "Unable to add instant tracker. No known cv engine found for this tracker."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const sdk::CallStatus status = (service.*c.add)(&tracker);
    EXPECT_FALSE(status.succeeded());
    EXPECT_EQ(status.error.getCode(), c.code);
    // Domain and message are compared whole, so even a change of punctuation in the service fails
    // here.
    EXPECT_EQ(status.error.getDomain(), c.domain);
    EXPECT_EQ(status.error.getMessage(), c.message);
  }
  // A refused add must leave no registration behind, or later updates would keep a pointer to a
  // tracker the caller believes was not taken.
  EXPECT_EQ(service.registeredTrackerCount(), 0u);
  // The refused instant tracker has still brought device motion and rotation.
  ASSERT_NE(motion(), nullptr);
  EXPECT_TRUE(motion()->isRotationInUse());
  EXPECT_EQ(log_.count("sensor.start"), 1);
}

// Shows that the rule between kinds is one-sided: an image tracker that arrives stops a running
// instant tracker, while an instant tracker that arrives leaves image trackers running. Two
// instant trackers do not run together.
TEST_F(ComputerVisionServiceTest, AnImageTrackerStopsAnEnabledInstantTracker) {
  auto plugin = std::make_shared<EnginePlugin>(log_);
  ComputerVisionService& service = start(plugin);
  TestTracker instant(kInstantId);
  TestTracker image(kImageId);
  ASSERT_TRUE(service.addInstantTracker(&instant).succeeded());
  ASSERT_TRUE(service.addImageTracker(&image).succeeded());
  // The tracker is only disabled, not removed: it is enabled again further down without a second
  // add.
  EXPECT_FALSE(instant.isBaseEnabled());
  EXPECT_TRUE(image.isBaseEnabled());

  // The other way round, image trackers keep running.
  TestTracker image2(kImageId);
  ASSERT_TRUE(service.addImageTracker(&image2).succeeded());
  EXPECT_TRUE(image.isBaseEnabled());
  TestTracker instant2(kInstantId);
  // The first instant tracker is already disabled at this point, so the newcomer meets only
  // running image trackers.
  ASSERT_TRUE(service.addInstantTracker(&instant2).succeeded());
  EXPECT_TRUE(image.isBaseEnabled());
  EXPECT_TRUE(image2.isBaseEnabled());
  EXPECT_TRUE(instant2.isBaseEnabled());
  // Enabling the first instant tracker again stops the running one.
  instant.setEnabled(true);
  EXPECT_FALSE(instant2.isBaseEnabled());
  EXPECT_TRUE(image.isBaseEnabled());
  for (TestTracker* t : {&image, &image2}) service.removeImageTracker(t);
  for (TestTracker* t : {&instant, &instant2}) service.removeInstantTracker(t);
  EXPECT_EQ(service.registeredTrackerCount(), 0u);
}

// Traces the minimum over two trackers: frames 7 and -1 give 7, frames 7 and 9 also give 7, and
// without trackers the index is -1.
TEST_F(ComputerVisionServiceTest, UpdatePublishesTheSmallestNonNegativeFrameIndex) {
  auto plugin = std::make_shared<EnginePlugin>(log_);
  ComputerVisionService& service = start(plugin);
  service.update();
  EXPECT_EQ(tracking_->getProcessedFrameIndex(), -1);

  TestTracker seven(kImageId);
  TestTracker none(kImageId);
  ASSERT_TRUE(service.addImageTracker(&seven).succeeded());
  ASSERT_TRUE(service.addImageTracker(&none).succeeded());
  plugin->imageModule->results[&seven].frameId = 7;
  // Numerically -1 is the smaller value, but it stands for no frame and must not win over 7.
  plugin->imageModule->results[&none].frameId = -1;
  service.update();
  EXPECT_EQ(tracking_->getProcessedFrameIndex(), 7);
  // The service keeps its trackers in an unordered map, so the result may not depend on whether 7
  // or 9 is seen first.
  plugin->imageModule->results[&none].frameId = 9;
  service.update();
  EXPECT_EQ(tracking_->getProcessedFrameIndex(), 7);
  service.removeImageTracker(&seven);
  service.removeImageTracker(&none);
}

TEST_F(ComputerVisionServiceTest, CameraTransformFollowsTheDeliveries) {
  ComputerVisionService& service = start(nullptr);
  deliver(nullptr);
  // Without a platform transform the result is still not the identity: the fixed rotations remain
  // and swap the axes, some with a changed sign.
  const sdk::Matrix4 expected(0, -1, 0, 0, 0, 0, -1, 0, 1, 0, 0, 0, 0, 0, 0, 1);
  expectNear(service.getCameraTransform(), expected, 1e-5f);

  sdk::Matrix4 platform;
  // Translation and rotation are combined because their order matters; a transform that multiplied
  // its factors in another order would fail the check below.
  platform.translate(1.0f, 2.0f, 3.0f);
  platform.rotateY(30.0f);
  deliver(&platform);
  // transform · (Rx(-90) · Rz(-90) · T · Rx(180)) is the identity.
  const sdk::Matrix4 forward = sdk::Matrix4()
                                   .rotateX(-90.0f)
                                   .multiply(sdk::Matrix4().rotateZ(-90.0f))
                                   .multiply(platform)
                                   .multiply(sdk::Matrix4().rotateX(180.0f));
  // Multiplying by the forward chain checks the inverse without repeating how the service computes
  // it; the tolerance absorbs float rounding.
  expectNear(service.getCameraTransform().multiply(forward), sdk::Matrix4(), 1e-5f);
}

TEST_F(ComputerVisionServiceTest, PoseIsTheModulesWithRecordsElseTheCameraTransform) {
  auto plugin = std::make_shared<EnginePlugin>(log_);
  ComputerVisionService& service = start(plugin);
  TestTracker tracker(kImageId);
  ASSERT_TRUE(service.addImageTracker(&tracker).succeeded());
  sdk::Matrix4 platform;
  platform.translate(0.5f, 0.0f, 0.0f);
  deliver(&platform);
  // Chosen far from the delivered pose, so the bucket's pose shows which of the two sources was
  // used.
  plugin->imageModule->lastPose = sdk::Matrix4().translate(7.0f, 8.0f, 9.0f);

  service.update();
  // There are no records yet, so the camera transform is expected. The tolerance is 0 because the
  // pose should be passed on, not computed again.
  expectNear(tracking_->getBucket().getCameraPose(), service.getCameraTransform(), 0.0f);

  // A single default-constructed record is enough to switch an image tracker to its module's pose.
  plugin->imageModule->results[&tracker].records.resize(1);
  service.update();
  expectNear(tracking_->getBucket().getCameraPose(), plugin->imageModule->lastPose, 0.0f);

  // A disabled tracker leaves the bucket's pose at the identity.
  tracker.setEnabled(false);
  service.update();
  // The update before had published the module's pose, so this also shows that a pose does not
  // carry over from one update to the next.
  expectNear(tracking_->getBucket().getCameraPose(), sdk::Matrix4(), 0.0f);
  service.removeImageTracker(&tracker);
}

TEST_F(ComputerVisionServiceTest, TheLastInstantTrackerGivesBackDeviceMotion) {
  auto plugin = std::make_shared<EnginePlugin>(log_);
  ComputerVisionService& service = start(plugin);
  TestTracker first(kInstantId);
  TestTracker second(kInstantId);
  ASSERT_TRUE(service.addInstantTracker(&first).succeeded());
  ASSERT_TRUE(service.addInstantTracker(&second).succeeded());
  // The second tracker is still registered, so device motion has to stay and its sensor must not
  // be torn down.
  service.removeInstantTracker(&first);
  EXPECT_TRUE(services_.hasService(kDeviceMotionServiceName));
  EXPECT_EQ(log_.count("sensor.teardown"), 0);
  service.removeInstantTracker(&second);
  // With the last instant tracker gone nothing here needs device motion, so rotation is released
  // and the service removed: one stop and one teardown.
  EXPECT_FALSE(services_.hasService(kDeviceMotionServiceName));
  EXPECT_EQ(log_.count("sensor.stop"), 1);
  EXPECT_EQ(log_.count("sensor.teardown"), 1);
}

TEST_F(ComputerVisionServiceTest, CanRemoveServiceProtectsWhatTrackersUse) {
  auto plugin = std::make_shared<EnginePlugin>(log_);
  ComputerVisionService& service = start(plugin);
  TestTracker image(kImageId);
  ASSERT_TRUE(service.addImageTracker(&image).succeeded());
  // A registered tracker does not hold back services that the trackers do not use.
  EXPECT_TRUE(service.canRemoveService("location"));
  EXPECT_TRUE(service.canRemoveService("scheduling"));

  // Flag clear: refused, and the service still follows the camera.
  EXPECT_FALSE(service.canRemoveService(kCameraServiceName));
  // The manager asks its observers before it removes a service, so the refusal above also holds
  // for a real request and the camera service is still there.
  services_.unregisterService(kCameraServiceName);
  ASSERT_NE(camera(), nullptr);
  sdk::Matrix4 platform;
  platform.translate(0.0f, 0.0f, 4.0f);
  deliver(&platform);
  const sdk::Matrix4 before = service.getCameraTransform();
  platform.translate(0.0f, 1.0f, 0.0f);
  deliver(&platform);
  // A second delivery with another pose changes the transform, which proves that the refused
  // removals did not detach the service from the camera.
  EXPECT_NE(service.getCameraTransform().at(0, 3), before.at(0, 3));

  // Flag set (the SDK start's camera): refused, and the service no longer follows it.
  services_.setServiceFlag(kCameraServiceName, true);
  EXPECT_FALSE(service.canRemoveService(kCameraServiceName));
  // The question itself has this effect: with the flag set, canRemoveService detaches the service
  // although it answers no. It is therefore not a plain query that may be called at will.
  EXPECT_FALSE(cameraObserves(service));
  service.removeImageTracker(&image);
}

TEST_F(ComputerVisionServiceTest, DestructionRemovesOnlyTheCameraItRegistered) {
  start(nullptr);
  // Unregistering destroys the service, whose destructor then unregisters the camera service that
  // its setup had brought in.
  services_.unregisterService(kComputerVisionServiceName);
  EXPECT_FALSE(services_.hasService(kComputerVisionServiceName));
  EXPECT_FALSE(services_.hasService(kCameraServiceName));

  // The SDK start's camera (flag set) stays and keeps delivering without the dead service.
  ASSERT_TRUE(services_.registerService(kCameraServiceName));
  // The flag is set before the service is registered again, so setup meets a camera service that
  // is already there and marked.
  services_.setServiceFlag(kCameraServiceName, true);
  ASSERT_TRUE(services_.registerService(kComputerVisionServiceName));
  // The service observes a camera it did not register just as it does its own, so the destructor
  // has to detach from it as well.
  EXPECT_TRUE(cameraObserves(cv()));
  services_.unregisterService(kComputerVisionServiceName);
  ASSERT_TRUE(services_.hasService(kCameraServiceName));
  deliver(nullptr);  // would reach freed memory if the service still observed (ASan)
  EXPECT_EQ(cameraObserverCount(), 0u);
}

TEST_F(ComputerVisionServiceTest, APluginWithoutInstantModuleOffersNoInstantEngine) {
  auto plugin = std::make_shared<EnginePlugin>(log_, /*withInstant=*/false);
  ComputerVisionService& service = start(plugin);
  TestTracker instant(kInstantId);
  // The identifier is the one accepted where the plugin has an instant module, so the error comes
  // from the absent module alone.
  EXPECT_EQ(service.addInstantTracker(&instant).error.getCode(), 1112);
  TestTracker image(kImageId);
  // The plugin's other modules must still be found when one kind is absent.
  EXPECT_TRUE(service.addImageTracker(&image).succeeded());
  service.removeImageTracker(&image);
}

TEST_F(ComputerVisionServiceTest, ARemovedPluginsTrackersReachNoModule) {
  auto plugin = std::make_shared<EnginePlugin>(log_);
  ComputerVisionService& service = start(plugin);
  TestTracker image(kImageId);
  ASSERT_TRUE(service.addImageTracker(&image).succeeded());
  // Removing the plugin has to take its trackers off too, since their registrations point at
  // modules that die with it.
  ASSERT_TRUE(plugins_.removePlugin("com.example.engine").succeeded());
  EXPECT_EQ(service.registeredTrackerCount(), 0u);
  // The log names a tracker by its address modulo 100000, so this counts the unregister call for
  // this very tracker.
  EXPECT_EQ(log_.count("dovrelir_image_tracking_module:" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(&image) % 100000) +
                       ".unregister"),
            1);
  plugin.reset();  // the modules are gone
  log_.clear();
  // The tracker outlives its module, so its enabled changes must no longer be passed on; the log
  // was cleared just before and has to stay empty.
  image.setEnabled(false);
  image.setEnabled(true);
  service.removeImageTracker(&image);  // no longer registered: nothing
  service.update();
  EXPECT_TRUE(log_.entries().empty());
  // A new image tracker finds no engine.
  TestTracker other(kImageId);
  // The identifier is unchanged, but its module left the lookup together with the plugin.
  EXPECT_EQ(service.addImageTracker(&other).error.getCode(), 1110);
}

TEST_F(ComputerVisionServiceTest, RemovingAnUnknownTrackerDoesNothing) {
  auto plugin = std::make_shared<EnginePlugin>(log_);
  ComputerVisionService& service = start(plugin);
  TestTracker registered(kImageId);
  ASSERT_TRUE(service.addImageTracker(&registered).succeeded());
  TestTracker stranger(kImageId);
  // Cleared after the valid add, so an entry found later can only come from the removals below.
  log_.clear();
  // The stranger names a known module but was never added: a removal goes by the tracker itself,
  // not by its identifier.
  service.removeImageTracker(&stranger);
  service.removeObjectTracker(&stranger);
  service.removeInstantTracker(&stranger);
  EXPECT_TRUE(log_.entries().empty());
  EXPECT_EQ(service.registeredTrackerCount(), 1u);
  EXPECT_FALSE(services_.hasService(kDeviceMotionServiceName));
  service.removeImageTracker(&registered);
}

// Application observers run inside update on the render loop; they may release their own
// tracker or create another.
TEST_F(ComputerVisionServiceTest, TrackersMayComeAndGoInsideUpdate) {
  auto plugin = std::make_shared<EnginePlugin>(log_);
  ComputerVisionService& service = start(plugin);
  TestTracker leaving(kImageId);
  TestTracker staying(kImageId);
  TestTracker arriving(kImageId);
  ASSERT_TRUE(service.addImageTracker(&leaving).succeeded());
  ASSERT_TRUE(service.addImageTracker(&staying).succeeded());
  std::vector<BaseTracker*> asked;
  // The hook runs while update holds the image kind's module and tracker locks. The adds and
  // removes inside it work because those mutexes are recursive and the calls come from the same
  // thread.
  plugin->imageModule->onResults = [&](BaseTracker* tracker) {
    asked.push_back(tracker);
    if (tracker == &leaving) {
      service.removeImageTracker(&leaving);
      // This tracker may or may not have been visited yet; if not, update must skip it although it
      // is still in the snapshot.
      service.removeImageTracker(&staying);
      EXPECT_TRUE(service.addImageTracker(&arriving).succeeded());
    }
  };
  service.update();
  // Whichever came first, the removed one is not asked after its removal and the new one
  // waits for the next update.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), &arriving), 0);
  // The visiting order is not fixed: if the leaving tracker comes first, only it is asked,
  // otherwise both are.
  EXPECT_LE(asked.size(), 2u);
  // From here on the hook only records, so the second update shows the registrations that the
  // first one left behind.
  plugin->imageModule->onResults = [&](BaseTracker* tracker) { asked.push_back(tracker); };
  asked.clear();
  service.update();
  EXPECT_EQ(asked, std::vector<BaseTracker*>{&arriving});
  service.removeImageTracker(&arriving);
}

// Hands an image tracker handlers that do nothing, as the engine's module would bind its own.
class HandlerGivingModule : public TestModule<sdk::ImageTrackingPluginModule> {
 public:
  using TestModule::TestModule;
  // Registers with the test module first, then binds the handlers; a tracker of another type fails
  // the cast and gets none.
  void registerTracker(BaseTracker* tracker) override {
    TestModule::registerTracker(tracker);
    if (auto* image = dynamic_cast<ImageTrackerInternal*>(tracker)) {
      image->setHandlers(ImageTrackerInternalHandlers(
          [](ImageTrackerInternal&, const std::string&, std::function<void(sdk::CallStatus)>) {},
          [](ImageTrackerInternal&) {}, [](ImageTrackerInternal&, bool) {}, [] {}, nullptr,
          [] {}));
    }
  }
};

// Records each notification as its kind and the target's name, then runs an optional hook. The
// event is stored before the hook is called, so it stays on record whatever the hook does to the
// registrations.
class ObserverHooks : public sdk::ImageTrackerObserver {
 public:
  void didRecognizeTarget(sdk::ImageTarget& target) override {
    events.push_back("recognize " + target.getName());
    if (onRecognize) onRecognize();
  }
  void didTrackTarget(sdk::ImageTarget& target) override {
    events.push_back("track " + target.getName());
    if (onTrack) onTrack();
  }
  std::vector<std::string> events;
  // Both hooks are empty unless a test sets them, and an empty one is skipped; calling an empty
  // std::function would throw.
  std::function<void()> onRecognize;
  std::function<void()> onTrack;
};

// Real image trackers: their results become targets in the bucket, and an application observer
// called inside update may take its tracker off or add another.
TEST_F(ComputerVisionServiceTest, ImageTrackersTurnResultsIntoBucketTargets) {
  auto plugin = std::make_shared<sdk::Plugin>("com.example.engine");
  auto owned = std::make_unique<HandlerGivingModule>(kImageId, log_);
  // Ownership moves to the plugin in the next step, so this pointer is valid only while the plugin
  // keeps the module.
  HandlerGivingModule* module = owned.get();
  plugin->setImageTrackingPluginModule(std::move(owned));
  ComputerVisionService& service = start(plugin);
  auto configuration = std::make_shared<ImageTrackerConfigurationInternal>();
  auto observer = std::make_shared<ObserverHooks>();
  const std::shared_ptr<TargetCollectionResourceInternal> none;
  ImageTrackerInternal tracker(none, configuration, observer);
  ImageTrackerInternal other(none, configuration, std::make_shared<ObserverHooks>());
  ASSERT_TRUE(service.addImageTracker(&tracker).succeeded());

  ImageTargetRecord record;
  record.targetName = "poster";
  record.targetImageWidth = 100;
  record.targetImageHeight = 100;
  // A reference to the module's own entry, so the later change of frameId is what the next update
  // reads.
  ImageResults& results = module->results[&tracker];
  results.frameId = 3;
  results.records = {record};
  service.update();
  // A target's first frame is reported as recognised only, without a track event.
  EXPECT_EQ(observer->events, std::vector<std::string>{"recognize poster"});
  EXPECT_EQ(tracking_->getProcessedFrameIndex(), 3);

  // Tracked from the next frame on, and in the bucket; the observer takes its tracker off and
  // adds another from inside the notification.
  results.frameId = 4;
  bool handedOver = false;
  observer->onTrack = [&] {
    // std::exchange returns the old value, so the first call sees false and goes on, and a later
    // one returns at once; the hand-over happens a single time.
    if (std::exchange(handedOver, true)) return;
    service.removeImageTracker(&tracker);
    EXPECT_TRUE(service.addImageTracker(&other).succeeded());
  };
  service.update();
  EXPECT_EQ(observer->events, (std::vector<std::string>{"recognize poster", "track poster"}));
  // The target stays in the bucket although its tracker was removed during the same update,
  // because the service keeps the target lists until the next one.
  ASSERT_EQ(tracking_->getBucket().getImageTargets().size(), 1u);
  EXPECT_EQ(tracking_->getBucket().getImageTargets()[0]->getName(), "poster");
  // The removed tracker's frame still counts, since its results were fetched before the observer
  // ran.
  EXPECT_EQ(tracking_->getProcessedFrameIndex(), 4);
  EXPECT_EQ(service.registeredTrackerCount(), 1u);

  // The removed tracker gets nothing more; the new one its own results.
  module->results[&other] = results;
  // The removed tracker's entry still says 4, so a published index of 5 proves that only the new
  // tracker's results were read.
  module->results[&other].frameId = 5;
  service.update();
  // Still the two events from before: the old observer heard nothing of this update.
  EXPECT_EQ(observer->events.size(), 2u);
  EXPECT_TRUE(tracking_->getBucket().getImageTargets().empty());  // recognised, not yet tracked
  EXPECT_EQ(tracking_->getProcessedFrameIndex(), 5);
  service.removeImageTracker(&other);
}

}  // namespace
}  // namespace zentavio::universal_sdk
