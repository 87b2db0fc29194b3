/*
 * Checks on a single thread that Event calls handlers in registration order, that a token can be
 * removed once, and that a handler may remove itself.
 */
#include "platform/system/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace zentavio::platform::host {
namespace {

TEST(EventTest, HandlersRunInRegistrationOrderUntilRemoved) {
  Event<int> event;
  std::vector<int> calls;
  const EventToken first = event.add([&](int v) { calls.push_back(10 + v); });
  const EventToken second = event.add([&](int v) { calls.push_back(20 + v); });
  EXPECT_NE(first, second);
  event.raise(1);
  EXPECT_TRUE(event.remove(first));
  EXPECT_FALSE(event.remove(first));
  EXPECT_FALSE(event.remove(12345));
  event.raise(2);
  // The first raise gives 10+1 and 20+1; the second reaches the remaining handler, 20+2.
  EXPECT_EQ(calls, (std::vector<int>{11, 21, 22}));
  EXPECT_TRUE(event.remove(second));
  EXPECT_TRUE(event.empty());
}

TEST(EventTest, RemovalInsideTheHandlerReturnsAtOnce) {
  Event<> event;
  int calls = 0;
  int after = 0;
  EventToken token = 0;
  token = event.add([&] {
    ++calls;
    EXPECT_TRUE(event.remove(token));  // would wait for itself forever otherwise
  });
  // Runs in both raises, so erasing the entry before it does not make the loop skip it.
  event.add([&] { ++after; });
  event.raise();
  event.raise();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(after, 2);
}

}  // namespace
}  // namespace zentavio::platform::host
