/*
 * Tests the pool with real threads: lane layout, priority order, failing tasks, cancel, stop and
 * restart. Most cases hold a lane's only worker behind a Gate, wait for Started to report that it
 * is busy, and then queue more tasks whose fate is no longer a matter of timing. Completion is
 * seen through the future when a callable is queued, and by polling the state when a prepared
 * record is. Opening the gate lets the lane drain, after which the results are compared.
 */
#include "engine/foundation/compute/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmar {
namespace {

using namespace std::chrono_literals;

// Bounds the waits on futures and states, so a lost task shows as a failure rather than a hang. A
// passing run does not wait this long.
constexpr auto kTimeout = 20s;

// A door tasks wait behind until the test opens it.
class Gate {
 public:
  void wait() const { opened_.wait(); }
  // May be called once per gate; a second set_value would throw.
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  // Declared after promise_ because its initialiser uses it. Being a shared_future, it lets
  // several tasks wait on the same gate.
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// Signals once a task has begun, so the test knows the lane's worker is busy.
class Started {
 public:
  // For one task only, since a promise can be set just once.
  void signal() { promise_.set_value(); }
  bool waitFor() { return future_.wait_for(kTimeout) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::future<void> future_ = promise_.get_future();
};

// Does the steps enqueue expects of a component. The record's future is left untaken because
// enqueue takes it itself and would throw otherwise.
std::shared_ptr<PoolTaskData> preparedTask(std::function<void()> body, int ownerId = -1,
                                           int priority = 0) {
  auto task = std::make_shared<PoolTaskData>();
  task->work = std::packaged_task<void()>(std::move(body));
  task->ownerId = ownerId;
  task->priority = priority;
  task->state = TaskState::Queued;
  task->queuedTimer.restart();
  return task;
}

// Polls because enqueue has used up the record's future, leaving the atomic state as the way to
// see it end. Returns false on timeout.
bool waitForState(const PoolTaskData& task, int state) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (task.state != state) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A dropped record is released without its packaged task having run, and destroying that task
// stores broken_promise in the future.
void expectBrokenPromise(std::future<void>& future) {
  ASSERT_EQ(future.wait_for(kTimeout), std::future_status::ready);
  try {
    future.get();
    ADD_FAILURE() << "a dropped task reported success";
  } catch (const std::future_error& error) {
    EXPECT_EQ(error.code(), std::future_errc::broken_promise);
  }
}

TEST(ThreadPoolTest, WorkerLanes) {
  struct Case {
    size_t count;
    std::vector<unsigned> lanes;
  };
  // Counts 0 to 2 are raised to 3, so they give the same lanes as 3. With 6, the first four
  // workers serve lane 0.
  const Case cases[] = {
      {0, {0, 2, 1}}, {1, {0, 2, 1}},    {2, {0, 2, 1}},
      {3, {0, 2, 1}}, {4, {0, 0, 2, 1}}, {6, {0, 0, 0, 0, 2, 1}},
  };
  for (const Case& c : cases) {
    ThreadPool pool(c.count);
    EXPECT_TRUE(pool.workerLanes().empty());
    pool.start(c.count);
    EXPECT_EQ(pool.workerLanes(), c.lanes) << c.count;
    EXPECT_EQ(pool.workerCount(), c.lanes.size());
    pool.start(c.count + 5);  // already started: nothing changes
    EXPECT_EQ(pool.workerLanes(), c.lanes) << c.count;
  }
}

// Lane 2 has a single worker, so once it is blocked the three tasks gather in the heap and their
// running order shows the priorities alone. Queuing them in both directions rules out that the
// order of arrival decides.
TEST(ThreadPoolTest, HigherPriorityRunsFirstOnABusyLane) {
  for (const bool highFirst : {false, true}) {
    ThreadPool pool(3);
    Gate gate;
    Started busy;
    pool.enqueue(
        [&] {
          busy.signal();
          gate.wait();
        },
        2);
    ASSERT_TRUE(busy.waitFor());
    std::mutex orderMutex;
    std::vector<int> order;
    auto record = [&](int priority) {
      return [&, priority] {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(priority);
      };
    };
    std::vector<std::future<void>> futures;
    for (int priority : highFirst ? std::vector<int>{16, 5, 2} : std::vector<int>{2, 5, 16}) {
      futures.push_back(pool.enqueue(record(priority), 2, 1, priority));
    }
    gate.open();
    // All futures must be ready before order is read, as the tasks are what fill it.
    for (auto& future : futures) ASSERT_EQ(future.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{16, 5, 2})) << "high first: " << highFirst;
  }
}

TEST(ThreadPoolTest, ThrowingTaskFinishesAndTheWorkerGoesOn) {
  ThreadPool pool(3);
  std::future<void> thrown = pool.enqueue([] { throw std::runtime_error("body failed"); }, 1);
  // Lane 1 has one worker in a pool of three, so this task can finish only if that worker outlived
  // the exception.
  std::future<void> next = pool.enqueue([] {}, 1);
  ASSERT_EQ(thrown.wait_for(kTimeout), std::future_status::ready);
  EXPECT_THROW(thrown.get(), std::runtime_error);
  ASSERT_EQ(next.wait_for(kTimeout), std::future_status::ready);
  EXPECT_NO_THROW(next.get());

  auto prepared = preparedTask([] { throw std::runtime_error("body failed"); });
  pool.enqueue(prepared, 1);
  ASSERT_TRUE(waitForState(*prepared, TaskState::Finished));
  // A body that threw still counts as having run, so the record is Finished but not dropped.
  EXPECT_FALSE(prepared->dropped);
  EXPECT_TRUE(prepared->runTimer.isStopped());
  EXPECT_TRUE(prepared->queuedTimer.isStopped());
}

TEST(ThreadPoolTest, PreparedRecordErrors) {
  ThreadPool pool(3);
  auto taken = preparedTask([] {});
  std::future<void> future = taken->work.get_future();
  try {
    pool.enqueue(taken, 0);
    ADD_FAILURE() << "expected future_already_retrieved";
  } catch (const std::future_error& error) {
    EXPECT_EQ(error.code(), std::future_errc::future_already_retrieved);
  }
  auto empty = std::make_shared<PoolTaskData>();
  try {
    pool.enqueue(empty, 0);
    ADD_FAILURE() << "expected no_state";
  } catch (const std::future_error& error) {
    EXPECT_EQ(error.code(), std::future_errc::no_state);
  }
  // Both records were refused at get_future, which comes before the push, so the lane stays empty.
  EXPECT_EQ(pool.queuedTaskCount(0), 0u);
  // The lane is checked first, so a wrong lane is reported whatever the record holds.
  EXPECT_THROW(pool.enqueue(preparedTask([] {}), 3), std::out_of_range);
  EXPECT_THROW(pool.enqueue([] {}, 7), std::out_of_range);
  EXPECT_THROW(pool.enqueue(std::shared_ptr<PoolTaskData>(), 0), std::invalid_argument);
}

// runInline leaves the state Finished, not Fresh, so the worker does call the work a second time.
// That call throws inside the worker, which has to catch it and go on to the next task.
TEST(ThreadPoolTest, RecordThatAlreadyRanDoesNotEndTheWorker) {
  ThreadPool pool(3);
  auto task = preparedTask([] {});
  task->runInline();
  pool.enqueue(task, 1);  // promise_already_satisfied inside the worker
  std::future<void> next = pool.enqueue([] {}, 1);
  ASSERT_EQ(next.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(task->state, TaskState::Finished);
}

// A record still Fresh is ended by the worker without running its body. The final cancel would
// block for good if such a record stayed unfinished as the worker's current task.
TEST(ThreadPoolTest, RecordNeverMarkedQueuedIsNotRunAndDoesNotBlockCancel) {
  ThreadPool pool(3);
  std::atomic<bool> ran{false};
  auto fresh = preparedTask([&] { ran = true; }, 4);
  fresh->state = TaskState::Fresh;
  pool.enqueue(fresh, 1);
  ASSERT_TRUE(waitForState(*fresh, TaskState::Finished));
  EXPECT_TRUE(fresh->dropped);
  EXPECT_FALSE(ran);
  pool.cancel(4);
}

TEST(ThreadPoolTest, RunInline) {
  std::thread::id ranOn;
  auto task = preparedTask([&] { ranOn = std::this_thread::get_id(); });
  std::future<void> future = task->work.get_future();
  task->runInline();
  EXPECT_EQ(task->state, TaskState::Finished);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_NO_THROW(future.get());
  EXPECT_TRUE(task->runTimer.isStopped());
  EXPECT_TRUE(task->queuedTimer.isStopped());

  try {
    task->runInline();
    ADD_FAILURE() << "expected promise_already_satisfied";
  } catch (const std::future_error& error) {
    // This error comes from calling the packaged task again, not from the body, so it reaches the
    // caller directly instead of the future.
    EXPECT_EQ(error.code(), std::future_errc::promise_already_satisfied);
  }
  EXPECT_EQ(task->state, TaskState::Finished);

  auto throwing = preparedTask([] { throw std::logic_error("stored"); });
  std::future<void> stored = throwing->work.get_future();
  // An exception of the body goes into the future, so runInline itself returns normally.
  EXPECT_NO_THROW(throwing->runInline());
  EXPECT_THROW(stored.get(), std::logic_error);

  PoolTaskData empty;
  try {
    empty.runInline();
    ADD_FAILURE() << "expected no_state";
  } catch (const std::future_error& error) {
    EXPECT_EQ(error.code(), std::future_errc::no_state);
  }
  // The guard in runInline ends the record even though the call threw.
  EXPECT_EQ(empty.state, TaskState::Finished);
}

TEST(ThreadPoolTest, CancelWaitsForTheRunningTaskAndDropsQueuedOnes) {
  ThreadPool pool(3);
  Gate gate;
  Started running;
  std::atomic<bool> bodyDone{false};
  auto runningTask = preparedTask(
      [&] {
        running.signal();
        gate.wait();
        bodyDone = true;
      },
      7, 3);
  pool.enqueue(runningTask, 1);
  ASSERT_TRUE(running.waitFor());
  std::atomic<int> queuedRuns{0};
  // Lane 1's only worker is held by the gate, so this task is sure to be queued when cancel comes
  // and can never run.
  std::future<void> queued = pool.enqueue([&] { ++queuedRuns; }, 1, 7, 9);
  std::future<void> otherOwner = pool.enqueue([] {}, 1, 8, 1);
  auto queuedRecord = preparedTask([&] { ++queuedRuns; }, 7, 4);
  pool.enqueue(queuedRecord, 0);  // lane 0 may already have run it; both outcomes are fine

  std::atomic<bool> cancelReturned{false};
  std::thread canceller([&] {
    pool.cancel(7);
    cancelReturned = true;
    EXPECT_EQ(runningTask->state, TaskState::Finished);
    EXPECT_TRUE(bodyDone);
  });
  // Gives a cancel that fails to wait the time to return. With a correct one the next check cannot
  // fail, however slow the machine, because the gate is still closed.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(cancelReturned);
  gate.open();
  canceller.join();

  expectBrokenPromise(queued);
  // Owner 8 shared the lane with the cancelled tasks, so this shows that cancel removed only those
  // of owner 7.
  ASSERT_EQ(otherOwner.wait_for(kTimeout), std::future_status::ready);
  EXPECT_NO_THROW(otherOwner.get());
  EXPECT_EQ(queuedRecord->state, TaskState::Finished);
  // If cancel caught the record in lane 0, only a count of 0 is right; if the worker was faster,
  // it ran exactly once.
  EXPECT_EQ(queuedRuns.load(), queuedRecord->dropped ? 0 : 1);
  EXPECT_FALSE(pool.anyQueuedTask(1, [](const PoolTaskData& t) { return t.ownerId == 7; }));
}

TEST(ThreadPoolTest, CancelOfAnIdleOwnerReturnsAtOnce) {
  ThreadPool pool(3);
  pool.start(3);
  pool.cancel(99);
  std::future<void> done = pool.enqueue([] {}, 0, 99);
  ASSERT_EQ(done.wait_for(kTimeout), std::future_status::ready);
  // The future becomes ready inside the task's work, before the worker sets Finished, so this
  // cancel may still have to wait briefly.
  pool.cancel(99);
}

TEST(ThreadPoolTest, TaskCancellingItsOwnOwnerFailsInsteadOfDeadlocking) {
  ThreadPool pool(3);
  // The logic_error is thrown inside the body, so it is stored in the future and the worker lives
  // on for the tasks below.
  std::future<void> self = pool.enqueue([&] { pool.cancel(5); }, 0, 5);
  ASSERT_EQ(self.wait_for(kTimeout), std::future_status::ready);
  EXPECT_THROW(self.get(), std::logic_error);

  // Cancelling another owner from a task is fine.
  std::future<void> other = pool.enqueue([&] { pool.cancel(6); }, 0, 5);
  ASSERT_EQ(other.wait_for(kTimeout), std::future_status::ready);
  EXPECT_NO_THROW(other.get());

  std::future<void> stopper = pool.enqueue([&] { pool.stop(); }, 0, 5);
  ASSERT_EQ(stopper.wait_for(kTimeout), std::future_status::ready);
  EXPECT_THROW(stopper.get(), std::logic_error);
}

TEST(ThreadPoolTest, QueueInspectionAndRecognizeTaskDrop) {
  ThreadPool pool(3);
  Gate gate;
  Started busy;
  // The blocker has priority 16 itself, so the test also shows that dropping queued tasks of that
  // priority leaves a running one alone.
  std::future<void> blocker = pool.enqueue(
      [&] {
        busy.signal();
        gate.wait();
      },
      2, 1, 16);
  ASSERT_TRUE(busy.waitFor());
  // Builds a predicate that matches one priority.
  const auto priority = [](int p) {
    return [p](const PoolTaskData& t) { return t.priority == p; };
  };
  EXPECT_TRUE(pool.anyUnfinishedCurrentTask(2, priority(16)));
  EXPECT_FALSE(pool.anyUnfinishedCurrentTask(1, priority(16)));

  std::future<void> recognize1 = pool.enqueue([] {}, 2, 1, 16);
  std::future<void> plane = pool.enqueue([] {}, 2, 3, 5);
  std::future<void> recognize2 = pool.enqueue([] {}, 2, 1, 16);
  EXPECT_TRUE(pool.anyQueuedTask(2, priority(16)));
  pool.dropQueuedRecognizeTasks(2);
  EXPECT_FALSE(pool.anyQueuedTask(2, priority(16)));
  EXPECT_TRUE(pool.anyQueuedTask(2, priority(5)));
  EXPECT_EQ(pool.queuedTaskCount(2), 1u);

  gate.open();
  expectBrokenPromise(recognize1);
  expectBrokenPromise(recognize2);
  ASSERT_EQ(plane.wait_for(kTimeout), std::future_status::ready);
  EXPECT_NO_THROW(plane.get());
  blocker.get();
  // Once plane has run, the worker's current task is plane with priority 5, so nothing of priority
  // 16 is left even if plane's state is not yet Finished.
  EXPECT_FALSE(pool.anyUnfinishedCurrentTask(2, priority(16)));
}

TEST(ThreadPoolTest, StopDropsQueuedTasksAndTheNextEnqueueRestarts) {
  ThreadPool pool(3);
  Gate gate;
  Started busy;
  std::atomic<bool> finished{false};
  std::future<void> running = pool.enqueue(
      [&] {
        busy.signal();
        gate.wait();
        finished = true;
      },
      1);
  ASSERT_TRUE(busy.waitFor());
  std::future<void> queued = pool.enqueue([] {}, 1);
  auto queuedRecord = preparedTask([] {});
  pool.enqueue(queuedRecord, 1);

  std::thread stopper([&] { pool.stop(); });
  // While the stop waits for the running task, enqueues queue nothing.
  std::future<void> refused;
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  // The stopper thread needs a moment to set the stopping flag. Until then enqueues are accepted
  // and return a valid future; the first invalid one proves that the stop is under way, and the
  // closed gate keeps it there.
  do {
    refused = pool.enqueue([] {}, 0);
  } while (refused.valid() && std::chrono::steady_clock::now() < deadline);
  EXPECT_FALSE(refused.valid());
  auto lateRecord = preparedTask([] {});
  pool.enqueue(lateRecord, 0);
  EXPECT_TRUE(lateRecord->dropped);
  EXPECT_EQ(lateRecord->state, TaskState::Finished);

  gate.open();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_NO_THROW(running.get());
  expectBrokenPromise(queued);
  EXPECT_TRUE(queuedRecord->dropped);
  EXPECT_EQ(queuedRecord->state, TaskState::Finished);
  EXPECT_FALSE(pool.isStarted());
  EXPECT_TRUE(pool.workerLanes().empty());

  std::future<void> restarted = pool.enqueue([] {}, 1);
  ASSERT_EQ(restarted.wait_for(kTimeout), std::future_status::ready);
  EXPECT_NO_THROW(restarted.get());
  // The restart by enqueue reuses the stored worker count, here 3.
  EXPECT_EQ(pool.workerLanes().size(), 3u);

  pool.stop();
  pool.start(4);  // a start after a stop takes the new count
  EXPECT_EQ(pool.workerLanes(), (std::vector<unsigned>{0, 0, 2, 1}));
}

// Many owners enqueue and cancel from several threads. Every future resolves, and no task
// of an owner starts or is still running after a cancel of that owner returned.
TEST(ThreadPoolTest, StressEnqueueAndCancel) {
  ThreadPool pool(4);
  constexpr int kOwners = 6;
  constexpr int kRounds = 40;
  std::atomic<int> violations{0};
  std::atomic<int> ran{0};
  std::atomic<int> broken{0};
  // closedRound[o] = the last round of owner o whose cancel has returned.
  std::array<std::atomic<int>, kOwners> closedRound{};
  // Starts below round 0, so that bodies of the first round are not counted as late.
  for (auto& round : closedRound) round = -1;

  std::vector<std::thread> owners;
  for (int owner = 0; owner < kOwners; ++owner) {
    owners.emplace_back([&, owner] {
      // Each thread has its own generator with a fixed seed, so the choices of lane, priority and
      // count repeat from run to run while the interleaving varies.
      std::mt19937 random(1234 + owner);
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::future<void>> futures;
        std::vector<std::shared_ptr<PoolTaskData>> records;
        const int count = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) {
          auto body = [&, owner, round] {
            // Tested before and after the sleep: the first catches a task that starts after its
            // cancel returned, the second one that cancel did not wait for.
            if (closedRound[owner] >= round) ++violations;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (closedRound[owner] >= round) ++violations;
            ++ran;
          };
          const unsigned lane = random() % 3;
          const int priority = static_cast<int>(random() % 20);
          // Mixes both ways of queuing, so cancel meets callables and prepared records in the same
          // lanes.
          if (random() % 2 == 0) {
            futures.push_back(pool.enqueue(body, lane, owner, priority));
          } else {
            records.push_back(preparedTask(body, owner, priority));
            pool.enqueue(records.back(), lane);
          }
        }
        // About a third of the rounds cancel at once, when most tasks are likely still queued; the
        // others give some of them time to start.
        if (random() % 3 != 0)
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        pool.cancel(owner);
        closedRound[owner] = round;
        for (auto& record : records) {
          // No waiting here: when cancel returns, each record of the round must already have run
          // or been dropped.
          if (record->state != TaskState::Finished) ++violations;
        }
        for (auto& future : futures) {
          if (future.wait_for(kTimeout) != std::future_status::ready) {
            ++violations;
            continue;
          }
          try {
            future.get();
          } catch (const std::future_error& error) {
            // A future may end in either way, by a normal return or by broken_promise; only one
            // that never becomes ready is a violation.
            if (error.code() == std::future_errc::broken_promise) ++broken;
          }
        }
      }
    });
  }
  for (std::thread& thread : owners) thread.join();
  EXPECT_EQ(violations.load(), 0);
  // Guards against a run in which every task was cancelled and the checks in the bodies were never
  // reached.
  EXPECT_GT(ran.load(), 0);
}

}  // namespace
}  // namespace velmar
