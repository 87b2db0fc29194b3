/*
 * Drives the SDK object through its public interfaces and compares the result codes, handler calls
 * and events with the state of the platform component and core behind them. The tests cover
 * starting and stopping, the choice of camera, the display's orientation, and what still works
 * after Close or after the SDK's last release. Capture devices, the display and the processor
 * count are process-wide: a test sets them up itself and the fixture puts them back afterwards.
 * Work queued on the main view's dispatcher shows only after that queue has been drained, so tests
 * drain it before they look.
 */
#include "api/zentavio_native_sdk.h"

#include <gtest/gtest.h>

#include "api/zentavio_native_sdk_test_support.h"

namespace zentavio::sdk::api {
namespace {

using namespace zentavio_native_sdk_test;

// Every StartHandler call: (success, had an error, thread).
struct StartCalls {
  struct Call {
    bool success;
    bool hasError;
    std::thread::id thread;
  };
  std::vector<Call> calls;
  // The delegate keeps a plain pointer to this object, which therefore has to outlive it. The
  // vector has no lock, which suits handlers that run on the thread calling the start. Delegates
  // from repeated calls append to the same list.
  Ref<StartHandler> handler() {
    return makeDelegate<StartHandler>([this](bool success, IErrorPublicNonVirtuals* error) {
      calls.push_back(Call{success, error != nullptr, std::this_thread::get_id()});
    });
  }
};

// Leaves the process as the next test expects it. A test's own references are gone by the time
// TearDown runs, since they are locals of the test body.
class ZentavioNativeSDKTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The queue is emptied first, so that work a test left there does not run against a display or
    // devices that have already been reset.
    drainDispatcher();
    DisplayInformation::reset();
    platform::setDeviceProcessorCount(std::nullopt);
    platform::host::OperationGates::reset();
    platform::host::CaptureDevices::removeAll();
  }

  // The identifier of the camera the SDK's camera module opened, once CameraOpened came.
  static std::string openedCamera(const Ref<IZentavioNativeSDKPublicNonVirtuals>& sdk,
                                  Waitable<bool>& opened) {
    // An event that does not come, or a manager without a current camera, gives an empty string,
    // so the caller's comparison with a device name fails instead of the test hanging or using a
    // null camera.
    if (!opened.wait()) return "";
    Ref<ICameraManagerPublicNonVirtuals> manager;
    EXPECT_EQ(sdk->get_CameraManager(manager.put()), S_OK);
    Ref<ICameraPublicNonVirtuals> camera;
    EXPECT_EQ(manager->get_CurrentCamera(camera.put()), S_OK);
    if (!camera) return "";
    String id;
    camera->get_Identifier(id.put());
    return component::toStdString(id);
  }

  // Has to be called before the start, or the event may have passed already. The handler refers to
  // the caller's waitable and its token is dropped, so it stays registered: the SDK must be closed
  // before the waitable goes.
  static Waitable<bool>& watchOpened(const Ref<IZentavioNativeSDKPublicNonVirtuals>& sdk,
                                     Waitable<bool>& opened) {
    Ref<ICameraManagerPublicNonVirtuals> manager;
    EXPECT_EQ(sdk->get_CameraManager(manager.put()), S_OK);
    EventToken token = 0;
    EXPECT_EQ(manager->add_CameraOpened(makeDelegate<CameraOpenedHandler>(
                                            [&opened](ICameraManagerPublicNonVirtuals*) {
                                              opened.set(true);
                                            })
                                            .get(),
                                        &token),
              S_OK);
    return opened;
  }
};

