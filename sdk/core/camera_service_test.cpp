/*
 * Drives the camera service through a rig with a fake platform camera and checks frame order,
 * retained bytes, the state path and the hand-over to an input module. Starts and stops stay open
 * until a test calls completeStart or completeStop, which lets a request arrive in the middle;
 * with Completion::Immediately they finish inside the call. Call counts in the platform log show
 * which setups, starts, stops and teardowns the service really asked for.
 */
#include "sdk/core/camera_service.h"

#include <gtest/gtest.h>

#include "sdk/core/camera_service_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace camera_service_test;

using Events = std::vector<std::string>;

TEST(CameraServiceTest, DeliveryIsSortedByKindRankAndStableWithinAKind) {
  CameraRig rig;
  CameraService& service = rig.registerCamera();
  RecordingCameraObserver first(false), second(false);
  service.addObserver(&first);
  service.addObserver(&second);
  const std::vector<unsigned char> bytes(64, 1);
  std::vector<CameraFrame> frames;
  int id = 0;
  // Ids 1 to 6 have ranks 3, 0, -1, 2, 0 and 1, so the sorted ids are 3, 2, 5, 6, 4, 1.
  for (int32_t kind : {1, 0, 7, 2, 0, 3}) {
    frames.push_back(makeTestFrame(++id, Size<int>{8, 8}, 60.0f, bytes, 2, kind));
  }
  service.onCameraFrames(frames);
  const std::vector<int32_t> expected{7, 0, 0, 3, 2, 1};
  ASSERT_EQ(first.deliveries.size(), 1u);
  EXPECT_EQ(first.deliveries[0], expected);
  EXPECT_EQ(second.deliveries, first.deliveries);
  // The two kind-0 frames keep their delivered order.
  EXPECT_EQ(first.kept[1].getFrameId(), 2);
  EXPECT_EQ(first.kept[2].getFrameId(), 5);
  // The processed list goes back to the platform's handlers.
  EXPECT_EQ(rig.platform.processedListSizes(), std::vector<int>{6});
  // The observers are destroyed before the rig that holds the service, so they must unregister
  // first.
  service.removeObserver(&first);
  service.removeObserver(&second);
}

// A frame built without a kind argument arrives as kind 1. The single-frame path wraps it in a
// list, so observers see the same call as for many frames.
TEST(CameraServiceTest, SingleFrameFromThePlatformModuleArrivesAsAListOfOne) {
  CameraRig rig;
  CameraService& service = rig.registerCamera();
  RecordingCameraObserver observer(false);
  service.addObserver(&observer);
  const std::vector<unsigned char> bytes(8 * 8 * 3 / 2, 5);
  CameraFrame frame = makeTestFrame(9, Size<int>{8, 8}, 60.0f, bytes);
  rig.cameraModule().processCameraFrame(frame);
  EXPECT_EQ(observer.deliveries, (std::vector<std::vector<int32_t>>{{1}}));
  service.removeObserver(&observer);
}

// Two rounds, with and without an observer that retains. The source buffer is overwritten after
// the delivery, so matching bytes can only come from the copy made at its end.
TEST(CameraServiceTest, RetainedFramesKeepTheirBytesOthersCopyNothing) {
  CameraRig rig;
  CameraService& service = rig.registerCamera();
  for (bool retain : {true, false}) {
    RecordingCameraObserver retaining(retain), plain(false);
    service.addObserver(&plain);
    service.addObserver(&retaining);
    std::vector<unsigned char> bytes(16 * 16 * 3 / 2);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    const std::vector<unsigned char> original = bytes;
    std::vector<CameraFrame> frames{makeTestFrame(1, Size<int>{16, 16}, 60.0f, bytes)};
    service.onCameraFrames(frames);
    std::fill(bytes.begin(), bytes.end(), 0);  // the platform reuses its buffer

    ASSERT_EQ(retaining.kept.size(), 1u);
    const std::vector<sdk::CameraFramePlane> planes = retaining.kept[0].getPlanes();
    if (!retain) {
      EXPECT_TRUE(planes.empty());
    } else {
      ASSERT_EQ(planes.size(), 2u);
      std::vector<unsigned char> held;
      for (const sdk::CameraFramePlane& plane : planes) {
        EXPECT_NE(plane.getData(), nullptr);
        held.insert(held.end(), plane.getData(), plane.getData() + plane.getDataSize());
      }
      EXPECT_EQ(held, original);
      // The copy is shared by every copy of the frame, the other observer's too.
      EXPECT_EQ(plain.kept[0].getPlanes().size(), 2u);
    }
    service.removeObserver(&plain);
    service.removeObserver(&retaining);
  }
}

