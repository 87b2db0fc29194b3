/*
 * Checks that a query whose camera enumeration is held stays unanswered, and is then answered on
 * the thread that releases the gate.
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

using DeviceSupportConcurrencyTest = DeviceSupportTest;

TEST_F(DeviceSupportConcurrencyTest, HeldEnumerationAnswersOnTheThreadThatEndsIt) {
  setDeviceProcessorCount(4);
  installCamera();
  // The gate must close before the query starts, or the enumeration could end at once and answer
  // on this thread.
  OperationGates::hold(GatedOperation::FindDevices);
  std::promise<Answer> answered;
  queryDeviceSupport(DeviceSupportFeatures{1}, [&](sdk::CallStatus status) {
    answered.set_value(Answer{status.succeeded(), status.error.getCode(), "", "",
                              std::this_thread::get_id()});
  });
  std::future<Answer> answer = answered.get_future();
  // A zero wait only polls: a timeout shows that the query returned without answering.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  std::thread releaser([] { OperationGates::release(GatedOperation::FindDevices); });
  // Read before join, because a joined std::thread reports the empty id and the comparison below
  // would fail.
  const std::thread::id releaserId = releaser.get_id();
  releaser.join();
  const Answer got = answer.get();
  EXPECT_TRUE(got.succeeded);
  EXPECT_EQ(got.thread, releaserId);
}

}  // namespace
}  // namespace zentavio::platform