TEST_F(ZentavioNativeSDKTest, ManagersStayTheSameAndIsRunningFollowsStartAndStop) {
  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = activate();
  ASSERT_TRUE(sdk);
  Ref<ICameraManagerPublicNonVirtuals> camera1, camera2;
  Ref<IPluginManagerPublicNonVirtuals> plugins1, plugins2;
  Ref<ITrackerManagerPublicNonVirtuals> trackers1, trackers2;
  ASSERT_EQ(sdk->get_TrackerManager(trackers1.put()), S_OK);
  ASSERT_EQ(sdk->get_TrackerManager(trackers2.put()), S_OK);
  EXPECT_TRUE(trackers1);
  // Compares the object pointers: repeated calls have to hand out the one manager, not a new
  // wrapper around the same core.
  EXPECT_EQ(trackers1, trackers2);
  ASSERT_EQ(sdk->get_CameraManager(camera1.put()), S_OK);
  ASSERT_EQ(sdk->get_CameraManager(camera2.put()), S_OK);
  ASSERT_EQ(sdk->get_PluginManager(plugins1.put()), S_OK);
  ASSERT_EQ(sdk->get_PluginManager(plugins2.put()), S_OK);
  EXPECT_TRUE(camera1 && plugins1);
  EXPECT_EQ(camera1, camera2);
  EXPECT_EQ(plugins1, plugins2);

  // The variable begins with the opposite of the expected answer, so a getter that returned S_OK
  // without writing would be noticed. The later checks get the same effect from the value left by
  // the one before.
  bool running = true;
  ASSERT_EQ(sdk->get_IsRunning(&running), S_OK);
  EXPECT_FALSE(running);
  ASSERT_EQ(sdk->Start(), S_OK);
  ASSERT_EQ(sdk->get_IsRunning(&running), S_OK);
  EXPECT_TRUE(running);
  ASSERT_EQ(sdk->Stop(), S_OK);
  ASSERT_EQ(sdk->get_IsRunning(&running), S_OK);
  EXPECT_FALSE(running);
  ASSERT_EQ(sdk.tryAs<component::IClosable>()->Close(), S_OK);
}

TEST_F(ZentavioNativeSDKTest, BuildInformationIsANewObjectWithTheCoresFourStrings) {
  Ref<IZentavioNativeSDKStatics> statics = sdkFactory().as<IZentavioNativeSDKStatics>();
  Ref<IBuildInformationPublicNonVirtuals> first, second;
  ASSERT_EQ(statics->get_BuildInformation(first.put()), S_OK);
  ASSERT_EQ(statics->get_BuildInformation(second.put()), S_OK);
  // Both objects are still held here, so different addresses prove two objects and not one address
  // used twice.
  EXPECT_NE(first.get(), second.get());
  const sdk::BuildInformation& core = universal_sdk::ZentavioUniversalSDK::getBuildInformation();
  using Getter = HResult (IBuildInformationPublicNonVirtuals::*)(StringHandle*);
  // Pairs each getter with the core's own string, so the test holds for whatever build it runs in.
  // The getters are called on the first object only.
  const std::pair<Getter, std::string> expected[] = {
      {&IBuildInformationPublicNonVirtuals::get_BuildConfiguration, core.getBuildConfiguration()},
      {&IBuildInformationPublicNonVirtuals::get_BuildNumber, core.getBuildNumber()},
      {&IBuildInformationPublicNonVirtuals::get_BuildDate, core.getBuildDate()},
      {&IBuildInformationPublicNonVirtuals::get_Json, core.toJson()}};
  for (const auto& [getter, text] : expected) {
    String value;
    ASSERT_EQ((first.get()->*getter)(value.put()), S_OK);
    EXPECT_EQ(component::toStdString(value), text);
  }
}

TEST_F(ZentavioNativeSDKTest, QueryDeviceSupportCarriesOnlyTheKnownBitsAndAlwaysGivesAnError) {
  Ref<IZentavioNativeSDKStatics> statics = sdkFactory().as<IZentavioNativeSDKStatics>();
  // The processor count and the camera are fixed here so that the answers do not depend on the
  // machine running the test.
  platform::setDeviceProcessorCount(8);
  install(lockStepDevice("back", {nv12Format(64, 48)}));
  struct Case {
    uint32_t flags;
    bool supported;
    int32_t code;
  };
  // Flags 0x10 are refused with code 1001 and 0x18 with 1002, while 0x11 is supported with code 0.
  // The handler gets an error object in the supported case too, so callers have to look at the
  // flag or the code and not at whether the error is null.
  for (const Case& c : {Case{0x10, false, 1001}, Case{0x11, true, 0}, Case{0x18, false, 1002}}) {
    SCOPED_TRACE(c.flags);
    std::optional<std::pair<bool, int32_t>> answer;
    auto handler = makeDelegate<DeviceSupportingFeatureHandler>(
        [&](bool supported, IErrorPublicNonVirtuals* error) {
          // A failed assertion leaves only the lambda. The answer then stays empty, and the
          // has_value check after the query ends the test.
          ASSERT_NE(error, nullptr);
          int32_t code = -1;
          error->get_Code(&code);
          answer = {supported, code};
        });
    ASSERT_EQ(statics->QueryDeviceSupport(c.flags, handler.get()), S_OK);
    // Read without waiting: the handler has to run before QueryDeviceSupport returns, which is
    // also why it may capture this loop's locals by reference.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->first, c.supported);
    EXPECT_EQ(answer->second, c.code);
  }
  EXPECT_EQ(statics->QueryDeviceSupport(1, nullptr), component::E_INVALIDARG);
}

