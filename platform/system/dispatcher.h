#pragma once

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/system/async_operation.h"

namespace zentavio::platform::host {

// The main view's dispatcher: one thread that runs queued work first in, first out. Work is
// queued from any thread with runAsync; the returned action completes after the work has run
// on the dispatcher thread (or fails with the code of the exception it threw). After stop,
// queued work never runs and its actions end Canceled, on the thread that stopped the
// dispatcher; work running at that moment finishes first. Cancelling a queued action keeps its
// work from running.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  static std::shared_ptr<Dispatcher> create();
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True only on this dispatcher's thread.
  bool hasThreadAccess() const { return std::this_thread::get_id() == threadId_; }
  // Queues work at normal priority; on a stopped dispatcher the action is Canceled at once.
  AsyncAction runAsync(std::function<void()> work);
  // Cancels the queued work and ends the thread; from the dispatcher thread itself the thread
  // ends after the work that called it.
  void stop();
  bool stopped() const;

  // The dispatcher whose thread calls, or null.
  static std::shared_ptr<Dispatcher> current();

  // co_await dispatcher->switchTo(): continues at once on the dispatcher thread, otherwise
  // inside queued work; throws AsyncCanceled when the dispatcher stops first.
  class SwitchAwaiter {
   public:
    explicit SwitchAwaiter(std::shared_ptr<Dispatcher> dispatcher)
        : dispatcher_(std::move(dispatcher)) {}
    bool await_ready() const { return dispatcher_->hasThreadAccess(); }
    void await_suspend(std::coroutine_handle<> handle) {
      detail::resumeOn(dispatcher_, handle, &canceled_);
    }
    void await_resume() const {
      if (canceled_) throw AsyncCanceled();
    }

   private:
    std::shared_ptr<Dispatcher> dispatcher_;
    bool canceled_ = false;
  };
  SwitchAwaiter switchTo() { return SwitchAwaiter(shared_from_this()); }

 private:
  struct Work {
    std::function<void()> work;
    AsyncAction action;
  };

  Dispatcher() = default;
  void run();

  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Work> queue_;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  std::mutex joinMutex_;  // one stop joins the thread
  std::thread thread_;    // guarded by joinMutex_ once running
  std::thread::id threadId_;
};

}  // namespace zentavio::platform::host
