/*
 * Tests the dispatcher under load from several threads, while stopping, after cancellation and
 * when work throws, and then the main view that owns one. Where timing matters, a piece of work
 * blocks the dispatcher thread on a future, so that later work is certain to be still queued when
 * the test stops the dispatcher or cancels an action. Counters changed by the work show what
 * really ran.
 */
#include "platform/system/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "platform/system/main_view.h"

namespace zentavio::platform::host {
namespace {

TEST(DispatcherConcurrencyTest, WorkFromThreeThreadsRunsOnTheDispatcherInQueueOrderPerThread) {
  std::shared_ptr<Dispatcher> dispatcher = Dispatcher::create();
  constexpr int kPerThread = 200;
  std::vector<std::pair<int, int>> ran;  // written on the dispatcher thread only
  std::atomic<int> offThread{0};
  // Each queuer writes only its own slot, so no lock is needed. Work runs first in, first out, so
  // once a thread's last action has ended, its earlier work has run too.
  std::vector<AsyncAction> last(3);
  std::vector<std::thread> queuers;
  for (int t = 0; t < 3; ++t) {
    queuers.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        last[t] = dispatcher->runAsync([&, t, k] {
          if (!dispatcher->hasThreadAccess()) ++offThread;
          ran.emplace_back(t, k);
        });
      }
    });
  }
  // The joins must come before the loop below, because the queuers are still assigning to last
  // until they end.
  for (auto& queuer : queuers) queuer.join();
  for (const AsyncAction& action : last) EXPECT_EQ(action.wait(), AsyncStatus::Completed);
  EXPECT_EQ(offThread.load(), 0);
  ASSERT_EQ(ran.size(), 3u * kPerThread);
  std::map<int, int> next;
  for (const auto& [thread, index] : ran) {
    // A missing map entry starts at 0, so each thread's indexes must come as 0, 1, 2 up to 199.
    // How the three threads interleave is left open.
    EXPECT_EQ(index, next[thread]) << "thread " << thread;
    next[thread] = index + 1;
  }
  EXPECT_FALSE(dispatcher->hasThreadAccess());
  EXPECT_EQ(Dispatcher::current(), nullptr);
  dispatcher->stop();
}

TEST(DispatcherConcurrencyTest, AfterStopQueuedWorkNeverRunsAndEndsCanceled) {
  std::shared_ptr<Dispatcher> dispatcher = Dispatcher::create();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  AsyncAction running = dispatcher->runAsync([&] {
    entered.set_value();
    released.wait();
  });
  // Without this wait, stop could find the first work still queued and cancel it.
  entered.get_future().wait();
  std::atomic<int> ranAfter{0};
  std::vector<AsyncAction> queued;
  for (int k = 0; k < 5; ++k) queued.push_back(dispatcher->runAsync([&] { ++ranAfter; }));

  // stop joins the dispatcher thread, which is held until release is set, so calling it on the
  // test thread would deadlock. The five actions end Canceled while the first work is still
  // blocked, since stop empties the queue before it joins.
  std::thread stopper([&] { dispatcher->stop(); });
  for (const AsyncAction& action : queued) EXPECT_EQ(action.wait(), AsyncStatus::Canceled);
  release.set_value();
  stopper.join();
  // stop returned only after the thread had ended, so the status is final without a wait.
  EXPECT_EQ(running.status(), AsyncStatus::Completed);  // work in progress finishes
  EXPECT_EQ(ranAfter.load(), 0);
  EXPECT_EQ(dispatcher->runAsync([&] { ++ranAfter; }).status(), AsyncStatus::Canceled);
  EXPECT_EQ(ranAfter.load(), 0);
}

TEST(DispatcherConcurrencyTest, CancelledQueuedWorkNeverRuns) {
  std::shared_ptr<Dispatcher> dispatcher = Dispatcher::create();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the dispatcher thread so that the next two pieces stay queued until release is set.
  dispatcher->runAsync([released] { released.wait(); });
  std::atomic<int> ran{0};
  AsyncAction cancelled = dispatcher->runAsync([&] { ran += 1; });
  AsyncAction kept = dispatcher->runAsync([&] { ran += 10; });
  cancelled.cancel();
  EXPECT_EQ(cancelled.status(), AsyncStatus::Canceled);
  release.set_value();
  // kept was queued behind the cancelled work, so when it completes the loop has already passed
  // over that entry.
  EXPECT_EQ(kept.wait(), AsyncStatus::Completed);
  // The different amounts tell the two apart: 11 would mean that the cancelled work ran as well.
  EXPECT_EQ(ran.load(), 10);
  dispatcher->stop();
  dispatcher->stop();  // a second stop is harmless
}

TEST(DispatcherConcurrencyTest, WorkThatThrowsFailsItsAction) {
  std::shared_ptr<Dispatcher> dispatcher = Dispatcher::create();
  AsyncAction coded = dispatcher->runAsync([] { throw AsyncFailure(12, "twelve"); });
  AsyncAction plain = dispatcher->runAsync([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(coded.wait(), AsyncStatus::Error);
  EXPECT_EQ(coded.error().code, 12);
  EXPECT_EQ(plain.wait(), AsyncStatus::Error);
  EXPECT_EQ(plain.error().message, "boom");
  // The dispatcher goes on.
  EXPECT_EQ(dispatcher->runAsync([] {}).wait(), AsyncStatus::Completed);
}

TEST(DispatcherConcurrencyTest, MainViewIsOnePerProcessAndAbsentUntilStarted) {
  // Removes a view that an earlier test in the process may have left, so the check starts from
  // none.
  MainView::stop();
  EXPECT_EQ(MainView::current(), nullptr);
  std::shared_ptr<MainView> view = MainView::start();
  EXPECT_EQ(MainView::start(), view);
  EXPECT_EQ(MainView::current(), view);
  bool onView = false;
  view->dispatcher()->runAsync([&] {
    onView = Dispatcher::current() == view->dispatcher();
  }).wait();
  // onView is a plain bool; the wait above orders its write before this read.
  EXPECT_TRUE(onView);
  MainView::stop();
  EXPECT_EQ(MainView::current(), nullptr);
  EXPECT_EQ(view->dispatcher()->runAsync([] {}).status(), AsyncStatus::Canceled);
  std::shared_ptr<MainView> again = MainView::start();
  // view still holds the old object, so the new one cannot have reused its address and the
  // comparison is meaningful.
  EXPECT_NE(again, view);
  MainView::stop();
}

}  // namespace
}  // namespace zentavio::platform::host
