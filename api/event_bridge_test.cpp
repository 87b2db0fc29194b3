/*
 * Checks what raiseFromCore does when an application handler throws. Handlers are added to an
 * EventSource, a log listener collects ERROR lines during the raise, and the tests compare the
 * returned code, the lines and the handlers left.
 */
#include "api/event_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/component/delegate.h"
#include "api/component/event_source.h"

namespace zentavio::sdk::api {
namespace {

using namespace component;

using TrackedHandler = TypedDelegate<"zentavio.test.TrackedHandler", IInspectable*, int32_t>;

TEST(EventBridgeTest, FailingHandlerIsLoggedOnceAndContained) {
  EventSource<TrackedHandler> event;
  int later = 0;
  Ref<TrackedHandler> failing =
      makeDelegate<TrackedHandler>([](IInspectable*, int32_t) { throw FailureError(); });
  Ref<TrackedHandler> after =
      makeDelegate<TrackedHandler>([&](IInspectable*, int32_t) { ++later; });
  event.add(failing.get());
  event.add(after.get());

  std::vector<std::string> lines;
  const int listener = velmar::addLogListener(
      velmar::LogLevel::Error, [&lines](const char* line) { lines.emplace_back(line); });
  HResult result = S_OK;
  // The exception has to come back as a result code.
  EXPECT_NO_THROW(result = raiseFromCore(event, "TargetRecognized", nullptr, 1));
  velmar::removeLogListener(listener);

  EXPECT_EQ(result, E_FAIL);
  // The failing handler was added first and ended the raise, so the second one never ran.
  EXPECT_EQ(later, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("TargetRecognized"), std::string::npos) << lines[0];
  // This is E_FAIL in hexadecimal, as the log line prints it.
  EXPECT_NE(lines[0].find("0x80004005"), std::string::npos) << lines[0];
}

TEST(EventBridgeTest, SuccessfulRaiseLogsNothing) {
  EventSource<TrackedHandler> event;
  Ref<TrackedHandler> gone =
      makeDelegate<TrackedHandler>([](IInspectable*, int32_t) { throw DisconnectedError(); });
  event.add(gone.get());
  std::vector<std::string> lines;
  const int listener = velmar::addLogListener(
      velmar::LogLevel::Error, [&lines](const char* line) { lines.emplace_back(line); });
  EXPECT_EQ(raiseFromCore(event, "PlaneRecognized", nullptr, 1), S_OK);
  velmar::removeLogListener(listener);
  EXPECT_TRUE(lines.empty());
  // A handler that reports disconnection is dropped from the event, and the raise still counts as
  // successful.
  EXPECT_TRUE(event.empty());
}

}  // namespace
}  // namespace zentavio::sdk::api
