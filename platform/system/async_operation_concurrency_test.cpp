/*
 * Checks on which thread a completed handler or a resumed coroutine runs when the operation is
 * ended elsewhere. The coroutine helper moves to a dispatcher, records its thread, waits on an
 * action the test holds, then records again, so the vector shows both where it ran and how far it
 * got. One test completes that action from another thread, the other stops the dispatcher before
 * completing it.
 */
#include "platform/system/async_operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/system/dispatcher.h"

namespace zentavio::platform::host {
namespace {

TEST(AsyncOperationTest, CompletedHandlerRunsExactlyOnceWhereverItIsSet) {
  // Set after the end: at once, on the caller's thread.
  AsyncAction done = AsyncAction::completed();
  int calls = 0;
  std::thread::id where;
  done.setCompleted([&](AsyncStatus status) {
    ++calls;
    where = std::this_thread::get_id();
    EXPECT_EQ(status, AsyncStatus::Completed);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(where, std::this_thread::get_id());
  // The status is no longer Started, so complete returns false before it reaches the handler.
  done.complete();
  EXPECT_EQ(calls, 1);

  // Set before: on the thread that ends it, once, even when ended again.
  AsyncAction pending = AsyncAction::started();
  std::atomic<int> pendingCalls{0};
  std::thread::id ender;
  pending.setCompleted([&](AsyncStatus status) {
    ++pendingCalls;
    ender = std::this_thread::get_id();
    EXPECT_EQ(status, AsyncStatus::Error);
  });
  // fail comes first and fixes the status as Error, so the complete after it changes nothing. The
  // join makes the plain write to ender visible to the test thread.
  std::thread other([&] {
    pending.fail(3, "x");
    pending.complete();
  });
  other.join();
  EXPECT_EQ(pendingCalls.load(), 1);
  EXPECT_NE(ender, std::this_thread::get_id());

  // The single handler slot stays used even after the handler has run.
  EXPECT_THROW(pending.setCompleted([](AsyncStatus) {}), std::logic_error);
}

// The dispatcher and the action are taken by value so that the coroutine frame keeps them alive
// across suspensions. The vector is a raw pointer and must outlive the coroutine.
AsyncAction recordResumingThreads(std::shared_ptr<Dispatcher> dispatcher, AsyncAction awaited,
                                  std::vector<std::thread::id>* threads) {
  co_await dispatcher->switchTo();
  threads->push_back(std::this_thread::get_id());
  co_await awaited;
  threads->push_back(std::this_thread::get_id());
}

TEST(AsyncOperationConcurrencyTest, CoroutineOnTheDispatcherResumesThereAfterAnotherThread) {
  std::shared_ptr<Dispatcher> dispatcher = Dispatcher::create();
  std::thread::id dispatcherThread;
  dispatcher->runAsync([&] { dispatcherThread = std::this_thread::get_id(); }).wait();

  std::vector<std::thread::id> threads;
  AsyncAction awaited = AsyncAction::started();
  AsyncAction coroutine = recordResumingThreads(dispatcher, awaited, &threads);
  // Wait until the coroutine sits in its second wait, on the dispatcher.
  dispatcher->runAsync([] {}).wait();
  std::thread::id completer;
  std::thread other([&] {
    completer = std::this_thread::get_id();
    awaited.complete();
  });
  other.join();
  // The join only shows that the resumption was handed over. This wait also orders the second
  // push_back before the reads of threads below.
  EXPECT_EQ(coroutine.wait(), AsyncStatus::Completed);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], dispatcherThread);
  EXPECT_EQ(threads[1], dispatcherThread);
  EXPECT_NE(completer, dispatcherThread);
  dispatcher->stop();
}

TEST(AsyncOperationConcurrencyTest, WaitOnAStoppedDispatcherEndsCanceled) {
  std::shared_ptr<Dispatcher> dispatcher = Dispatcher::create();
  std::vector<std::thread::id> threads;
  AsyncAction awaited = AsyncAction::started();
  AsyncAction coroutine = recordResumingThreads(dispatcher, awaited, &threads);
  dispatcher->runAsync([] {}).wait();
  dispatcher->stop();
  // The resumption falls back to this thread with the canceled flag set, so the wait throws
  // AsyncCanceled and the second push_back is skipped, leaving one entry.
  awaited.complete();  // the resumption cannot be queued any more
  EXPECT_EQ(coroutine.wait(), AsyncStatus::Canceled);
  EXPECT_EQ(threads.size(), 1u);

  std::vector<std::thread::id> never;
  // Here the first wait, switchTo, already throws, so the coroutine has ended by the time the call
  // returns.
  AsyncAction late = recordResumingThreads(dispatcher, AsyncAction::completed(), &never);
  EXPECT_EQ(late.status(), AsyncStatus::Canceled);
  EXPECT_TRUE(never.empty());
}

}  // namespace
}  // namespace zentavio::platform::host
