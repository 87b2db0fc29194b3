/*
 * Runs queued work on one thread and ties each piece to an action that reports its end. runAsync
 * and stop meet the loop in run through mutex_, and actions are ended outside that lock because
 * their handlers may call back into the dispatcher. A separate mutex covers the join, so queueing
 * is not blocked while stop waits for the thread.
 */
#include "platform/system/dispatcher.h"

namespace zentavio::platform::host {

namespace {
thread_local Dispatcher* currentDispatcher = nullptr;
}

std::shared_ptr<Dispatcher> Dispatcher::create() {
  std::shared_ptr<Dispatcher> dispatcher(new Dispatcher());
  // Held until the id is written: the thread reads it only inside queued work, which is
  // queued through mutex_.
  std::lock_guard lock(dispatcher->mutex_);
  dispatcher->thread_ = std::thread([raw = dispatcher.get()] {
    currentDispatcher = raw;
    raw->run();
  });
  dispatcher->threadId_ = dispatcher->thread_.get_id();
  return dispatcher;
}

Dispatcher::~Dispatcher() {
  stop();
  std::lock_guard joinLock(joinMutex_);
  if (thread_.joinable()) {
    if (hasThreadAccess()) {
      thread_.detach();  // the last reference went away inside queued work
    } else {
      thread_.join();
    }
  }
}

std::shared_ptr<Dispatcher> Dispatcher::current() {
  // lock() gives null once the last owning reference is gone.
  return currentDispatcher == nullptr ? nullptr : currentDispatcher->weak_from_this().lock();
}

AsyncAction Dispatcher::runAsync(std::function<void()> work) {
  AsyncAction action = AsyncAction::started();
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the push, so nothing enters the queue after stop has emptied
    // it.
    if (!stopping_) {
      queue_.push_back(Work{std::move(work), action});
      queued_.notify_one();
      return action;
    }
  }
  action.endCanceled();
  return action;
}

void Dispatcher::stop() {
  std::deque<Work> canceled;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    canceled.swap(queue_);
    queued_.notify_one();
  }
  for (Work& work : canceled) work.action.endCanceled();
  std::lock_guard joinLock(joinMutex_);
  if (!hasThreadAccess() && thread_.joinable()) thread_.join();
}

bool Dispatcher::stopped() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void Dispatcher::run() {
  for (;;) {
    Work next;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is used, so stopping wins over pending work.
      if (stopping_) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Work whose action was cancelled while queued never runs.
    if (next.action.status() != AsyncStatus::Started) continue;
    try {
      next.work();
      // If the action was cancelled while the work ran, this returns false and the status stays
      // Canceled.
      next.action.complete();
    } catch (...) {
      // An exception leaving the thread function would terminate the process.
      next.action.state()->endFromException(std::current_exception());
    }
  }
  currentDispatcher = nullptr;
}

}  // namespace zentavio::platform::host
