#include "platform/capture/camera_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/capture/capture_test_support.h"

namespace zentavio::platform::host {
namespace {

std::string photo(const char* name) { return std::string(VELMAR_PHOTOS_DIR) + "/" + name; }

using CameraRegistryTest = CaptureFixture;

TEST_F(CameraRegistryTest, AChoiceThatGivesNoDeviceIsRefusedWithItsReason) {
  struct Case {
    std::string choice;
    std::string reasonPart;
  };
  const std::string target = photo("chelsea.png");
  for (const Case& c : {Case{"", "KIND:LOCATION"},
                        Case{"video:/no/such.mp4", "velmar_video"},
                        Case{"synthetic:" + target + ";size=odd", "size"},
                        Case{"synthetic:/no/such/photo.png", "photo.png"}}) {
    SCOPED_TRACE(c.choice);
    std::string reason;
    EXPECT_FALSE(installCamera({c.choice, {}, {}}, &reason));
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
  }
  EXPECT_TRUE(installedCameras().empty());

  // The id "camera" is taken by the first installation.
  ASSERT_TRUE(installCamera({"synthetic:" + target, {}, {}}));
  std::string reason;
  EXPECT_FALSE(installCamera({"synthetic:" + target, {}, {}}, &reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(installedCameras().size(), 1u);
}

}  // namespace
}  // namespace zentavio::platform::host
