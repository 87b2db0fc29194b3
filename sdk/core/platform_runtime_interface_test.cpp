/*
 * Checks the runtime interface together with the rendering and runtime modules around it. The fake
 * platform's modules and the object behind the interface write to one event log, so a test can
 * compare the order of calls across all of them. The fixture attaches the runtime module but
 * leaves connecting to the tests, which lets some of them run with no rendering handlers bound.
 */
#include "sdk/core/platform_runtime_interface.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sdk/core/platform_rendering_module.h"
#include "sdk/core/platform_runtime_module.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/types/error.h"

namespace zentavio::universal_sdk {
namespace {

using sdk::CallStatus;
using sdk::Error;
using sdk::Size;
using sdk::testing::FakePlatformComponent;
using Events = std::vector<std::string>;

// The object behind the runtime interface (the SDK object in the product).
class RecordingNext : public sdk::RuntimeModuleInterface {
 public:
  explicit RecordingNext(sdk::testing::EventLog& log) : log_(log) {}
  void update() override { log_.add("next.update"); }
  void render() override { log_.add("next.render"); }
  void surfaceSizeChanged(Size<int> size) override {
    log_.add("next.surface " + std::to_string(size.width) + "x" + std::to_string(size.height));
  }
  void cameraToSurfaceAngleChanged(float degrees) override {
    // The cast drops the decimals std::to_string would print for a float, so 90.0f is logged as
    // "next.angle 90".
    log_.add("next.angle " + std::to_string(static_cast<int>(degrees)));
  }

 private:
  sdk::testing::EventLog& log_;
};

// A runtime interface over the fake platform, wired as the SDK object wires it.
class PlatformRuntimeInterfaceTest : public ::testing::Test {
 protected:
  PlatformRuntimeInterfaceTest() : next(platform.log()), runtime(&platform, &next) {
    // The module forwards to runtime and its handle refers to runtime's parameters, so a size sent
    // through the module can be read back through the handle.
    platform.runtime().attachInterface(&runtime);
    *platform.runtime().getRuntimeParameters() =
        sdk::RuntimeParameters(&runtime.getRuntimeParameters());
  }

