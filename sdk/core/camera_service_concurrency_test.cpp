/*
 * Races enabling and disabling of the camera service against start and stop completions, and
 * against frame deliveries, that run on other threads. Both tests end with a disable, wait for
 * outstanding completions and then expect the camera stopped.
 */
#include "sdk/core/camera_service.h"

#include <gtest/gtest.h>

#include "sdk/core/camera_service_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace camera_service_test;

TEST(CameraServiceConcurrency, EnableDisableAgainstCompletionsEndsStopped) {
  CameraRig rig;
  rig.cameraModule().setCompletion(Completion::OnOwnThread);
  CameraService& service = rig.registerCamera();
  for (int i = 0; i < 2000; ++i) {
    service.enable();
    if (i % 3 == 0) std::this_thread::yield();
    service.disable();
    // Leaves the service enabled on rounds 0, 7, 14 and so on, so the next enable meets one
    // already enabled.
    if (i % 7 == 0) service.enable();
  }
  service.disable();
  rig.cameraModule().waitForCompletions();
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraStopped);
  EXPECT_FALSE(rig.cameraModule().isCameraRunning());
}

TEST(CameraServiceConcurrency, DeliveriesWhileTheServiceIsEnabledAndDisabled) {
  CameraRig rig;
  rig.cameraModule().setCompletion(Completion::OnOwnThread);
  auto plugin = std::make_shared<RecordingPlugin>("p", rig.log);
  ASSERT_TRUE(rig.plugins.registerPlugin(plugin).succeeded());
  CameraService& service = rig.registerCamera();
  rig.plugins.start(0);
  std::atomic<bool> done{false};
  std::thread capture([&] {
    const std::vector<unsigned char> bytes(8 * 8 * 3 / 2, 3);
    CameraFrame frame = makeTestFrame(1, Size<int>{8, 8}, 60.0f, bytes);
    while (!done.load()) rig.cameraModule().processCameraFrame(frame);
  });
  for (int i = 0; i < 300; ++i) {
    service.enable();
    service.update();
    service.disable();
  }
  // The capture thread ends first, because it uses the rig by reference; only then are the
  // outstanding completions awaited.
  done = true;
  capture.join();
  rig.cameraModule().waitForCompletions();
  EXPECT_EQ(service.getCameraState(), CameraService::kCameraStopped);
  rig.plugins.stop();
}

}  // namespace
}  // namespace zentavio::universal_sdk