TEST_F(ZentavioNativeSDKTest, StartWithoutAConfigurationLeavesTheCameraAlone) {
  install(lockStepDevice("back", {nv12Format(1280, 720)}));
  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = activate();
  StartCalls calls;
  // A plain start and stop come first, so the handler below is tested on an object that has
  // already run once.
  ASSERT_EQ(sdk->Start(), S_OK);
  ASSERT_EQ(sdk->Stop(), S_OK);
  ASSERT_EQ(sdk->StartWithHandler(calls.handler().get()), S_OK);
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_TRUE(calls.calls[0].success);
  EXPECT_FALSE(calls.calls[0].hasError);
  // A camera start queued on the dispatcher would have run by the end of this call, which gives
  // the Idle state and the zero tick count their meaning.
  drainDispatcher();
  // No "camera" service: the camera never starts.
  EXPECT_EQ(implementation(sdk)->component()->getCameraModule()->getState(),
            platform::CameraModuleState::Idle);
  EXPECT_EQ(implementation(sdk)->component()->tickCount(), 0);
}

TEST_F(ZentavioNativeSDKTest, StartWithAConfigurationOpensItsCameraAndCallsTheHandlerOnce) {
  install(lockStepDevice("back", {nv12Format(640, 480), nv12Format(1280, 720)}));
  // A device installed without a panel, which a request for the back camera should pass over and
  // the request with module position 0 should open.
  install(lockStepDevice("panel-less", {nv12Format(1280, 720)}, std::nullopt));
  // One start and what it should lead to. A negative position leaves the configuration untouched,
  // so its defaults are tested; modulePosition is what the camera module should have received.
  struct Case {
    int32_t position;
    int32_t resolution;
    const char* opened;
    int32_t modulePosition;
  };
  // Defaults: back camera, 1280 x 720; a position outside the table is taken as 0.
  for (const Case& c : {Case{-1, -1, "back", 1}, Case{1, 0, "back", 1},
                        Case{7, 1, "panel-less", 0}}) {
    SCOPED_TRACE(c.position);
    Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = activate();
    Waitable<bool> opened;
    // Registered before the start, because the camera may open before StartWithConfiguration
    // returns.
    watchOpened(sdk, opened);
    Ref<IStartupConfigurationPublicNonVirtuals> configuration = newConfiguration();
    if (c.position >= 0) {
      ASSERT_EQ(configuration->put_CameraPosition(static_cast<CameraPosition>(c.position)), S_OK);
      ASSERT_EQ(configuration->put_CameraResolution(static_cast<CameraResolution>(c.resolution)),
                S_OK);
    }
    StartCalls calls;
    ASSERT_EQ(sdk->StartWithConfiguration(calls.handler().get(), configuration.get()), S_OK);
    // Checked with no wait: the handler has run once, on the calling thread, before the start
    // returned. The camera may still be opening at that point, which is why its event is waited
    // for separately.
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_TRUE(calls.calls[0].success);
    EXPECT_FALSE(calls.calls[0].hasError);
    EXPECT_EQ(calls.calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(openedCamera(sdk, opened), c.opened);
    // The module received the position, then the frame-size choice, before it started.
    std::shared_ptr<platform::NativeComponentInternal> component = implementation(sdk)->component();
    std::shared_ptr<platform::MediaCaptureInternal> capture = component->getCameraModule()->getCapture();
    ASSERT_TRUE(capture);
    EXPECT_EQ(static_cast<int32_t>(capture->cameraPosition), c.modulePosition);
    // The resolution reaches the module with its number unchanged: 0 stays 0 and 1 stays 1. The
    // untouched configuration (-1 in the table) has to arrive as 1.
    EXPECT_EQ(static_cast<int32_t>(capture->cameraResolution), c.position < 0 ? 1 : c.resolution);
    // A second start while running calls nothing.
    ASSERT_EQ(sdk->StartWithConfiguration(calls.handler().get(), configuration.get()), S_OK);
    EXPECT_EQ(calls.calls.size(), 1u);
    // Dropped before Close so that the test holds no part of the platform while the SDK takes it
    // down. The Close in turn comes before the waitable captured by the camera handler leaves
    // scope.
    component.reset();
    ASSERT_EQ(sdk.tryAs<component::IClosable>()->Close(), S_OK);
  }
}

// Stop is called while StartWithConfiguration is still on the stack, on the same thread. The start
// must not mark the SDK as running again after its handler returns, so the final state is stopped.
TEST_F(ZentavioNativeSDKTest, AStartHandlerMayStopTheSdk) {
  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = activate();
  // A plain pointer is enough, since the SDK object outlives the start call, and it keeps the
  // handler from holding a reference to the object it is passed to.
  IZentavioNativeSDKPublicNonVirtuals* raw = sdk.get();
  auto handler = makeDelegate<StartHandler>(
      [raw](bool, IErrorPublicNonVirtuals*) { EXPECT_EQ(raw->Stop(), S_OK); });
  ASSERT_EQ(sdk->StartWithConfiguration(handler.get(), newConfiguration().get()), S_OK);
  bool running = true;
  ASSERT_EQ(sdk->get_IsRunning(&running), S_OK);
  EXPECT_FALSE(running);
}

// The exception crosses the interface as its result code. A failed result therefore does not mean
// that nothing runs: a caller whose handler threw still has to stop the SDK.
TEST_F(ZentavioNativeSDKTest, AFailingStartHandlerFailsTheStartAfterTheCoreStarted) {
  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = activate();
  auto handler = makeDelegate<StartHandler>(
      [](bool, IErrorPublicNonVirtuals*) { throw component::AccessDeniedError(); });
  EXPECT_EQ(sdk->StartWithHandler(handler.get()), component::E_ACCESSDENIED);
  bool running = false;
  ASSERT_EQ(sdk->get_IsRunning(&running), S_OK);
  EXPECT_TRUE(running);
}

TEST_F(ZentavioNativeSDKTest, OrientationReachesTheCoreAsTheCameraToSurfaceAngle) {
  struct Case {
    DisplayOrientation native;
    DisplayOrientation current;
    int angle;
  };
  // A natively landscape display counts 0, 90, 180, 270 from Landscape. A natively portrait one
  // has its zero at PortraitFlipped and gives 90 for Landscape, so the angle is not simply the
  // turn between the native and the current orientation.
  const Case table[] = {
      {DisplayOrientation::Landscape, DisplayOrientation::Landscape, 0},
      {DisplayOrientation::Landscape, DisplayOrientation::Portrait, 90},
      {DisplayOrientation::Landscape, DisplayOrientation::LandscapeFlipped, 180},
      {DisplayOrientation::Landscape, DisplayOrientation::PortraitFlipped, 270},
      {DisplayOrientation::Portrait, DisplayOrientation::Landscape, 90},
      {DisplayOrientation::Portrait, DisplayOrientation::PortraitFlipped, 0},
  };
  for (const Case& c : table) {
    EXPECT_EQ(ZentavioNativeSDK::orientationAngle(c.current, c.native), c.angle)
        << static_cast<int>(c.native) << " " << static_cast<int>(c.current);
  }

  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = activate();  // starts the main view
  std::shared_ptr<DisplayInformation> display = DisplayInformation::getForCurrentView();
  ASSERT_TRUE(display);
  display->setOrientations(DisplayOrientation::Landscape, DisplayOrientation::PortraitFlipped);
  // Made after the display was set and before any change is raised, so the 270 checked below can
  // only come from the report made at registration: native Landscape, current PortraitFlipped.
  Ref<IZentavioNativeSDKPublicNonVirtuals> turned = activate();
  drainDispatcher();  // the registration runs there and reports the orientation at once
  auto parameters = [](const Ref<IZentavioNativeSDKPublicNonVirtuals>& object) {
    return implementation(object)->component()->getRuntimeModule()->getRuntimeParameters();
  };
  EXPECT_EQ(parameters(turned)->getCameraToSurfaceAngle(), 270.0f);

  std::mutex mutex;
  std::vector<std::string> lines;
  // The level is process-wide, so the old value is kept and put back at the end. It is lowered to
  // Debug so that the orientation lines get through to the listener.
  const uint32_t level = velmar::minimumLogLevel.load();
  velmar::minimumLogLevel.store(velmar::LogLevel::Debug);
  // The listener sees lines from the whole process and possibly from other threads, hence the
  // filter and the lock.
  const int listener = velmar::addLogListener(velmar::LogLevel::Debug, [&](const char* line) {
    const std::string text(line);
    if (text.find("SDK::onOrientationChanged") == std::string::npos) return;
    std::lock_guard lock(mutex);
    lines.push_back(text);
  });
  display->setOrientations(DisplayOrientation::Portrait, DisplayOrientation::Portrait);
  display->raiseOrientationChanged(DisplayOrientation::Landscape);
  // Read straight after the raise, with no drain: the handlers run before raiseOrientationChanged
  // returns. The new native orientation counts as well, since Portrait with Landscape gives 90.
  EXPECT_EQ(parameters(turned)->getCameraToSurfaceAngle(), 90.0f);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 2u);  // one line per SDK object
    const std::string suffix = "SDK::onOrientationChanged : 90";
    // Only the end of the line is compared, because the logger may put its own text in front of
    // the message.
    EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix);
    // Emptied so that the check at the end sees only lines logged after both objects were closed.
    lines.clear();
  }
  // Closed objects hear nothing more.
  ASSERT_EQ(sdk.tryAs<component::IClosable>()->Close(), S_OK);
  ASSERT_EQ(turned.tryAs<component::IClosable>()->Close(), S_OK);
  display->raiseOrientationChanged(DisplayOrientation::LandscapeFlipped);
  // Removed before the list is read without its lock, and before the list and the mutex it refers
  // to go out of scope.
  velmar::removeLogListener(listener);
  velmar::minimumLogLevel.store(level);
  EXPECT_TRUE(lines.empty());
  // Silence alone could come from handlers that return early; this shows that both objects also
  // took their registrations back.
  EXPECT_FALSE(display->hasOrientationChangedHandlers());
}

