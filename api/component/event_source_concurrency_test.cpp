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
    Ref<TestHandler> handler =
        makeDelegate<TestHandler>([this, name, result](ITestWidget*, int32_t) {
          calls.push_back(name);
          if (failed(result)) throwResult(result);
        });
    return event.add(handler.get());
  }
};

struct DisconnectCase {
  const char* name;
  HResult result;
};

void PrintTo(const DisconnectCase& c, std::ostream* os) { *os << c.name; }

class EventDisconnect : public EventFixture,
                        public ::testing::WithParamInterface<DisconnectCase> {};

INSTANTIATE_TEST_SUITE_P(Results, EventDisconnect,
                         ::testing::Values(DisconnectCase{"RpcDisconnected", RPC_E_DISCONNECTED},
                                           DisconnectCase{"ServerUnavailable",
                                                          RPC_S_SERVER_UNAVAILABLE},
                                           DisconnectCase{"CannotExecute", JSCRIPT_E_CANTEXECUTE}),
                         [](const auto& info) { return std::string(info.param.name); });

// Raises on two threads while a third adds and removes handlers: every raise calls the
// handler that stays registered exactly once, and no raise reads a freed handler array (the
// address sanitizer and ThreadSanitizer watch).
TEST(EventSourceConcurrency, RaiseWhileHandlersComeAndGo) {
  EventSource<TestHandler> event;
  std::atomic<int> steady{0};
  std::atomic<int> transient{0};
  Ref<TestHandler> steadyHandler =
      makeDelegate<TestHandler>([&](ITestWidget*, int32_t) { steady.fetch_add(1); });
  Ref<TestHandler> transientHandler =
      makeDelegate<TestHandler>([&](ITestWidget*, int32_t) { transient.fetch_add(1); });
  event.add(steadyHandler.get());
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    while (!stop.load()) event.remove(event.add(transientHandler.get()));
  });
  constexpr int kRaises = 20000;
  std::atomic<int> failures{0};
  auto raiser = [&] {
    for (int i = 0; i < kRaises; ++i) {
      if (event.raise(nullptr, i) != S_OK) failures.fetch_add(1);
    }
  };
  std::thread second(raiser);
  raiser();
  second.join();
  stop.store(true);
  changer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(steady.load(), 2 * kRaises);
  EXPECT_LE(transient.load(), 2 * kRaises);
}

}  // namespace
}  // namespace zentavio::component
