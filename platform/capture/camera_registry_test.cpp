/*
 * Checks installCamera and removeCamera from the caller's side: what is refused and why, and how
 * long an orientation sensor lasts. Refusals are followed by a look at the installed cameras,
 * because a failed call must not change them. The devices and the default sensor are process-wide
 * state shared by the steps of a test, so their order matters.
 */
#include "platform/capture/camera_registry.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/foundation/image/photo_test_support.h"
#include "platform/capture/capture_test_support.h"
#include "platform/orientation_sensor.h"

namespace zentavio::platform::host {
namespace {

std::string photo(const char* name) { return velmar::photos::photoPath(name); }

using CameraRegistryTest = CaptureFixture;

TEST_F(CameraRegistryTest, AChoiceThatGivesNoDeviceIsRefusedWithItsReason) {
  struct Case {
    std::string choice;
    std::string reasonPart;
  };
  const std::string target = photo("chelsea.png");
  // The empty text fails for want of a kind, the second for its kind, the third for an option
  // value and the last when the photograph is opened.
  for (const Case& c : {Case{"", "KIND:LOCATION"},
                        Case{"video:/no/such.mp4", "velmar_video"},
                        Case{"synthetic:" + target + ";size=odd", "size"},
                        Case{"synthetic:/no/such/photo.png", "photo.png"}}) {
    SCOPED_TRACE(c.choice);
    std::string reason;
    EXPECT_FALSE(installCamera({c.choice, {}, {}, {}}, &reason));
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
  }
  EXPECT_TRUE(installedCameras().empty());

  // The id "camera" is taken by the first installation.
  ASSERT_TRUE(installCamera({"synthetic:" + target, {}, {}, {}}));
  std::string reason;
  // The text itself is valid this time; the refusal comes from the registry's check for duplicate
  // ids.
  EXPECT_FALSE(installCamera({"synthetic:" + target, {}, {}, {}}, &reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(installedCameras().size(), 1u);
}

// A camera may bring the device's orientation readings: they become the default orientation
// sensor while the camera is installed; a series that cannot be read refuses the camera.
TEST_F(CameraRegistryTest, AnOrientationSeriesIsTheSensorWhileItsCameraIsInstalled) {
  // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/camera_registry_test_XXXXXX";
  const std::string folder = ::mkdtemp(pattern);
  const std::string series = folder + "/orientation.jsonl";
  const std::string damaged = folder + "/damaged.jsonl";
  // Ten numbers a line: a time in milliseconds, then an identity rotation. The temporary stream
  // closes at the end of the statement, so the file is complete before it is loaded.
  std::ofstream(series) << "[0, 1, 0, 0, 0, 1, 0, 0, 0, 1]\n[33, 1, 0, 0, 0, 1, 0, 0, 0, 1]\n";
  // Three numbers where ten are needed, so loading the series fails.
  std::ofstream(damaged) << "[0, 1, 0]\n";
  const std::string choice = "synthetic:" + photo("chelsea.png");

  std::string reason;
  CameraInstallation refused{choice, {}, {}, damaged};
  EXPECT_FALSE(installCamera(refused, &reason));
  EXPECT_NE(reason.find(damaged), std::string::npos) << reason;
  EXPECT_TRUE(installedCameras().empty());
  // The series is loaded before the device or the default sensor is touched, so neither may be
  // left behind.
  EXPECT_EQ(OrientationSensor::getDefault(), nullptr);

  CameraInstallation camera{choice, {}, {}, series};
  ASSERT_TRUE(installCamera(camera, &reason)) << reason;
  EXPECT_NE(OrientationSensor::getDefault(), nullptr);
  EXPECT_TRUE(removeCamera("camera"));
  EXPECT_EQ(OrientationSensor::getDefault(), nullptr);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zentavio::platform::host
