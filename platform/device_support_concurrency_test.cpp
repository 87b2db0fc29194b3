#include "platform/device_support.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "platform/capture/capture_test_support.h"
#include "platform/orientation_sensor.h"
#include "platform/system/operation_gates.h"

namespace zentavio::platform {
namespace {

using host::GatedOperation;
using host::OperationGates;

struct Answer {
  bool succeeded = false;
  int32_t code = -1;
  std::string domain;
  std::string message;
  std::thread::id thread;
};

struct SupportCase {
  const char* name;
  uint32_t features;
  uint32_t processors;
  bool camera;
  bool sensor;
  bool succeeds;
  int32_t code;
  // The whole message, or its beginning when `prefixOnly`.
  std::string message;
  bool prefixOnly = false;
};

void PrintTo(const SupportCase& c, std::ostream* out) { *out << c.name; }

class DeviceSupportTest : public ::testing::TestWithParam<SupportCase> {
 protected:
  void TearDown() override {
    setDeviceProcessorCount(std::nullopt);
    host::OrientationSensor::installDefault(nullptr);
    OperationGates::reset();
    host::CaptureDevices::removeAll();
  }

  static void installCamera() {
    std::string reason;
    ASSERT_TRUE(host::CaptureDevices::install(
        host::testDevice("support-camera", std::make_shared<host::IndexProducer>(1),
                         host::Pace::LockStep),
        &reason))
        << reason;
  }

  // The answer, which comes before the query returns when the enumeration is not held.
  static std::optional<Answer> ask(uint32_t features) {
    std::optional<Answer> answer;
    int calls = 0;
    queryDeviceSupport(DeviceSupportFeatures{features}, [&](sdk::CallStatus status) {
      ++calls;
      answer = Answer{status.succeeded(), status.error.getCode(), status.error.getDomain(),
                      status.error.getMessage(), std::this_thread::get_id()};
    });
    EXPECT_LE(calls, 1);
    return answer;
  }
};

const std::string kNoFeatures =
    "Device support query is called with no features set. Returning false as this is an "
    "unexpected parameter value.";
const std::string kGeo = "Geo tracking not supported on this platform.\n";
const std::string kNoCamera = "* The device is missing a camera.\n";
const std::string kNoSensor = "* No orientation sensor available.\n";

std::string cores(int have, int need) {
  return "* This device has " + std::to_string(have) + " CPU cores. The queried feature set requires " +
         std::to_string(need) + " CPU cores.\n";
}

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

using DeviceSupportConcurrencyTest = DeviceSupportTest;

TEST_F(DeviceSupportConcurrencyTest, HeldEnumerationAnswersOnTheThreadThatEndsIt) {
  setDeviceProcessorCount(4);
  installCamera();
  OperationGates::hold(GatedOperation::FindDevices);
  std::promise<Answer> answered;
  queryDeviceSupport(DeviceSupportFeatures{1}, [&](sdk::CallStatus status) {
    answered.set_value(Answer{status.succeeded(), status.error.getCode(), "", "",
                              std::this_thread::get_id()});
  });
  std::future<Answer> answer = answered.get_future();
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  std::thread releaser([] { OperationGates::release(GatedOperation::FindDevices); });
  const std::thread::id releaserId = releaser.get_id();
  releaser.join();
  const Answer got = answer.get();
  EXPECT_TRUE(got.succeeded);
  EXPECT_EQ(got.thread, releaserId);
}

}  // namespace
}  // namespace zentavio::platform