TEST_F(ZentavioNativeSDKTest, ARegistrationQueuedBeforeCloseDoesNothing) {
  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk;
  {
    // Hold the dispatcher so the registration is still queued when Close runs.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto view = platform::host::MainView::start();
    // Queued before activate, so the registration has to line up behind it. Close must return
    // while the dispatcher is still blocked here; if it waited for the queue, the promise below
    // would never be fulfilled.
    view->dispatcher()->runAsync([released] { released.wait(); });
    sdk = activate();
    ASSERT_EQ(sdk.tryAs<component::IClosable>()->Close(), S_OK);
    release.set_value();
  }
  // Lets the held task and then the late registration run, so the check below looks at the display
  // after the registration had its chance.
  drainDispatcher();
  std::shared_ptr<DisplayInformation> display = DisplayInformation::getForCurrentView();
  EXPECT_FALSE(display->hasOrientationChangedHandlers());
}

// The reference is moved into the task and cleared inside it, so the final release, and the close
// it runs, happen on the main view's thread and not wherever the task object is destroyed.
TEST_F(ZentavioNativeSDKTest, TheLastReleaseMayComeOnTheMainViewsThread) {
  install(lockStepDevice("back", {nv12Format(1280, 720)}));
  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = activate();
  ASSERT_EQ(sdk->StartWithConfiguration(nullptr, newConfiguration().get()), S_OK);
  std::shared_ptr<platform::NativeComponentInternal> component = implementation(sdk)->component();
  while (component->tickCount() < 2) std::this_thread::yield();
  // Without this the test would still share ownership of the component while the final release
  // tears it down.
  component.reset();
  // The camera's stop completes on that thread; the close there must not wait for it.
  platform::host::MainView::current()
      ->dispatcher()
      ->runAsync([held = std::move(sdk)]() mutable { held = nullptr; })
      .wait();
  drainDispatcher();
}

