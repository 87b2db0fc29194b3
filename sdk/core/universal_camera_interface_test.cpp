#include "sdk/core/universal_camera_interface.h"

#include <gtest/gtest.h>

#include "sdk/core/universal_camera_interface_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace universal_camera_interface_test;

TEST_F(CameraInterfaceTest, FramesPublishWhatChanged) {
  // The field of view starts set (0), so its handler ran at once; nothing else did.
  EXPECT_EQ(events, (Events{"fov 0.00"}));
  events.clear();

  // The first frame publishes size and field of view (the previous metadata holds -1 values)
  // and, with no surface known yet (scale (0, 0)), a presented field of view of 180 degrees.
  // Its position 0 equals the initial one and is not published.
  push({1280, 720}, 60.0f, CameraPosition::Unspecified);
  EXPECT_EQ(events, (Events{"size 1280x720", "fov 60.00", "presented 180.00"}));
  events.clear();

  push({1280, 720}, 60.0f, CameraPosition::Unspecified);
  EXPECT_TRUE(events.empty());
  push({1280, 700}, 60.0f, CameraPosition::Unspecified);  // only the height differs
  EXPECT_EQ(events, (Events{"size 1280x700"}));
  events.clear();
  push({1280, 700}, 60.0f, CameraPosition::Front);
  EXPECT_EQ(events, (Events{"position 2"}));
  events.clear();
  push({1280, 700}, 50.0f, CameraPosition::Front);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "fov 50.00");
}

TEST_F(CameraInterfaceTest, FirstFrameWithAPositionPublishesIt) {
  events.clear();
  push({640, 480}, 60.0f, CameraPosition::Back);
  EXPECT_EQ(events.back(), "position 1");
  EXPECT_EQ(camera.getCameraParametersInternal()->getCameraPosition(), CameraPosition::Back);
}

TEST(UniversalCameraInterfaceTest, PresentedFieldOfViewTable) {
  struct Case {
    const char* name;
    Size<int> surface;  // 0 x 0: none reported
    float angle;
    Size<int> frame;
    double expected;
  };
  const Case cases[] = {
      {"same aspect, scale (1, 1)", {1280, 720}, 0, {1280, 720}, vertical(60, 1280, 720)},
      // The vertical 46.83 degrees of a 4:3 frame, narrowed by the scale 1.3333.
      {"4:3 frame on a 16:9 surface", {1920, 1080}, 0, {640, 480}, vertical(60, 1280, 720)},
      {"angle 180 applies the aspect step", {1920, 1080}, 180, {640, 480}, vertical(60, 1280, 720)},
      // At 90 degrees the camera's own field of view, divided only by the scale's y (1 here).
      {"angle 90 skips the aspect step", {1080, 1920}, 90, {640, 480}, 60.0},
      {"no surface: scale (0, 0)", {0, 0}, 0, {1280, 720}, 180.0},
  };
  EXPECT_NEAR(vertical(60, 1280, 720), 35.98, 0.01);
  const std::vector<unsigned char> bytes(1280 * 720 * 3 / 2);
  for (const bool surfaceFirst : {true, false}) {
    for (const Case& c : cases) {
      WiredPlatform wired;
      sdk::PlatformRuntimeModule& runtimeModule = wired.platform.runtime();
      auto reportSurface = [&] {
        if (c.surface.width > 0) runtimeModule.surfaceSizeChanged(c.surface);
        runtimeModule.cameraToSurfaceAngleChanged(c.angle);
      };
      if (surfaceFirst) reportSurface();
      CameraFrame frame = makeTestFrame(0, c.frame, 60.0f, bytes);
      wired.platform.camera().processCameraFrame(frame);
      if (!surfaceFirst) reportSurface();
      EXPECT_NEAR(wired.platform.camera().getPresentedFieldOfView(), c.expected, 0.01)
          << c.name << (surfaceFirst ? ", surface first" : ", frame first");
    }
  }
}

