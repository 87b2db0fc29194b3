/*
 * Checks how an EventSource treats its handlers on a single thread: the order they run in, what
 * adding or removing one during a raise does, and which failures drop a handler and which end the
 * raise. The tests share a fixture whose recorders push their names onto one list, so that list
 * shows which handlers ran and in what order. A recorder can also fail with a chosen code, which
 * drives the failure tests.
 */
#include "api/component/event_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/component/component_test_support.h"
#include "api/component/delegate.h"

namespace zentavio::component {
namespace {

using testing::ITestWidget;
using testing::TestHandler;

struct EventFixture : ::testing::Test {
  EventSource<TestHandler> event;
  std::vector<std::string> calls;

  // A handler that records its name and returns the result it is given.
  EventToken addRecorder(const std::string& name, HResult result = S_OK) {
    // This reference ends with the function, so the tests rely on the event keeping the handler
    // alive.
    Ref<TestHandler> handler =
        makeDelegate<TestHandler>([this, name, result](ITestWidget*, int32_t) {
          // Recorded before the throw, so a failing handler still shows up in calls.
          calls.push_back(name);
          if (failed(result)) throwResult(result);
        });
    return event.add(handler.get());
  }
};

TEST_F(EventFixture, HandlersRunInRegistrationOrderUntilRemoved) {
  const EventToken a = addRecorder("a");
  const EventToken b = addRecorder("b");
  EXPECT_NE(a, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(event.raise(nullptr, 1), S_OK);
  event.remove(a);
  event.remove(a);      // a second removal changes nothing
  event.remove(12345);  // nor does an unknown token
  EXPECT_EQ(event.raise(nullptr, 1), S_OK);
  // The first raise gives "a", "b"; the second, with a removed, gives only "b".
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "b"}));
  event.remove(b);
  EXPECT_TRUE(event.empty());
  EXPECT_THROW(event.add(nullptr), InvalidArgumentError);
}

TEST_F(EventFixture, ChangesDuringARaiseWaitForTheNextOne) {
  EventToken second = 0;
  EventToken third = 0;
  Ref<TestHandler> adder = makeDelegate<TestHandler>([&](ITestWidget*, int32_t) {
    calls.push_back("first");
    // On the second raise the token is already set; without this return, each raise would register
    // one more recorder.
    if (second != 0) return;
    second = addRecorder("added");
    event.remove(third);
  });
  event.add(adder.get());
  third = addRecorder("removed");
  EXPECT_EQ(event.raise(nullptr, 0), S_OK);
  // The raise under way still calls the handler removed during it and skips the one added during
  // it.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "removed"}));
  calls.clear();
  EXPECT_EQ(event.raise(nullptr, 0), S_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));
}

struct DisconnectCase {
  const char* name;
  HResult result;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
// bytes.
void PrintTo(const DisconnectCase& c, std::ostream* os) { *os << c.name; }

class EventDisconnect : public EventFixture,
                        public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(EventDisconnect, HandlerIsRemovedAndTheRaiseGoesOn) {
  addRecorder("before");
  addRecorder("gone", GetParam().result);
  addRecorder("after");
  EXPECT_EQ(event.raise(nullptr, 0), S_OK);
  EXPECT_EQ(event.raise(nullptr, 0), S_OK);
  // "gone" runs in the first raise only, and its failure neither stops "after" nor changes the
  // S_OK result.
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "gone", "after", "before", "after"}));
}

INSTANTIATE_TEST_SUITE_P(Results, EventDisconnect,
                         ::testing::Values(DisconnectCase{"RpcDisconnected", RPC_E_DISCONNECTED},
                                           DisconnectCase{"ServerUnavailable",
                                                          RPC_S_SERVER_UNAVAILABLE},
                                           DisconnectCase{"CannotExecute", JSCRIPT_E_CANTEXECUTE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventFixture, OtherFailureEndsTheRaiseAndIsReturned) {
  addRecorder("before");
  addRecorder("failing", E_FAIL);
  addRecorder("after");
  EXPECT_EQ(event.raise(nullptr, 0), E_FAIL);
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "failing"}));
  // The failing handler stays registered.
  calls.clear();
  EXPECT_EQ(event.raise(nullptr, 0), E_FAIL);
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "failing"}));
}

TEST_F(EventFixture, WeakDelegateOfAGoneObjectIsDropped) {
  Ref<testing::TestWidget> widget = makeObject<testing::TestWidget>();
  Ref<TestHandler> handler =
      makeWeakDelegate<TestHandler>(widget.get(), &testing::TestWidget::record);
  event.add(handler.get());
  addRecorder("other");
  EXPECT_EQ(event.raise(nullptr, 4), S_OK);
  EXPECT_EQ(widget->value(), 4);
  // Drops the test's only strong reference; the weak delegate must not keep the widget alive.
  widget = nullptr;
  EXPECT_EQ(event.raise(nullptr, 4), S_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"other", "other"}));
  // Only the recorder is left.
  EXPECT_EQ(event.raise(nullptr, 4), S_OK);
  EXPECT_EQ(calls.size(), 3u);
}

}  // namespace
}  // namespace zentavio::component