// An application may let go of the SDK object before what it made through it: a loaded
// resource, an image tracker over it, one of its targets, and the managers themselves, in
// any order, after Close or after the SDK object's last release.
TEST_F(ZentavioNativeSDKTest, ObjectsMadeThroughTheSdkMayBeReleasedAfterIt) {
  enum Held { Resource, Tracker, Target, Manager };
  struct Case {
    bool close;
    std::vector<Held> order;
  };
  // Three orders follow a Close and three follow the bare last release. The managers go first, in
  // the middle or last, so the other objects are released both with and without a manager still
  // held.
  const std::vector<Case> cases = {
      {true, {Resource, Tracker, Target, Manager}}, {true, {Tracker, Resource, Manager, Target}},
      {true, {Target, Manager, Tracker, Resource}}, {false, {Resource, Tracker, Target, Manager}},
      {false, {Tracker, Target, Resource, Manager}}, {false, {Manager, Target, Resource, Tracker}},
  };
  for (size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE("case " + std::to_string(index));
    const Case& c = cases[index];
    Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = activate();
    Ref<ITrackerManagerPublicNonVirtuals> manager;
    ASSERT_EQ(sdk->get_TrackerManager(manager.put()), S_OK);
    Ref<IPluginManagerPublicNonVirtuals> plugins;
    ASSERT_EQ(sdk->get_PluginManager(plugins.put()), S_OK);
    Ref<ITargetCollectionResourcePublicNonVirtuals> resource;
    ASSERT_EQ(manager->CreateTargetCollectionResource(
                  String(u"file:///nonexistent-folder/collection.zip").get(), resource.put()),
              S_OK);
    Waitable<bool> loaded;
    ASSERT_EQ(resource->Load(makeDelegate<LoadCompletionHandler>(
                                 [&](bool success, IErrorPublicNonVirtuals*) { loaded.set(success); })
                                 .get()),
              S_OK);
    // The file does not exist, so the load has to report failure. Waiting for it also keeps the
    // completion from touching the local waitable after this round; the failed resource is still
    // good enough to make a tracker from.
    EXPECT_EQ(loaded.wait(), std::optional<bool>(false));
    Ref<IImageTrackerPublicNonVirtuals> tracker;
    ASSERT_EQ(manager->CreateImageTracker(resource.get(), nullptr, tracker.put()), S_OK);
    // No image is recognised here, so the target is built by hand from a record. It gets only a
    // weak reference to its tracker and does not keep it alive, which is what makes the orders
    // with the tracker released first meaningful.
    universal_sdk::ImageTargetRecord record;
    record.targetName = "poster";
    const universal_sdk::ImageTargetInternal coreTarget(nullptr, record,
                                                        universal_sdk::DisplayContext{0.0f, 1});
    Ref<IImageTargetPublicNonVirtuals> target(
        makeObject<ImageTarget>(weakReferenceTo(static_cast<ImageTracker*>(tracker.get())),
                                coreTarget));
    if (c.close) {
      ASSERT_EQ(sdk.tryAs<component::IClosable>()->Close(), S_OK);
      // What still holds the manager finds it closed.
      Ref<ITargetCollectionResourcePublicNonVirtuals> another;
      EXPECT_EQ(manager->CreateTargetCollectionResource(String(u"file:///x.zip").get(),
                                                        another.put()),
                RO_E_CLOSED);
      Ref<IImageTrackerPublicNonVirtuals> refused;
      EXPECT_EQ(manager->CreateImageTracker(resource.get(), nullptr, refused.put()),
                RO_E_CLOSED);
      // Starts as true although the call is expected to fail: the result code is what counts, and
      // the plugin manager has to refuse just as the tracker manager does.
      bool removed = true;
      EXPECT_EQ(plugins->RemovePlugin(String(u"none").get(), &removed), RO_E_CLOSED);
    }
    // In the cases without Close this is the last release and runs the close itself; in the others
    // the object is already closed and only its memory goes.
    sdk = nullptr;
    for (Held held : c.order) {
      switch (held) {
        case Resource:
          resource = nullptr;
          break;
        case Tracker:
          tracker = nullptr;
          break;
        case Target:
          target = nullptr;
          break;
        case Manager:
          manager = nullptr;
          plugins = nullptr;
          break;
      }
    }
  }
}

