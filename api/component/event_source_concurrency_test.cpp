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
