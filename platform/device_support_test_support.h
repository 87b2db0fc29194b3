#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "platform/capture/capture_test_support.h"
#include "platform/device_support.h"
#include "platform/orientation_sensor.h"
#include "platform/system/operation_gates.h"

// The device-support query's tests: an answer as the callback saw it, a case of needs and
// what the device has, and a fixture that installs a camera and asks.
namespace zentavio::platform::device_support_test {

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

// In the namespace of the case, where GoogleTest looks for it.
inline void PrintTo(const SupportCase& c, std::ostream* out) { *out << c.name; }

class DeviceSupportTest : public ::testing::TestWithParam<SupportCase> {
 protected:
  void TearDown() override {
    setDeviceProcessorCount(std::nullopt);
    host::OrientationSensor::installDefault(nullptr);
    host::OperationGates::reset();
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

}  // namespace zentavio::platform::device_support_test