TEST(CameraServiceTest, StartsDisabledAndRunsTheCameraWhileEnabled) {
  CameraRig rig;
  CameraService& service = rig.registerCamera();
  EXPECT_EQ(service.getState(), Service::kStateDisabled);
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraStopped);
  EXPECT_TRUE(service.isCameraAvailable());
  EXPECT_EQ(rig.cameraEvents(), (Events{"camera.serviceAttached", "camera.setup"}));

  ASSERT_TRUE(rig.services.setServiceEnabled(kCameraServiceName, true).succeeded());
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraStarting);
  // Still starting: a second enable is refused.
  EXPECT_EQ(rig.services.setServiceEnabled(kCameraServiceName, true).error.getCode(), 1003);
  ASSERT_TRUE(rig.cameraModule().completeStart(true));
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraRunning);

  ASSERT_TRUE(rig.services.setServiceEnabled(kCameraServiceName, false).succeeded());
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraStopping);
  ASSERT_TRUE(rig.cameraModule().completeStop(true));
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraStopped);
  EXPECT_EQ(rig.cameraEvents(),
            (Events{"camera.serviceAttached", "camera.setup", "camera.start", "camera.stop"}));
}

// The platform camera's answers to requests that arrive while a start or stop runs.
TEST(CameraServiceTest, RequestsDuringStartOrStopAreCarriedOutWhenItCompletes) {
  struct Step {
    const char* action;  // "enable", "disable", "start ok", "start fail", "stop ok"
    // Expected right after the action, before the next step can change it.
    int32_t cameraState;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Calls expected at the platform camera over the whole case; a withdrawn stop must not show up
    // in them.
    int starts;
    int stops;
  };
  // In the numbers 1 is stopped, 2 start pending, 3 starting, 4 running, 5 starting with a stop
  // requested and 6 stopping. In the fourth case the enable at 6 gives 2, and the stop's
  // completion goes straight to 3 with a second start; in the last case the disable leaves 2 in
  // place and the completion, finding the service disabled, goes to 1.
  const Case cases[] = {
      {"disable while starting stops once started",
       {{"enable", 3}, {"disable", 5}, {"start ok", 6}, {"stop ok", 1}},
       1,
       1},
      {"disable while starting, start fails",
       {{"enable", 3}, {"disable", 5}, {"start fail", 1}},
       1,
       0},
      {"failed start rests; the next enable after a disable starts again",
       {{"enable", 3}, {"start fail", 1}, {"disable", 1}, {"enable", 3}, {"start ok", 4}},
       2,
       0},
      {"enable while stopping starts again after the stop",
       {{"enable", 3},
        {"start ok", 4},
        {"disable", 6},
        {"enable", 2},
        {"stop ok", 3},
        {"start ok", 4}},
       2,
       1},
      {"enable, disable, enable while starting keeps it running",
       {{"enable", 3}, {"disable", 5}, {"enable", 3}, {"start ok", 4}},
       1,
       0},
      {"enable then disable while stopping does not restart",
       {{"enable", 3},
        {"start ok", 4},
        {"disable", 6},
        {"enable", 2},
        {"disable", 2},
        {"stop ok", 1}},
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraRig rig;
    CameraService& service = rig.registerCamera();
    for (const Step& step : c.steps) {
      const std::string action = step.action;
      if (action == "enable") {
        service.enable();
      } else if (action == "disable") {
        service.disable();
      } else if (action == "start ok" || action == "start fail") {
        ASSERT_TRUE(rig.cameraModule().completeStart(action == "start ok"));
      } else {
        ASSERT_TRUE(rig.cameraModule().completeStop(true));
      }
      EXPECT_EQ(service.getCameraState(), step.cameraState) << action;
    }
    EXPECT_EQ(rig.platform.log().count("camera.start"), c.starts);
    EXPECT_EQ(rig.platform.log().count("camera.stop"), c.stops);
  }
}

// Completions run inside start() and stop(), so enable passes through 3 and returns in 4, and
// disable passes through 6 and returns in 1. The service must have stored 3 and 6 before making
// those calls.
TEST(CameraServiceTest, UpdateReachesTheCameraOnlyWhileItRuns) {
  CameraRig rig;
  rig.cameraModule().setCompletion(Completion::Immediately);
  CameraService& service = rig.registerCamera();
  service.enable();
  ASSERT_EQ(service.getCameraState(), CameraService::kCameraRunning);
  EXPECT_TRUE(rig.cameraModule().isCameraRunning());
  service.disable();
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraStopped);
  EXPECT_FALSE(rig.cameraModule().isCameraRunning());
}

