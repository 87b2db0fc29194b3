/*
 * Covers how an operation ends and how that end passes into a coroutine that awaits it. Everything
 * runs on the test thread, which has no dispatcher, so ending an awaited operation runs the
 * waiting coroutine inside that same call and the results can be checked on the next line without
 * waiting. The step counters are raised only after a wait has returned normally, which shows how
 * far a coroutine got.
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

TEST(AsyncOperationTest, EndsOnceWithItsStatusErrorAndResult) {
  struct Case {
    const char* name;
    std::function<void(const AsyncOperation<int>&)> end;
    AsyncStatus status;
    int32_t code;
  };
  // The cancel row relies on an operation made by started() ending at once on cancel; one that
  // belongs to a coroutine would stay Started.
  const std::vector<Case> cases = {
      {"complete", [](const auto& op) { op.complete(7); }, AsyncStatus::Completed, 0},
      {"fail", [](const auto& op) { op.fail(42, "broken"); }, AsyncStatus::Error, 42},
      {"cancel", [](const auto& op) { op.cancel(); }, AsyncStatus::Canceled, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto operation = AsyncOperation<int>::started();
    EXPECT_EQ(operation.status(), AsyncStatus::Started);
    c.end(operation);
    EXPECT_EQ(operation.status(), c.status);
    EXPECT_EQ(operation.error().code, c.code);
    // Nothing ends an operation twice.
    EXPECT_FALSE(operation.complete(8));
    EXPECT_FALSE(operation.fail(1, "later"));
    EXPECT_FALSE(operation.endCanceled());
    EXPECT_EQ(operation.status(), c.status);
    if (c.status == AsyncStatus::Completed) {
      EXPECT_EQ(operation.getResults(), 7);
    } else {
      // An operation that failed or was cancelled holds no result, so asking for one throws
      // instead of returning a default value.
      EXPECT_THROW(operation.getResults(), std::logic_error);
    }
  }
  EXPECT_EQ(AsyncAction::failed(5, "no").error().message, "no");
}

// An exception from the wait skips both the increment and the return, so stepsRun stays unchanged
// when the input fails or is cancelled.
AsyncOperation<int> addOne(AsyncOperation<int> input, int* stepsRun) {
  const int value = co_await input;
  ++*stepsRun;
  co_return value + 1;
}

AsyncAction waitTwice(AsyncAction first, AsyncAction second, int* stepsRun) {
  co_await first;
  ++*stepsRun;
  co_await second;
  ++*stepsRun;
}

TEST(AsyncOperationTest, CoroutineReturnsAtFirstSuspensionAndCarriesTheResult) {
  int steps = 0;
  auto input = AsyncOperation<int>::started();
  // The body runs on this thread up to its co_await, and the call returns there with the step not
  // yet counted.
  AsyncOperation<int> sum = addOne(input, &steps);
  EXPECT_EQ(sum.status(), AsyncStatus::Started);
  EXPECT_EQ(steps, 0);
  input.complete(41);  // resumes inline: no dispatcher on this thread
  EXPECT_EQ(steps, 1);
  ASSERT_EQ(sum.status(), AsyncStatus::Completed);
  EXPECT_EQ(sum.getResults(), 42);

  // An operation that has ended is not waited for.
  AsyncOperation<int> ready = addOne(AsyncOperation<int>::completed(1), &steps);
  // The wait is ready at once, so the coroutine runs to its end inside the call and gives 1 + 1 =
  // 2.
  EXPECT_EQ(ready.getResults(), 2);
}

TEST(AsyncOperationTest, FailureAndCancellationOfAnAwaitedOperationEndTheCoroutine) {
  int steps = 0;
  auto failing = AsyncOperation<int>::started();
  AsyncOperation<int> failed = addOne(failing, &steps);
  // The wait rethrows this as AsyncFailure, and the promise copies its code and message into the
  // coroutine's own operation.
  failing.fail(-7, "device gone");
  EXPECT_EQ(failed.status(), AsyncStatus::Error);
  EXPECT_EQ(failed.error().code, -7);
  EXPECT_EQ(failed.error().message, "device gone");
  EXPECT_EQ(steps, 0);

  // Cancelling the held operation ends it Canceled; the coroutine ends Canceled without
  // running its next step.
  auto held = AsyncOperation<int>::started();
  AsyncOperation<int> waiting = addOne(held, &steps);
  held.cancel();
  EXPECT_EQ(held.status(), AsyncStatus::Canceled);
  EXPECT_EQ(waiting.status(), AsyncStatus::Canceled);
  EXPECT_EQ(steps, 0);
}

TEST(AsyncOperationTest, CancelledCoroutineStopsBeforeItsNextWait) {
  int steps = 0;
  AsyncAction first = AsyncAction::started();
  // Already completed, so the second wait could not suspend. Only the cancellation check made
  // ahead of it can stop the coroutine there.
  AsyncAction second = AsyncAction::completed();
  AsyncAction coroutine = waitTwice(first, second, &steps);
  // The promise turned off ending at once, so this only sets the flag.
  coroutine.cancel();
  // A coroutine notices at its next wait, not at once.
  EXPECT_EQ(coroutine.status(), AsyncStatus::Started);
  // The first wait passed its check before the cancel, so it returns normally and step one is
  // counted. The second wait then sees the flag and throws, which leaves steps at 1 and not 2.
  first.complete();
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(coroutine.status(), AsyncStatus::Canceled);
}

// The co_await makes this a coroutine, so the exceptions go to the promise and not to the caller.
// It does not suspend, so the action has ended when the call returns.
AsyncAction throwing(bool withCode) {
  co_await AsyncAction::completed();
  if (withCode) throw AsyncFailure(-99, "coded");
  throw std::runtime_error("plain");
}

TEST(AsyncOperationTest, ExceptionsEndTheCoroutineWithError) {
  AsyncAction coded = throwing(true);
  EXPECT_EQ(coded.status(), AsyncStatus::Error);
  EXPECT_EQ(coded.error().code, -99);
  EXPECT_EQ(coded.error().message, "coded");
  AsyncAction plain = throwing(false);
  // A runtime_error has no code, so the general one is reported, while its text is kept.
  EXPECT_EQ(plain.error().code, kUnspecifiedFailure);
  EXPECT_EQ(plain.error().message, "plain");
}

}  // namespace
}  // namespace zentavio::platform::host
