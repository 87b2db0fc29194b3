/*
 * Keeps the state of an asynchronous operation and moves it from Started to an ending, then wakes
 * waiters and calls the completed handler. The endings here check for Started under mutex_, so the
 * first one wins. The functions at the end resume a coroutine on its dispatcher.
 */
#include "platform/system/async_operation.h"

#include "platform/system/dispatcher.h"

namespace zentavio::platform::host::detail {

AsyncStatus AsyncStateBase::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

AsyncError AsyncStateBase::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// Unless cancelEndsAtOnce_ is set, this only raises the flag, and the operation stays Started
// until its work ends it.
void AsyncStateBase::requestCancel() {
  cancelRequested_.store(true, std::memory_order_release);
  std::unique_lock lock(mutex_);
  if (status_ == AsyncStatus::Started && cancelEndsAtOnce_) {
    finishLocked(lock, AsyncStatus::Canceled, {});
  }
}

// On an operation that has already ended, the handler runs at once on the calling thread. A second
// call throws, even if the first handler was empty.
void AsyncStateBase::setCompleted(std::function<void(AsyncStatus)> handler) {
  std::unique_lock lock(mutex_);
  if (handlerSet_) throw std::logic_error("an operation takes one completed handler");
  handlerSet_ = true;
  if (status_ == AsyncStatus::Started) {
    handler_ = std::move(handler);
    return;
  }
  const AsyncStatus status = status_;
  lock.unlock();
  if (handler) handler(status);
}

// May return before the completed handler has run, since finishLocked notifies first.
AsyncStatus AsyncStateBase::wait() const {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return status_ != AsyncStatus::Started; });
  return status_;
}

bool AsyncStateBase::fail(int32_t code, std::string message) {
  std::unique_lock lock(mutex_);
  if (status_ != AsyncStatus::Started) return false;
  finishLocked(lock, AsyncStatus::Error, AsyncError{code, std::move(message)});
  return true;
}

bool AsyncStateBase::endCanceled() {
  std::unique_lock lock(mutex_);
  if (status_ != AsyncStatus::Started) return false;
  finishLocked(lock, AsyncStatus::Canceled, {});
  return true;
}

void AsyncStateBase::setCancelEndsAtOnce(bool atOnce) {
  std::lock_guard lock(mutex_);
  cancelEndsAtOnce_ = atOnce;
}

void AsyncStateBase::endFromException(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const AsyncCanceled&) {
    endCanceled();
  } catch (const AsyncFailure& failure) {
    fail(failure.code(), failure.what());
  } catch (const std::exception& other) {
    fail(kUnspecifiedFailure, other.what());
  } catch (...) {
    fail(kUnspecifiedFailure, "unknown exception");
  }
}

// Call with the lock held and the status Started; it returns with the lock released. The handler
// runs unlocked because it may call status(), which takes the same mutex.
void AsyncStateBase::finishLocked(std::unique_lock<std::mutex>& lock, AsyncStatus status,
                                  AsyncError error) {
  status_ = status;
  error_ = std::move(error);
  std::function<void(AsyncStatus)> handler = std::move(handler_);
  handler_ = nullptr;
  ended_.notify_all();
  lock.unlock();
  if (handler) handler(status);
}

std::shared_ptr<Dispatcher> currentDispatcherForResume() { return Dispatcher::current(); }

void resumeOn(const std::weak_ptr<Dispatcher>& dispatcher, std::coroutine_handle<> handle,
              bool* canceled) {
  std::shared_ptr<Dispatcher> target = dispatcher.lock();
  // With the dispatcher gone, the coroutine resumes on the calling thread, marked canceled, rather
  // than staying suspended for good.
  if (!target) {
    *canceled = true;
    handle.resume();
    return;
  }
  AsyncAction resumption = target->runAsync([handle] { handle.resume(); });
  // Completed means the work above resumed the coroutine, which may be gone by now.
  resumption.setCompleted([handle, canceled](AsyncStatus status) {
    // Canceled means the queued work did not run, so the coroutine is resumed here instead.
    if (status == AsyncStatus::Canceled) {
      *canceled = true;
      handle.resume();
    }
  });
}

}  // namespace zentavio::platform::host::detail
