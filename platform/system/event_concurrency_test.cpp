/*
 * Checks that Event::remove, called while another thread is inside the handler, blocks until that
 * call returns. Promises fix the order: the handler is entered, the removal is seen waiting, and
 * then the handler is released.
 */
#include "platform/system/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace zentavio::platform::host {
namespace {

TEST(EventConcurrencyTest, RemovalFromAnotherThreadReturnsAfterTheRunningCall) {
  Event<> event;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> callReturned{false};
  std::atomic<bool> removalReturnedDuringCall{false};
  std::atomic<bool> removed{false};
  const EventToken token = event.add([&] {
    entered.set_value();
    released.wait();
    // Still inside the handler: a true value here means remove() came back too early.
    removalReturnedDuringCall = removed.load();
    callReturned = true;
  });
  std::thread raiser([&] { event.raise(); });
  entered.get_future().wait();
  std::thread remover([&] {
    EXPECT_TRUE(event.remove(token));
    removed = true;
    EXPECT_TRUE(callReturned.load());
  });
  while (event.removalsWaiting() == 0) std::this_thread::yield();
  // The removal is already counted as waiting, so the handler ends with it pending.
  release.set_value();
  remover.join();
  raiser.join();
  EXPECT_FALSE(removalReturnedDuringCall.load());
  EXPECT_TRUE(event.empty());
}

}  // namespace
}  // namespace zentavio::platform::host
