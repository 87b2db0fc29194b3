/*
 * Checks the lookup by the address of the string it returns, since equal text alone would not show
 * that the shared object came back.
 */
#include "sdk/core/service_names.h"

#include <gtest/gtest.h>

#include <string>

namespace zentavio::universal_sdk {
namespace {

TEST(CanonicalServiceName, ReturnsTheSharedObjectOfAKnownName) {
  struct Case {
    // A std::string, so that a name can contain a zero byte: the 8 bytes of "camera\0x" must not
    // match, though a C string would end after "camera".
    std::string name;
    const std::string* expected;
  };
  const Case cases[] = {
      {"camera", &kCameraServiceName},
      {"html", &kHtmlServiceName},
      {"location", &kLocationServiceName},
      {"device_motion", &kDeviceMotionServiceName},
      {"scheduling", &kSchedulingServiceName},
      // The computer-vision service has no canonical name of its own.
      {"computer_vision", &kNoServiceName},
      {"Camera", &kNoServiceName},
      {"camera ", &kNoServiceName},
      {"", &kNoServiceName},
      {std::string("camera\0x", 8), &kNoServiceName},
  };
  for (const Case& c : cases) {
    const std::string& first = canonicalServiceName(c.name);
    EXPECT_EQ(&first, c.expected) << "name \"" << c.name << "\"";
    // Every call answers the same object, not a copy.
    EXPECT_EQ(&canonicalServiceName(c.name), &first) << "name \"" << c.name << "\"";
  }
  // The table compares addresses only, so the texts are checked separately here.
  EXPECT_EQ(kCameraServiceName, "camera");
  EXPECT_EQ(kComputerVisionServiceName, "computer_vision");
  EXPECT_EQ(kDeviceMotionServiceName, "device_motion");
  EXPECT_EQ(kSchedulingServiceName, "scheduling");
  EXPECT_TRUE(kNoServiceName.empty());
}

}  // namespace
}  // namespace zentavio::universal_sdk
