#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "api/component/ref.h"
#include "api/component/result.h"

namespace zentavio::component {

// Registration token of an event handler; 0 is never handed out.
using EventToken = int64_t;

// The handlers of one event of a runtime object. Add and remove replace the handler array under
// the object's event lock (a reader/writer lock shared by the object's events); a raise holds it
// shared only while it takes the current array, so handlers added or removed during a raise do
// not change that raise. Raising allocates nothing and takes no exclusive lock.
template <typename DelegateInterface>
class EventSource {
 public:
  explicit EventSource(std::shared_mutex& eventLock) : eventLock_(eventLock) {}
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // Appends the handler; InvalidArgumentError for a null one.
  EventToken add(DelegateInterface* handler) {
    if (handler == nullptr) throw InvalidArgumentError();
    Ref<DelegateInterface> held(handler);
    std::unique_lock lock(eventLock_);
    auto next = std::make_shared<Handlers>();
    if (handlers_) {
      next->reserve(handlers_->size() + 1);
      *next = *handlers_;
    }
    const EventToken token = ++lastToken_;
    next->push_back(Entry{token, std::move(held)});
    handlers_ = std::move(next);
    return token;
  }

  // Takes out the handler registered under the token; an unknown token changes nothing.
  void remove(EventToken token) {
    std::shared_ptr<const Handlers> previous;  // released outside the lock
    std::unique_lock lock(eventLock_);
    if (!handlers_) return;
    auto next = std::make_shared<Handlers>();
    next->reserve(handlers_->size());
    for (const Entry& entry : *handlers_) {
      if (entry.token != token) next->push_back(entry);
    }
    if (next->size() == handlers_->size()) return;
    previous = std::exchange(handlers_, next->empty() ? nullptr : std::move(next));
    lock.unlock();
  }

  bool empty() const {
    std::shared_lock lock(eventLock_);
    return !handlers_;
  }

  // Calls every handler of the current array in registration order with the arguments (which
  // the caller keeps referenced for the raise). A handler failing with a disconnection result
  // is removed and the raise goes on; any other failure ends the raise and is returned.
  template <typename... Args>
  HResult raise(Args&&... args) {
    std::shared_ptr<const Handlers> snapshot;
    {
      std::shared_lock lock(eventLock_);
      snapshot = handlers_;
    }
    if (!snapshot) return S_OK;
    for (const Entry& entry : *snapshot) {
      const HResult result = entry.handler->Invoke(args...);
      if (succeeded(result)) continue;
      if (result == RPC_E_DISCONNECTED || result == RPC_S_SERVER_UNAVAILABLE ||
          result == JSCRIPT_E_CANTEXECUTE) {
        remove(entry.token);
        continue;
      }
      return result;
    }
    return S_OK;
  }

 private:
  struct Entry {
    EventToken token;
    Ref<DelegateInterface> handler;
  };
  using Handlers = std::vector<Entry>;

  std::shared_mutex& eventLock_;
  std::shared_ptr<const Handlers> handlers_;  // guarded by eventLock_; null when empty
  EventToken lastToken_ = 0;                  // guarded by eventLock_
};

}  // namespace zentavio::component
