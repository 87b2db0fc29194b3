#include "platform/capture/camera_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/foundation/image/photo_test_support.h"
#include "platform/capture/capture_test_support.h"

namespace zentavio::platform::host {
namespace {

std::string photo(const char* name) { return velmar::photos::photoPath(name); }

using CameraRegistryTest = CaptureFixture;

using CameraRegistryConcurrencyTest = CameraRegistryTest;

// The application's road: a synthetic camera installed by its choice text, streamed by a
// reader; every frame reaches the observer with its ground truth, then "finished" comes.
TEST_F(CameraRegistryConcurrencyTest, AnInstalledCameraReportsEveryFrameAndFinishes) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CameraFrameReport> reports;
  bool finished = false;
  CameraInstallation camera;
  camera.choice = "synthetic:" + photo("chelsea.png") +
                  ";frames=5;size=64x48;trajectory=static;pace=lockstep";
  camera.observer = [&](const CameraFrameReport& report) {
    std::lock_guard lock(mutex);
    reports.push_back(report);
  };
  camera.finished = [&] {
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  };
  std::string reason;
  ASSERT_TRUE(installCamera(camera, &reason)) << reason;
  EXPECT_EQ(installedCameras(), std::vector<std::string>{"camera"});

  std::shared_ptr<FrameReader> reader = openReader("camera");
  ASSERT_TRUE(reader);
  ASSERT_EQ(start(*reader), FrameReaderStartStatus::Success);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished; }));
    ASSERT_EQ(reports.size(), 5u);
    for (int64_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(reports[i].sourceIndex, i);
      EXPECT_EQ(reports[i].deliveryIndex, i);
      EXPECT_TRUE(reports[i].readable);
      EXPECT_TRUE(reports[i].hasTruth);
      // The target sits in front of the camera: a translation along +z.
      EXPECT_GT(reports[i].pose[14], 0.0f);
    }
  }

  EXPECT_TRUE(removeCamera("camera"));
  EXPECT_FALSE(removeCamera("camera"));
  EXPECT_TRUE(installedCameras().empty());
}

}  // namespace
}  // namespace zentavio::platform::host