// A load always completes: also when the SDK went before it, and when its completion closes
// the SDK while the outcome is known at once (an URL without a protocol fails inside the
// request).
TEST_F(ZentavioNativeSDKTest, ALoadCompletesWhateverBecomesOfTheSdk) {
  struct Case {
    std::u16string url;
    bool closeFirst;
    bool completionCloses;
    const char* underlyingMessage;
  };
  const std::string photo = std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
  // The view points into a temporary string, so the text is copied into a string of its own within
  // the same expression.
  const std::u16string photoUrl(component::toRuntimeString(testing::fileUrl(photo)).view());
  // The first case loads a file that exists, so its failure can only come from the closed SDK. The
  // second fails inside the request, so its completion calls Close while Load is still on the
  // stack.
  for (const Case& c : {Case{photoUrl, true, false, "The SDK that made this resource is closed"},
                        Case{u"collection.zip", false, true, "is missing a protocol definition"}}) {
    SCOPED_TRACE(c.closeFirst ? "load after Close" : "completion closes the SDK");
    Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = activate();
    Ref<ITrackerManagerPublicNonVirtuals> manager;
    ASSERT_EQ(sdk->get_TrackerManager(manager.put()), S_OK);
    Ref<ITargetCollectionResourcePublicNonVirtuals> resource;
    ASSERT_EQ(manager->CreateTargetCollectionResource(String(std::u16string_view(c.url)).get(),
                                                      resource.put()),
              S_OK);
    if (c.closeFirst) {
      ASSERT_EQ(sdk.tryAs<component::IClosable>()->Close(), S_OK);
    }
    std::optional<bool> loaded;
    int32_t code = 0;
    std::string underlying;
    // Starts as a failure so that a completion that did not come, or did not close the SDK, cannot
    // pass for a successful Close.
    HResult closed = component::E_FAIL;
    ASSERT_EQ(resource->Load(makeDelegate<LoadCompletionHandler>(
                                 [&](bool success, IErrorPublicNonVirtuals* error) {
                                   loaded = success;
                                   Ref<IErrorPublicNonVirtuals> cause;
                                   // The text is filled only when the whole chain from error to
                                   // cause can be read. Otherwise it stays empty and the search
                                   // for the expected message below fails.
                                   if (error != nullptr &&
                                       error->get_Code(&code) == S_OK &&
                                       error->get_UnderlyingError(cause.put()) == S_OK && cause) {
                                     String message;
                                     cause->get_Message(message.put());
                                     underlying = component::toStdString(message);
                                   }
                                   if (c.completionCloses) {
                                     closed = sdk.tryAs<component::IClosable>()->Close();
                                   }
                                 })
                                 .get()),
              S_OK);
    // Both answers are known before Load returns.
    EXPECT_EQ(loaded, std::optional<bool>(false));
    // The outer code is 1001 in both cases, so only the underlying message tells the two reasons
    // apart.
    EXPECT_EQ(code, 1001);
    EXPECT_NE(underlying.find(c.underlyingMessage), std::string::npos) << underlying;
    if (c.completionCloses) {
      EXPECT_EQ(closed, S_OK);
    }
    bool running = true;
    // Holds for both cases: one closed the SDK before the load, the other from within its
    // completion.
    EXPECT_EQ(sdk->get_IsRunning(&running), RO_E_CLOSED);
  }
}