  // The declaration order matters: next borrows the platform's log and runtime points at both, so
  // platform is built first and destroyed last.
  FakePlatformComponent platform;
  RecordingNext next;
  PlatformRuntimeInterface runtime;
};

TEST_F(PlatformRuntimeInterfaceTest, StartRunsPlatformThenRenderingSetup) {
  UniversalCameraInterface camera(&platform);
  platform.connect(runtime, camera);
  // Connecting logs events of its own, such as component.connect, which would otherwise precede
  // the ones compared below.
  platform.log().clear();
  EXPECT_TRUE(runtime.start().succeeded());
  EXPECT_EQ(platform.log().events(), (Events{"component.setup", "rendering.setup"}));

  // A failing platform setup comes back unchanged and the rendering setup is not called.
  platform.setSetupStatus(CallStatus(0, Error(7, "com.test.platform", "no device", nullptr, true)));
  platform.log().clear();
  // No reconnecting is needed: the bound handler reads the fake's status when it runs, so the new
  // one takes effect on this start.
  const CallStatus failed = runtime.start();
  EXPECT_FALSE(failed.succeeded());
  EXPECT_EQ(failed.error.getCode(), 7);
  EXPECT_EQ(failed.error.getMessage(), "no device");
  EXPECT_EQ(platform.log().events(), (Events{"component.setup"}));

  // A failing rendering setup is returned as well.
  platform.setSetupStatus(CallStatus::makeSuccess());
  platform.rendering().setSetupStatus(
      CallStatus(0, Error(9, "com.test.rendering", "no surface", nullptr, true)));
  // The platform setup succeeds again, so code 9 can only come from the rendering setup.
  EXPECT_EQ(runtime.start().error.getCode(), 9);
  // The fake keeps a pointer to the local camera interface until it is disconnected, so this has
  // to run before camera goes out of scope.
  platform.disconnect(runtime);
}

TEST_F(PlatformRuntimeInterfaceTest, RenderingModuleBindsItsLifecycle) {
  UniversalCameraInterface camera(&platform);
  platform.connect(runtime, camera);
  platform.log().clear();
  EXPECT_TRUE(runtime.start().succeeded());
  runtime.sdkStarted();
  runtime.update();
  runtime.render();
  runtime.stop();
  runtime.teardown();
  // For update and render the rendering handler is logged before next. Render shows up as
  // beginRender, and teardown logs rendering before the component.
  EXPECT_EQ(platform.log().events(),
            (Events{"component.setup", "rendering.setup", "rendering.start", "rendering.update",
                    "next.update", "rendering.beginRender", "next.render", "rendering.stop",
                    "rendering.teardown", "component.teardown"}));

  // Disconnected, the four lifecycle calls are misuse; update and render still reach next.
  platform.disconnect(runtime);
  platform.log().clear();
  EXPECT_THROW(runtime.start(), std::bad_function_call);
  EXPECT_THROW(runtime.sdkStarted(), std::bad_function_call);
  EXPECT_THROW(runtime.stop(), std::bad_function_call);
  EXPECT_THROW(runtime.teardown(), std::bad_function_call);
  runtime.update();
  runtime.render();
  EXPECT_EQ(platform.log().events(), (Events{"next.update", "next.render"}));
}

TEST_F(PlatformRuntimeInterfaceTest, BaseRenderingModuleSetupSucceeds) {
  sdk::PlatformRenderingModule rendering(&platform);
  EXPECT_EQ(rendering.getRenderingApi(), 4);
  // The fake is not connected in this test, so the platform handlers that start and teardown need
  // are bound by hand.
  runtime.setPlatformSetupHandler([] { return CallStatus::makeSuccess(); });
  rendering.attachInterface(&runtime);
  rendering.connect();
  EXPECT_TRUE(runtime.start().succeeded());
  runtime.sdkStarted();
  runtime.stop();
  // A lambda that does nothing is still a bound handler; an empty std::function here would make
  // teardown throw.
  runtime.setPlatformTeardownHandler([] {});
  runtime.teardown();
  rendering.disconnect();
  // The platform setup handler is still bound and succeeds, so the throw comes from the rendering
  // setup that disconnecting cleared.
  EXPECT_THROW(runtime.start(), std::bad_function_call);
}

TEST_F(PlatformRuntimeInterfaceTest, RuntimeModuleForwardsPerFrameCalls) {
  sdk::RuntimeParameters& parameters = *platform.runtime().getRuntimeParameters();
  std::vector<Size<int>> sizes;
  parameters.addSurfaceSizeChangedHandler(&sizes, [&](Size<int> s) { sizes.push_back(s); });

  // No rendering module connected: the calls still reach the object behind the interface.
  platform.runtime().update();
  platform.runtime().render();
  platform.runtime().surfaceSizeChanged({1280, 720});
  platform.runtime().cameraToSurfaceAngleChanged(90.0f);
  EXPECT_EQ(platform.log().events(),
            (Events{"next.update", "next.render", "next.surface 1280x720", "next.angle 90"}));
  // The first entry is the size held when the handler was added, before any surface size was set;
  // the second comes from the call above.
  EXPECT_EQ(sizes, (std::vector<Size<int>>{{0, 0}, {1280, 720}}));
  EXPECT_EQ(parameters.getSurfaceSize(), Size<int>(1280, 720));
  EXPECT_EQ(parameters.getCameraToSurfaceAngle(), 90.0f);
  // The handler refers to the local vector, whose address is its key, so it is removed before the
  // vector is destroyed.
  parameters.removeSurfaceSizeChangedHandler(&sizes);
}

TEST_F(PlatformRuntimeInterfaceTest, ConnectedRuntimeModuleMirrorsTheCameraFrameSize) {
  UniversalCameraInterface camera(&platform);
  platform.camera().attachInterface(&camera);
  *platform.camera().getCameraParameters() =
      sdk::CameraParameters(camera.getCameraParametersInternal());
  // This comes after the camera parameters handle is filled, because connecting registers the
  // frame-size handler through that handle.
  platform.connect(runtime, camera);

  // NV12 needs 1.5 bytes per pixel: 307200 of luma and 153600 of chroma, 460800 in all. The frame
  // does not copy them, so the vector must outlive it.
  std::vector<unsigned char> bytes(640 * 480 * 3 / 2);
  sdk::CameraFrame frame = sdk::testing::makeTestFrame(0, {640, 480}, 60.0f, bytes);
  platform.runtime().surfaceSizeChanged({1920, 1080});
  platform.camera().processCameraFrame(frame);
  EXPECT_EQ(runtime.getRuntimeParameters().getCameraFrameSize(), Size<int>(640, 480));
  // Widening 640x480 to the 1920 pixel surface width multiplies it by 3, giving a height of 1440,
  // and 1440 / 1080 is 1.3333.
  EXPECT_NEAR(runtime.getRuntimeParameters().getCameraFrameScale().y, 1.3333f, 1e-4f);

  // Disconnected, a new frame size is no longer mirrored.
  platform.disconnect(runtime);
  platform.camera().attachInterface(nullptr);
  // The new size goes in directly through the camera interface, so 640x480 below shows that the
  // mirroring handler is gone.
  camera.updateCameraParameters(sdk::CameraFrameMetadata(60.0f, {320, 240}, {}, 3, 0));
  EXPECT_EQ(runtime.getRuntimeParameters().getCameraFrameSize(), Size<int>(640, 480));
}

}  // namespace
}  // namespace zentavio::universal_sdk