TEST_F(CameraInterfaceTest, FrameReachesTheCallbackOnceWithThePlatformBytes) {
  std::vector<CameraFrame> received;
  camera.setFrameCallback([&](CameraFrame frame) { received.push_back(std::move(frame)); });
  push({1280, 720}, 60.0f);
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(received[0].getPlanes().size(), 2u);
  // No plane byte is copied on the way: the planes point into the platform's buffer.
  EXPECT_EQ(received[0].getPlanes()[0].getData(), bytes.data());
  EXPECT_EQ(received[0].getPlanes()[1].getData(), bytes.data() + 1280 * 720);
  EXPECT_EQ(received[0].getMetadata().getFrameSize(), Size<int>(1280, 720));

  camera.setFrameCallback({});
  push({1280, 720}, 60.0f);  // consumed without a callback
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(CameraInterfaceTest, ProcessedFramesReachThePlatformHandlers) {
  CameraFrame first = makeTestFrame(11, {64, 48}, 60.0f, bytes);
  CameraFrame second = makeTestFrame(12, {64, 48}, 60.0f, bytes);
  std::vector<ManagedCameraFrame> frames;
  camera.cameraFramesProcessed(frames);  // empty: the frames handler only
  EXPECT_EQ(platform.processedListSizes(), (std::vector<int>{0}));
  EXPECT_TRUE(platform.processedFrameIds().empty());

  frames.emplace_back(first);
  frames.emplace_back(second);
  camera.cameraFramesProcessed(frames);  // the list, then its first frame
  EXPECT_EQ(platform.processedListSizes(), (std::vector<int>{0, 2}));
  EXPECT_EQ(platform.processedFrameIds(), (std::vector<int32_t>{11}));

  ManagedCameraFrame single(second);
  camera.cameraFrameProcessed(single);  // the frame, then a list of one
  EXPECT_EQ(platform.processedFrameIds(), (std::vector<int32_t>{11, 12}));
  EXPECT_EQ(platform.processedListSizes(), (std::vector<int>{0, 2, 1}));
}

TEST_F(CameraInterfaceTest, LifecycleRunsTheModuleHandlersWhileConnected) {
  int completions = 0;
  platform.camera().setCompletion(sdk::testing::Completion::Immediately);
  camera.setup();
  camera.start([&](bool ok) { completions += ok ? 1 : 100; });
  camera.stop([&](bool ok) { completions += ok ? 1 : 100; });
  camera.teardown();
  camera.cameraServiceAttached();
  camera.cameraServiceDetached();
  EXPECT_EQ(completions, 2);
  EXPECT_EQ(platform.log().count("camera.setup") + platform.log().count("camera.start") +
                platform.log().count("camera.stop") + platform.log().count("camera.teardown") +
                platform.log().count("camera.serviceAttached") +
                platform.log().count("camera.serviceDetached"),
            6);

  // Disconnected, every lifecycle call does nothing and start and stop drop their completion.
  platform.disconnect(runtime);
  platform.log().clear();
  camera.setup();
  camera.start([&](bool) { ++completions; });
  camera.stop([&](bool) { ++completions; });
  camera.teardown();
  camera.cameraServiceAttached();
  camera.cameraServiceDetached();
  EXPECT_EQ(completions, 2);
  EXPECT_TRUE(platform.log().events().empty());
}

// A module that keeps every default of the base.
class BareCameraModule : public sdk::PlatformCameraModule {
 public:
  using PlatformCameraModule::PlatformCameraModule;
  void connect() override { doConnect(); }
  void disconnect() override { doDisconnect(); }
};

TEST(PlatformCameraModuleTest, BaseNeverCompletesStartOrStop) {
  UniversalCameraInterface camera(nullptr);
  bool called = false;
  camera.start([&](bool) { called = true; });  // no handler bound: dropped
  EXPECT_FALSE(called);

  BareCameraModule module(nullptr);
  CameraFrame frame;
  module.processCameraFrame(frame);  // no interface yet: nothing happens
  module.attachInterface(&camera);
  module.connect();
  camera.setup();
  camera.start([&](bool) { called = true; });
  camera.stop([&](bool) { called = true; });
  camera.teardown();
  EXPECT_FALSE(called);
  // Without a wired handle the module answers the default presented field of view.
  EXPECT_EQ(module.getPresentedFieldOfView(), 0.0f);
  module.disconnect();
}

TEST(PlatformCameraModuleTest, PresentedFieldOfViewHandlerIsKeyedByTheModule) {
  UniversalCameraInterface camera(nullptr);
  BareCameraModule module(nullptr);
  module.attachInterface(&camera);
  *module.getCameraParameters() = sdk::CameraParameters(camera.getCameraParametersInternal());
  std::vector<float> first, second;
  module.addPresentedFieldOfViewChangedHandler([&](float v) { first.push_back(v); });
  module.addPresentedFieldOfViewChangedHandler([&](float v) { second.push_back(v); });
  CameraFrame frame = makeTestFrame(0, {640, 480}, 60.0f, std::vector<unsigned char>(460800));
  module.processCameraFrame(frame);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, (std::vector<float>{180.0f}));
  EXPECT_EQ(module.getPresentedFieldOfView(), 180.0f);
}

TEST(UniversalCameraInterfaceTest, CameraServiceEnabledHandler) {
  UniversalCameraInterface camera(nullptr);
  camera.setCameraServiceEnabled(true);  // no handler: nothing
  std::vector<bool> calls;
  camera.setCameraServiceEnabledHandler([&](bool enabled) { calls.push_back(enabled); });
  camera.setCameraServiceEnabled(true);
  camera.setCameraServiceEnabled(false);
  camera.setCameraServiceEnabledHandler({});
  camera.setCameraServiceEnabled(true);
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace zentavio::universal_sdk