TEST_F(ZentavioNativeSDKTest, ClosedObjectsRefuseEveryMemberAndCloseAgain) {
  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = activate();
  auto closable = sdk.tryAs<component::IClosable>();
  ASSERT_EQ(closable->Close(), S_OK);
  bool running = false;
  Ref<ICameraManagerPublicNonVirtuals> camera;
  Ref<IPluginManagerPublicNonVirtuals> plugins;
  Ref<ITrackerManagerPublicNonVirtuals> trackers;
  StartCalls calls;
  EXPECT_EQ(sdk->get_TrackerManager(trackers.put()), RO_E_CLOSED);
  EXPECT_EQ(sdk->Start(), RO_E_CLOSED);
  EXPECT_EQ(sdk->StartWithHandler(calls.handler().get()), RO_E_CLOSED);
  EXPECT_EQ(sdk->StartWithConfiguration(calls.handler().get(), nullptr), RO_E_CLOSED);
  EXPECT_EQ(sdk->Stop(), RO_E_CLOSED);
  EXPECT_EQ(sdk->get_IsRunning(&running), RO_E_CLOSED);
  EXPECT_EQ(sdk->get_CameraManager(camera.put()), RO_E_CLOSED);
  EXPECT_EQ(sdk->get_PluginManager(plugins.put()), RO_E_CLOSED);
  // Close is the one member that still succeeds on a closed object, so an owner may call it again
  // without asking first.
  EXPECT_EQ(closable->Close(), S_OK);
  // A refused start reports through its result code only; the handler must not be called as well.
  EXPECT_TRUE(calls.calls.empty());

  Ref<IStartupConfigurationPublicNonVirtuals> configuration = newConfiguration();
  // The first values differ from the expected defaults, so each getter has to write its result to
  // pass.
  CameraPosition position = CameraPosition::Unspecified;
  CameraResolution resolution = CameraResolution::Resolution640x480;
  bool enabled = false;
  ASSERT_EQ(configuration->get_CameraPosition(&position), S_OK);
  ASSERT_EQ(configuration->get_CameraResolution(&resolution), S_OK);
  ASSERT_EQ(configuration->get_CameraServiceEnabled(&enabled), S_OK);
  EXPECT_EQ(position, CameraPosition::Back);
  EXPECT_EQ(resolution, CameraResolution::Resolution1280x720);
  EXPECT_TRUE(enabled);
  // An unknown resolution is refused by the setter, unlike a camera position outside the table,
  // which is accepted and mapped at the start.
  EXPECT_EQ(configuration->put_CameraResolution(static_cast<CameraResolution>(4)),
            component::E_INVALIDARG);
  auto configurationClosable = configuration.tryAs<component::IClosable>();
  ASSERT_EQ(configurationClosable->Close(), S_OK);
  EXPECT_EQ(configuration->get_CameraPosition(&position), RO_E_CLOSED);
  EXPECT_EQ(configuration->put_CameraPosition(CameraPosition::Front), RO_E_CLOSED);
  EXPECT_EQ(configuration->get_CameraResolution(&resolution), RO_E_CLOSED);
  EXPECT_EQ(configuration->put_CameraResolution(CameraResolution::ResolutionAuto), RO_E_CLOSED);
  EXPECT_EQ(configuration->get_CameraServiceEnabled(&enabled), RO_E_CLOSED);
  EXPECT_EQ(configuration->put_CameraServiceEnabled(false), RO_E_CLOSED);
  EXPECT_EQ(configurationClosable->Close(), S_OK);
  // A closed configuration makes a start fail and start nothing.
  Ref<IZentavioNativeSDKPublicNonVirtuals> other = activate();
  // This SDK object is open, so the code comes from reading the closed configuration. That has to
  // happen before the core starts, or the failed call would leave the SDK running.
  EXPECT_EQ(other->StartWithConfiguration(nullptr, configuration.get()), RO_E_CLOSED);
  ASSERT_EQ(other->get_IsRunning(&running), S_OK);
  EXPECT_FALSE(running);
}

}  // namespace
}  // namespace zentavio::sdk::api