// Adding the plugin moves 4 to 6 and keeps the module's notice waiting. The finished stop gives 1,
// the teardown 0, and only then does the module start its input, so it does not begin while the
// platform camera is still stopping.
TEST(CameraServiceTest, InputPluginAddedWhileRunningGetsTheCameraAfterItsRelease) {
  CameraRig rig;
  CameraService& service = rig.registerCamera();
  service.enable();
  ASSERT_TRUE(rig.cameraModule().completeStart(true));
  TestInputModule* module = nullptr;
  auto plugin = rig.registerInputPlugin(module);
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraStopping);
  EXPECT_EQ(module->started, 0);
  ASSERT_TRUE(rig.cameraModule().completeStop(true));
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraNotSetUp);
  EXPECT_EQ(rig.platform.log().count("camera.teardown"), 1);
  EXPECT_EQ(module->started, 1);
}

// The release turns 3 into 5. The failed start leaves nothing to stop, so the camera goes to 1, is
// torn down to 0, and the module hears of a free camera, not of a failure.
TEST(CameraServiceTest, InputPluginAddedWhileStartingGetsTheCameraWhenTheStartFails) {
  CameraRig rig;
  CameraService& service = rig.registerCamera();
  service.enable();
  TestInputModule* module = nullptr;
  auto plugin = rig.registerInputPlugin(module);
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraStartingStopRequested);
  ASSERT_TRUE(rig.cameraModule().completeStart(false));
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraNotSetUp);
  EXPECT_EQ(rig.platform.log().count("camera.teardown"), 1);
  EXPECT_EQ(module->started, 1);
  EXPECT_TRUE(module->failures.empty());
}

// A failed stop still brings the camera to 1 and the requested teardown to 0; the failure shows
// only in what the module is told, frameInputFailed with code -1 in place of startFrameInput.
TEST(CameraServiceTest, FailedStopTellsTheInputModule) {
  CameraRig rig;
  CameraService& service = rig.registerCamera();
  service.enable();
  ASSERT_TRUE(rig.cameraModule().completeStart(true));
  TestInputModule* module = nullptr;
  auto plugin = rig.registerInputPlugin(module);
  ASSERT_TRUE(rig.cameraModule().completeStop(false));
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraNotSetUp);
  EXPECT_EQ(module->started, 0);
  EXPECT_EQ(module->failures, std::vector<int32_t>{-1});
}

TEST(CameraServiceTest, EnablingWithAnActiveInputModuleStartsItsInputOnce) {
  CameraRig rig;
  CameraService& service = rig.registerCamera();
  TestInputModule* module = nullptr;
  auto plugin = rig.registerInputPlugin(module);
  // Released at rest: torn down at once, the module waits for the service.
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraNotSetUp);
  EXPECT_EQ(module->started, 0);
  // Runs the waiting notice and puts the no-op in its place, so the second enable below starts
  // nothing.
  service.enable();
  EXPECT_EQ(module->started, 1);
  service.disable();
  service.enable();
  EXPECT_EQ(module->started, 1);
  EXPECT_EQ(rig.platform.log().count("camera.start"), 0);

  // The module asks for the platform camera back.
  module->notifyService();
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraStarting);
  EXPECT_EQ(rig.platform.log().count("camera.start"), 1);

  // Once the plugin is gone, its module no longer reaches the service.
  ASSERT_TRUE(rig.plugins.removePlugin("input").succeeded());
  ASSERT_TRUE(rig.cameraModule().completeStart(true));
  // A request still reaching the service would raise the start count to 2.
  module->notifyService();
  EXPECT_EQ(rig.platform.log().count("camera.start"), 1);
}

