/*
 * Checks the query's answers when the enumeration is not held back. A table runs through
 * combinations of feature bits, processors, camera and sensor and compares the whole answer,
 * including the order of the report lines. Separate tests cover the empty set, a failing
 * enumeration and a failing sensor lookup, and one checks the bit set alone. The expected texts
 * are spelled out here, so a change of wording in the query makes these tests fail.
 */
#include "platform/device_support.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "platform/capture/capture_test_support.h"
#include "platform/device_support_test_support.h"
#include "platform/orientation_sensor.h"
#include "platform/system/operation_gates.h"

namespace zentavio::platform {
namespace {

using host::GatedOperation;
using host::OperationGates;

using device_support_test::Answer;
using device_support_test::DeviceSupportTest;
using device_support_test::SupportCase;

// Each case sets up the device before asking, since the query reads the processor count and looks
// for cameras during the call.
TEST_P(DeviceSupportTest, AnswersOnceWithEveryUnmetNeed) {
  const SupportCase& c = GetParam();
  setDeviceProcessorCount(c.processors);
  if (c.camera) installCamera();
  if (c.sensor) host::OrientationSensor::installDefault(std::make_shared<host::OrientationSensor>());
  const std::optional<Answer> answer = ask(c.features);
  ASSERT_TRUE(answer.has_value()) << "no answer before the query returned";
  EXPECT_EQ(answer->succeeded, c.succeeds);
  EXPECT_EQ(answer->code, c.code);
  EXPECT_EQ(answer->domain, c.code == 0 ? "" : "com.zentavio.feature");
  // Compares only as many characters as the expected text has, so the real message may go on after
  // it.
  if (c.prefixOnly) {
    EXPECT_EQ(answer->message.substr(0, c.message.size()), c.message);
  } else {
    EXPECT_EQ(answer->message, c.message);
  }
  // With no gate held the answer has to come on the asking thread, within the call.
  EXPECT_EQ(answer->thread, std::this_thread::get_id());
}

const std::string kNoFeatures =
    "Device support query is called with no features set. Returning false as this is an "
    "unexpected parameter value.";
// The report ends each need with a line break, so these texts carry one too and can be joined in
// report order.
const std::string kGeo = "Geo tracking not supported on this platform.\n";
const std::string kNoCamera = "* The device is missing a camera.\n";
const std::string kNoSensor = "* No orientation sensor available.\n";

std::string cores(int have, int need) {
  return "* This device has " + std::to_string(have) + " CPU cores. The queried feature set requires " +
         std::to_string(need) + " CPU cores.\n";
}

// The values after the name are the bits, processors, camera, sensor, success, code and message,
// with an optional last flag for comparing the prefix only. AllUnmet asks for 15 = 1 + 2 + 4 + 8
// on one core: bit 2 raises the need to four cores, and the camera, sensor and geo lines follow.
// OnlyUnknownBits succeeds with nothing installed because 16 has none of the four known bits.
INSTANTIATE_TEST_SUITE_P(
    Features, DeviceSupportTest,
    ::testing::Values(
        SupportCase{"EmptySet", 0, 8, true, true, false, 1001, kNoFeatures},
        SupportCase{"GeoWithCamera", 8, 8, true, true, false, 1002, kGeo},
        SupportCase{"GeoWithoutCamera", 8, 8, false, true, false, 1002, kNoCamera + kGeo},
        SupportCase{"OneCoreForSet1", 1, 1, true, true, false, 1002, cores(1, 2), true},
        SupportCase{"TwoCoresAndCameraForSet1", 1, 2, true, false, true, 0, ""},
        SupportCase{"Set2NeedsFour", 2, 3, true, true, false, 1002, cores(3, 4)},
        SupportCase{"Set3NeedsFour", 3, 2, true, true, false, 1002, cores(2, 4)},
        SupportCase{"Set4NeedsFour", 4, 2, true, true, false, 1002, cores(2, 4)},
        SupportCase{"Set4WithoutSensor", 4, 4, true, false, false, 1002, kNoSensor},
        SupportCase{"Set2WithFour", 2, 4, true, false, true, 0, ""},
        SupportCase{"NoCameraAndTooFewCores", 1, 1, false, true, false, 1002,
                    cores(1, 2) + kNoCamera},
        SupportCase{"AllUnmet", 15, 1, false, false, false, 1002,
                    cores(1, 4) + kNoCamera + kNoSensor + kGeo},
        SupportCase{"OnlyUnknownBits", 16, 1, false, false, true, 0, ""}),
    [](const ::testing::TestParamInfo<SupportCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceSupportTest, EmptySetAsksThePlatformNothing) {
  // A held enumeration would keep a query that asked waiting.
  OperationGates::hold(GatedOperation::FindDevices);
  const std::optional<Answer> answer = ask(0);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->code, 1001);
  // Zero waiting operations shows that the query never got as far as the enumeration.
  EXPECT_EQ(OperationGates::heldCount(GatedOperation::FindDevices), 0);
}

// The answer carries the platform's message behind the query's own prefix; the platform's numeric
// code does not appear in it, only 1003.
TEST_F(DeviceSupportTest, FailingEnumerationStillAnswersWith1003) {
  setDeviceProcessorCount(4);
  OperationGates::fail(GatedOperation::FindDevices, -2147024891, "Access is denied.");
  const std::optional<Answer> answer = ask(1);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->succeeded);
  EXPECT_EQ(answer->code, 1003);
  EXPECT_EQ(answer->domain, "com.zentavio.feature");
  EXPECT_EQ(answer->message, "Unable to query device support: Access is denied.");
}

// Bit 4 is what makes finish look up the sensor. The lookup's exception must become an answer, and
// its text must follow the prefix.
TEST_F(DeviceSupportTest, FailingSensorLookupAnswersWith1003) {
  setDeviceProcessorCount(4);
  installCamera();
  auto sensor = std::make_shared<host::OrientationSensor>();
  host::OrientationSensor::installDefault(sensor);
  sensor->failCall(host::SensorCall::GetDefault, -2147467259);
  const std::optional<Answer> answer = ask(4);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->code, 1003);
  EXPECT_EQ(answer->message, "Unable to query device support: orientation sensor call failed");
}

// The set 1 | 4 is 5. It contains 5 entirely, but 5 & 3 is 1, which differs from 3, so a partial
// overlap does not count.
TEST(DeviceSupportFeaturesTest, TestIsTrueOnlyWhenEveryBitIsSet) {
  DeviceSupportFeatures features;
  features |= 1;
  features |= 4;
  EXPECT_EQ(features.bits, 5u);
  EXPECT_TRUE(features.has(1));
  EXPECT_TRUE(features.has(5));
  EXPECT_FALSE(features.has(3));
}

}  // namespace
}  // namespace zentavio::platform
