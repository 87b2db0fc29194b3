#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace zentavio::platform::host {

class Dispatcher;

// Where an asynchronous operation stands. It leaves Started exactly once.
enum class AsyncStatus : int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

// Why an operation ended with status Error.
struct AsyncError {
  int32_t code = 0;
  std::string message;
};

// Thrown inside an operation's coroutine (or by a wait on an operation that failed): the
// operation ends with status Error, carrying the code and message.
class AsyncFailure : public std::runtime_error {
 public:
  AsyncFailure(int32_t code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

// Thrown by a wait in a coroutine whose own operation was cancelled, or whose awaited operation
// ended Canceled: the coroutine's operation ends with status Canceled.
class AsyncCanceled : public std::exception {
 public:
  const char* what() const noexcept override { return "operation canceled"; }
};

// The code an operation reports when a coroutine or queued work ended with an exception that
// carries no code of its own.
inline constexpr int32_t kUnspecifiedFailure = -2147467259;  // 0x80004005

namespace detail {

// The shared state of one operation: status, error, the completed handler and the cancellation
// request. Every member is guarded by mutex_ except the cancellation flag (atomic). The
// completed handler is called outside the lock, exactly once: at once on the thread that sets
// it when the operation has already ended, otherwise on the thread that ends it.
class AsyncStateBase {
 public:
  virtual ~AsyncStateBase() = default;

  AsyncStatus status() const;
  AsyncError error() const;
  bool cancellationRequested() const { return cancelRequested_.load(std::memory_order_acquire); }

  // Asks the operation to stop. An operation that waits for nothing of its own (held work,
  // queued dispatcher work) ends Canceled at once; a coroutine notices at its next wait.
  void requestCancel();
  // Throws std::logic_error when a handler was set before.
  void setCompleted(std::function<void(AsyncStatus)> handler);
  // Blocks until the operation has ended; returns its final status.
  AsyncStatus wait() const;

  bool fail(int32_t code, std::string message);
  bool endCanceled();
  void setCancelEndsAtOnce(bool atOnce);
  // Ends the operation from an exception caught in a coroutine or in queued work.
  void endFromException(std::exception_ptr exception);

 protected:
  // Sets the final status under the held lock, releases it and calls the handler.
  void finishLocked(std::unique_lock<std::mutex>& lock, AsyncStatus status, AsyncError error);

  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  AsyncStatus status_ = AsyncStatus::Started;  // guarded by mutex_
  AsyncError error_;                           // guarded by mutex_
  std::function<void(AsyncStatus)> handler_;   // guarded by mutex_
  bool handlerSet_ = false;                    // guarded by mutex_
  bool cancelEndsAtOnce_ = true;               // guarded by mutex_
  std::atomic<bool> cancelRequested_{false};
};

template <typename T>
class AsyncState : public AsyncStateBase {
 public:
  bool complete(T value) {
    std::unique_lock lock(mutex_);
    if (status_ != AsyncStatus::Started) return false;
    result_ = std::move(value);
    finishLocked(lock, AsyncStatus::Completed, {});
    return true;
  }
  std::optional<T> result() const {
    std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  std::optional<T> result_;  // guarded by mutex_
};

template <>
class AsyncState<void> : public AsyncStateBase {
 public:
  bool complete() {
    std::unique_lock lock(mutex_);
    if (status_ != AsyncStatus::Started) return false;
    finishLocked(lock, AsyncStatus::Completed, {});
    return true;
  }
};

// The dispatcher of the calling thread, or null; a coroutine suspended there resumes there.
std::shared_ptr<Dispatcher> currentDispatcherForResume();
// Resumes `handle` on `dispatcher`; when the dispatcher is gone or stops before the resumption
// runs, sets *canceled and resumes on the calling thread instead.
void resumeOn(const std::weak_ptr<Dispatcher>& dispatcher, std::coroutine_handle<> handle,
              bool* canceled);

// co_await on an operation: suspends until it ends, then resumes on the dispatcher the
// coroutine was running on (or, without one, on the thread that ended the operation) and gives
// its result, or throws AsyncCanceled / AsyncFailure.
template <typename T>
class OperationAwaiter {
 public:
  explicit OperationAwaiter(std::shared_ptr<AsyncState<T>> state) : state_(std::move(state)) {}

  bool await_ready() const { return state_->status() != AsyncStatus::Started; }
  void await_suspend(std::coroutine_handle<> handle) {
    std::shared_ptr<Dispatcher> dispatcher = currentDispatcherForResume();
    onDispatcher_ = dispatcher != nullptr;
    dispatcher_ = dispatcher;
    // The handler may run at once, on this thread; nothing here touches the awaiter after it.
    state_->setCompleted([this, handle](AsyncStatus) {
      if (onDispatcher_) {
        resumeOn(dispatcher_, handle, &dispatchCanceled_);
      } else {
        handle.resume();
      }
    });
  }
  T await_resume() {
    if (dispatchCanceled_) throw AsyncCanceled();
    switch (state_->status()) {
      case AsyncStatus::Completed:
        if constexpr (std::is_void_v<T>) {
          return;
        } else {
          return std::move(*state_->result());
        }
      case AsyncStatus::Canceled:
        throw AsyncCanceled();
      default: {
        const AsyncError error = state_->error();
        throw AsyncFailure(error.code, error.message);
      }
    }
  }

 private:
  std::shared_ptr<AsyncState<T>> state_;
  std::weak_ptr<Dispatcher> dispatcher_;
  bool onDispatcher_ = false;
  bool dispatchCanceled_ = false;
};

// Wraps every co_await inside an operation's coroutine: before the wait, a cancelled operation
// ends Canceled instead of waiting.
template <typename Inner>
class CancelCheckAwaiter {
 public:
  CancelCheckAwaiter(const AsyncStateBase* owner, Inner inner)
      : owner_(owner), inner_(std::move(inner)) {}

  bool await_ready() {
    if (owner_->cancellationRequested()) {
      canceled_ = true;
      return true;
    }
    return inner_.await_ready();
  }
  template <typename Handle>
  auto await_suspend(Handle handle) {
    return inner_.await_suspend(handle);
  }
  decltype(auto) await_resume() {
    if (canceled_) throw AsyncCanceled();
    return inner_.await_resume();
  }

 private:
  const AsyncStateBase* owner_;
  Inner inner_;
  bool canceled_ = false;
};

template <typename Awaitable>
auto awaiterOf(Awaitable&& awaitable) {
  if constexpr (requires { std::forward<Awaitable>(awaitable).operator co_await(); }) {
    return std::forward<Awaitable>(awaitable).operator co_await();
  } else {
    return std::forward<Awaitable>(awaitable);
  }
}

// The promise part shared by AsyncAction's and AsyncOperation's coroutines: the operation
// starts on the caller's thread and is handed out at its first suspension.
template <typename T>
struct PromiseBase {
  std::shared_ptr<AsyncState<T>> state = [] {
    auto state = std::make_shared<AsyncState<T>>();
    state->setCancelEndsAtOnce(false);
    return state;
  }();

  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() { state->endFromException(std::current_exception()); }

  template <typename Awaitable>
  auto await_transform(Awaitable&& awaitable) {
    auto inner = awaiterOf(std::forward<Awaitable>(awaitable));
    return CancelCheckAwaiter<decltype(inner)>(state.get(), std::move(inner));
  }
};

}  // namespace detail

// An asynchronous action: status Started until it completes, is cancelled or fails. Copies
// share one operation; a default-constructed action is empty. The producer of an action
// (our layer, or a coroutine returning one) ends it with complete, fail or endCanceled; a
// consumer reads its status, cancels it, sets its one completed handler, or co_awaits it in a
// coroutine. Safe to use from any thread.
class AsyncAction {
 public:
  struct promise_type : detail::PromiseBase<void> {
    AsyncAction get_return_object() { return AsyncAction(state); }
    void return_void() { state->complete(); }
  };

  AsyncAction() = default;
  explicit AsyncAction(std::shared_ptr<detail::AsyncState<void>> state)
      : state_(std::move(state)) {}

  // A new action in Started, to be ended by its producer.
  static AsyncAction started() { return AsyncAction(std::make_shared<detail::AsyncState<void>>()); }
  static AsyncAction completed() {
    AsyncAction action = started();
    action.complete();
    return action;
  }
  static AsyncAction failed(int32_t code, std::string message) {
    AsyncAction action = started();
    action.fail(code, std::move(message));
    return action;
  }

  explicit operator bool() const { return state_ != nullptr; }

  AsyncStatus status() const { return state_->status(); }
  AsyncError error() const { return state_->error(); }
  void cancel() const { state_->requestCancel(); }
  bool cancellationRequested() const { return state_->cancellationRequested(); }
  void setCompleted(std::function<void(AsyncStatus)> handler) const {
    state_->setCompleted(std::move(handler));
  }
  AsyncStatus wait() const { return state_->wait(); }

  // Producer side; each returns false when the action had already ended.
  bool complete() const { return state_->complete(); }
  bool fail(int32_t code, std::string message) const {
    return state_->fail(code, std::move(message));
  }
  bool endCanceled() const { return state_->endCanceled(); }

  detail::OperationAwaiter<void> operator co_await() const {
    return detail::OperationAwaiter<void>(state_);
  }
  const std::shared_ptr<detail::AsyncState<void>>& state() const { return state_; }

 private:
  std::shared_ptr<detail::AsyncState<void>> state_;
};

// An asynchronous operation with a result of type T; otherwise as AsyncAction.
template <typename T>
class AsyncOperation {
 public:
  struct promise_type : detail::PromiseBase<T> {
    AsyncOperation get_return_object() { return AsyncOperation(this->state); }
    void return_value(T value) { this->state->complete(std::move(value)); }
  };

  AsyncOperation() = default;
  explicit AsyncOperation(std::shared_ptr<detail::AsyncState<T>> state)
      : state_(std::move(state)) {}

  static AsyncOperation started() {
    return AsyncOperation(std::make_shared<detail::AsyncState<T>>());
  }
  static AsyncOperation completed(T value) {
    AsyncOperation operation = started();
    operation.complete(std::move(value));
    return operation;
  }
  static AsyncOperation failed(int32_t code, std::string message) {
    AsyncOperation operation = started();
    operation.fail(code, std::move(message));
    return operation;
  }

  explicit operator bool() const { return state_ != nullptr; }

  AsyncStatus status() const { return state_->status(); }
  AsyncError error() const { return state_->error(); }
  // The result; throws std::logic_error unless the operation completed.
  T getResults() const {
    std::optional<T> result = state_->result();
    if (state_->status() != AsyncStatus::Completed || !result) {
      throw std::logic_error("the operation has not completed");
    }
    return std::move(*result);
  }
  void cancel() const { state_->requestCancel(); }
  bool cancellationRequested() const { return state_->cancellationRequested(); }
  void setCompleted(std::function<void(AsyncStatus)> handler) const {
    state_->setCompleted(std::move(handler));
  }
  AsyncStatus wait() const { return state_->wait(); }

  bool complete(T value) const { return state_->complete(std::move(value)); }
  bool fail(int32_t code, std::string message) const {
    return state_->fail(code, std::move(message));
  }
  bool endCanceled() const { return state_->endCanceled(); }

  detail::OperationAwaiter<T> operator co_await() const {
    return detail::OperationAwaiter<T>(state_);
  }
  const std::shared_ptr<detail::AsyncState<T>>& state() const { return state_; }

 private:
  std::shared_ptr<detail::AsyncState<T>> state_;
};

}  // namespace zentavio::platform::host
