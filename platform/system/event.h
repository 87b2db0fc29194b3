#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zentavio::platform::host {

// Identifies one handler registration of an Event; 0 is never handed out.
using EventToken = int64_t;

// A list of handlers that a source raises synchronously on its own thread. Handlers are added
// and removed by token from any thread. Removal from another thread returns only after every
// call of that handler in progress has returned, so its owner may be destroyed afterwards;
// removal from inside the handler itself returns at once (the call in progress finishes).
// Raising allocates nothing; handlers run outside the list's lock, in registration order.
template <typename... Args>
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  EventToken add(std::function<void(Args...)> handler) {
    auto entry = std::make_shared<Entry>();
    entry->handler = std::move(handler);
    entry->callers.reserve(4);
    std::lock_guard lock(mutex_);
    entry->token = ++lastToken_;
    entries_.push_back(std::move(entry));
    return lastToken_;
  }

  // False when the token is not registered.
  bool remove(EventToken token) {
    std::unique_lock lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [token](const auto& entry) { return entry->token == token; });
    if (found == entries_.end() || (*found)->removed) return false;
    std::shared_ptr<Entry> entry = *found;
    entry->removed = true;
    const std::thread::id self = std::this_thread::get_id();
    if (std::find(entry->callers.begin(), entry->callers.end(), self) != entry->callers.end()) {
      return true;  // inside the handler: the raise erases it once the call returns
    }
    ++removalsWaiting_;
    callReturned_.wait(lock, [&entry] { return entry->callers.empty(); });
    --removalsWaiting_;
    eraseLocked(entry.get());
    return true;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return std::none_of(entries_.begin(), entries_.end(),
                        [](const auto& entry) { return !entry->removed; });
  }

  // Removals from other threads that wait for a handler call to return (for tests).
  int removalsWaiting() const {
    std::lock_guard lock(mutex_);
    return removalsWaiting_;
  }

  void raise(Args... args) {
    const std::thread::id self = std::this_thread::get_id();
    EventToken after = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      Entry* next = nullptr;
      for (const auto& entry : entries_) {
        if (entry->token > after && !entry->removed) {
          next = entry.get();
          break;
        }
      }
      if (next == nullptr) return;
      after = next->token;
      next->callers.push_back(self);
      lock.unlock();
      next->handler(args...);
      lock.lock();
      next->callers.erase(std::find(next->callers.begin(), next->callers.end(), self));
      if (next->callers.empty()) {
        if (next->removed) eraseLocked(next);
        callReturned_.notify_all();
      }
    }
  }

 private:
  struct Entry {
    EventToken token = 0;
    std::function<void(Args...)> handler;
    std::vector<std::thread::id> callers;  // threads inside the handler now
    bool removed = false;
  };

  void eraseLocked(Entry* entry) {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [entry](const auto& candidate) { return candidate.get() == entry; });
    if (found != entries_.end()) entries_.erase(found);
  }

  mutable std::mutex mutex_;
  std::condition_variable callReturned_;
  std::vector<std::shared_ptr<Entry>> entries_;  // guarded by mutex_; token order
  EventToken lastToken_ = 0;                     // guarded by mutex_
  int removalsWaiting_ = 0;                      // guarded by mutex_
};

}  // namespace zentavio::platform::host
