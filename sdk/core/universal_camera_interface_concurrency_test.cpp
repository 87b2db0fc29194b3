#include "sdk/core/universal_camera_interface.h"

#include <gtest/gtest.h>

#include "sdk/core/universal_camera_interface_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace universal_camera_interface_test;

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