TEST(CameraServiceTest, InputModuleRequestWhileDisabledStartsTheCameraOnEnable) {
  CameraRig rig;
  CameraService& service = rig.registerCamera();
  TestInputModule* module = nullptr;
  auto plugin = rig.registerInputPlugin(module);
  module->notifyService();
  // The disabled service only records the request: the camera goes from 0 through 1 to 2.
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraStartPending);
  EXPECT_EQ(rig.platform.log().count("camera.setup"), 2);  // set up again after the release
  service.enable();
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraStarting);
  // State 2 is looked at before the active module, so enabling starts the platform camera and the
  // module's notice stays waiting.
  EXPECT_EQ(module->started, 0);
}

TEST(CameraServiceTest, WithoutACameraInterfaceEnableOnlyRunsThePendingAction) {
  CallLog log;
  TestPluginDelegate delegate;
  PluginManagerInternal plugins(&delegate, 0);
  auto plugin = std::make_shared<RecordingPlugin>("input", log);
  auto input = std::make_unique<TestInputModule>();
  // Taken before the move, since the plugin owns the module afterwards.
  TestInputModule* module = input.get();
  plugin->setCameraFrameInputPluginModule(std::move(input));
  ASSERT_TRUE(plugins.registerPlugin(plugin).succeeded());
  {
    // The scope ends the service before the observer count is read; its destructor must have left
    // the plugin manager by then.
    CameraService service(nullptr, &plugins, nullptr);
    EXPECT_FALSE(service.isCameraAvailable());
    service.setup();  // hears of the plugin from the plugin manager
    EXPECT_EQ(service.getState(), Service::kStateDisabled);
    EXPECT_TRUE(service.enable());
    EXPECT_EQ(module->started, 1);
    EXPECT_TRUE(service.enable());
    EXPECT_EQ(module->started, 1);
    EXPECT_TRUE(service.disable());
    // Without an interface there is no camera to move, so the state stays at 0 through enable and
    // disable.
    EXPECT_EQ(service.getCameraState(), CameraService::kCameraNotSetUp);
  }
  EXPECT_EQ(plugins.observerCount(), 0u);
}

TEST(CameraServiceTest, FramesFromTheFakeCameraModuleReachARegisteredPlugin) {
  CameraRig rig;
  rig.cameraModule().setCompletion(Completion::Immediately);
  auto plugin = std::make_shared<RecordingPlugin>("p", rig.log);
  ASSERT_TRUE(rig.plugins.registerPlugin(plugin).succeeded());
  CameraService& service = rig.registerCamera();
  rig.plugins.start(0);
  service.enable();
  const std::vector<unsigned char> bytes(8 * 8 * 3 / 2, 3);
  CameraFrame frame = makeTestFrame(1, Size<int>{8, 8}, 60.0f, bytes);
  rig.cameraModule().processCameraFrame(frame);
  rig.cameraModule().processCameraFrame(frame);
  // Two deliveries of the same frame count as two: each passes through the service and the plugin
  // manager to the plugin once.
  EXPECT_EQ(plugin->framesSeen, 2);
  EXPECT_EQ(rig.log.count("p:prepare 1"), 2);

  // Removing the service detaches the plugin manager from it.
  rig.services.disableAllServices();
  rig.services.unregisterService(kCameraServiceName);
  EXPECT_FALSE(rig.services.hasService(kCameraServiceName));
  // A frame arriving after the removal must reach no plugin, so the count stays at 2.
  rig.cameraModule().processCameraFrame(frame);
  EXPECT_EQ(plugin->framesSeen, 2);
  rig.plugins.stop();
}

}  // namespace
}  // namespace zentavio::universal_sdk
