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
