#include "sdk/core/universal_camera_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/platform_runtime_interface.h"
#include "sdk/core/platform_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using sdk::CameraFrame;
using sdk::CameraFrameMetadata;
using sdk::CameraPosition;
using sdk::ManagedCameraFrame;
using sdk::Size;
using sdk::testing::FakePlatformComponent;
using sdk::testing::makeTestFrame;
using Events = std::vector<std::string>;

std::string format(const char* prefix, float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %.2f", prefix, value);
  return text;
}

// The camera and runtime interfaces over the fake platform, wired and connected as the SDK
// object does it.
struct WiredPlatform {
  WiredPlatform() : runtime(&platform, nullptr), camera(&platform) {
    platform.runtime().attachInterface(&runtime);
    *platform.runtime().getRuntimeParameters() =
        sdk::RuntimeParameters(&runtime.getRuntimeParameters());
    platform.camera().attachInterface(&camera);
    *platform.camera().getCameraParameters() =
        sdk::CameraParameters(camera.getCameraParametersInternal());
    platform.connect(runtime, camera);
  }
  ~WiredPlatform() {
    if (platform.camera().isConnected()) platform.disconnect(runtime);
  }

  FakePlatformComponent platform;
  PlatformRuntimeInterface runtime;
  UniversalCameraInterface camera;
};

// A wired platform whose `events` record every publication of the camera parameters.
class CameraInterfaceTest : public ::testing::Test, protected WiredPlatform {
 protected:
  CameraInterfaceTest() {
    sdk::CameraParametersInternal& parameters = *camera.getCameraParametersInternal();
    parameters.addFieldOfViewChangedHandler(
        this, [this](float v) { events.push_back(format("fov", v)); });
    parameters.addPresentedFieldOfViewChangedHandler(
        this, [this](float v) { events.push_back(format("presented", v)); });
    parameters.addFrameSizeChangedHandler(this, [this](Size<int> s) {
      events.push_back("size " + std::to_string(s.width) + "x" + std::to_string(s.height));
    });
    parameters.addCameraPositionChangedHandler(this, [this](CameraPosition p) {
      events.push_back("position " + std::to_string(static_cast<int>(p)));
    });
  }
  ~CameraInterfaceTest() override {
    sdk::CameraParametersInternal& parameters = *camera.getCameraParametersInternal();
    parameters.removeFieldOfViewChangedHandler(this);
    parameters.removePresentedFieldOfViewChangedHandler(this);
    parameters.removeFrameSizeChangedHandler(this);
    parameters.removeCameraPositionChangedHandler(this);
  }

  void push(Size<int> size, float fieldOfView, CameraPosition position = CameraPosition::Back) {
    CameraFrame frame = makeTestFrame(nextId++, size, fieldOfView, bytes, 3, 1, position);
    platform.camera().processCameraFrame(frame);
  }

  std::vector<unsigned char> bytes = std::vector<unsigned char>(1280 * 720 * 3 / 2, 7);
  int nextId = 0;
  Events events;
};

// 2 atan(tan(f / 2) x h / w) in degrees, in double precision.
double vertical(double fieldOfView, double width, double height) {
  const double pi = 3.14159265358979323846;
  return 2.0 * std::atan(std::tan(fieldOfView * pi / 360.0) * height / width) * 180.0 / pi;
}

// The capture thread delivers frames whose field of view alternates while the surface thread
// changes surface size and angle. The presented field of view published last always comes from
// the newest inputs.
TEST(UniversalCameraInterfaceConcurrency, PresentedFieldOfViewFollowsTheNewestInputs) {
  WiredPlatform wired;
  FakePlatformComponent& platform = wired.platform;
  std::vector<unsigned char> bytes(640 * 480 * 3 / 2);
  std::atomic<int> framesDone{0};
  std::thread capture([&] {
    for (int i = 0; i < 2000; ++i) {
      CameraFrame frame = makeTestFrame(i, {640, 480}, i % 2 == 0 ? 50.0f : 60.0f, bytes);
      platform.camera().processCameraFrame(frame);
      framesDone = i + 1;
    }
  });
  for (int i = 0; framesDone.load() < 2000; ++i) {
    platform.runtime().surfaceSizeChanged(i % 2 == 0 ? Size<int>(1920, 1080)
                                                     : Size<int>(1080, 1920));
    platform.runtime().cameraToSurfaceAngleChanged(i % 3 == 0 ? 90.0f : 0.0f);
  }
  capture.join();
  // Final inputs: field of view 60 (the last frame), then a 1920 x 1080 surface at angle 0.
  platform.runtime().surfaceSizeChanged({1920, 1080});
  platform.runtime().cameraToSurfaceAngleChanged(0.0f);
  EXPECT_NEAR(platform.camera().getPresentedFieldOfView(), vertical(60, 1280, 720), 0.01);
}

// A delivery runs while another thread replaces the frame callback: once the setter has
// returned, the callback it replaced is not running and never runs again.
TEST(UniversalCameraInterfaceConcurrency, ReplacedFrameCallbackIsNeverCalledAgain) {
  UniversalCameraInterface camera(nullptr);
  std::vector<unsigned char> bytes(64 * 48 * 3 / 2);
  std::atomic<bool> done{false};
  std::thread capture([&] {
    for (int i = 0; !done.load(); i = (i + 1) % 1000) {
      camera.deliverCameraFrame(makeTestFrame(i, {64, 48}, 60.0f, bytes));
    }
  });
  struct Watch {
    std::atomic<int> calls{0};
    std::atomic<bool> running{false};
    std::atomic<bool> replaced{false};
    std::atomic<int> late{0};
  };
  int runningAfterReplace = 0;
  int late = 0;
  for (int round = 0; round < 300; ++round) {
    auto watch = std::make_shared<Watch>();
    camera.setFrameCallback([watch](CameraFrame) {
      watch->running = true;
      if (watch->replaced.load()) watch->late.fetch_add(1);
      watch->calls.fetch_add(1);
      watch->running = false;
    });
    while (watch->calls.load() == 0) std::this_thread::yield();
    camera.setFrameCallback({});
    runningAfterReplace += watch->running.load() ? 1 : 0;
    watch->replaced = true;
    late += watch->late.load();
  }
  done = true;
  capture.join();
  EXPECT_EQ(runningAfterReplace, 0);
  EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace zentavio::universal_sdk
