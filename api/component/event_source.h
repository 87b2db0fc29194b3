#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "api/component/ref.h"
#include "api/component/result.h"

namespace zentavio::component {

// Registration token of an event handler; 0 is never handed out.
using EventToken = int64_t;

// The handlers of one event of a runtime object. Add and remove build a new handler array and
// publish it; a raise takes the array published when it starts, so handlers added or removed
// during a raise do not change that raise. A raise takes no lock and allocates nothing: it
// counts itself in flight while it reads an array, and a replaced array is freed by a later add
// or remove that sees no raise in flight (or by the destructor).
template <typename DelegateInterface>
class EventSource {
 public:
  EventSource() = default;
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  // No raise may be running.
  ~EventSource() {
    delete current_.load();
    for (const Handlers* handlers : retired_) delete handlers;
  }

  // Appends the handler; InvalidArgumentError for a null one.
  EventToken add(DelegateInterface* handler) {
    if (handler == nullptr) throw InvalidArgumentError();
    Ref<DelegateInterface> held(handler);
    std::vector<const Handlers*> released;  // freed after the writer lock
    EventToken token = 0;
    {
      std::lock_guard writer(writerMutex_);
      auto next = std::make_unique<Handlers>();
      if (const Handlers* handlers = current_.load()) {
        next->reserve(handlers->size() + 1);
        *next = *handlers;
      }
      retired_.reserve(retired_.size() + 1);
      token = ++lastToken_;
      // Its own allocation, apart from the shared count: copying the array for a later change
      // touches only the count, not the lines a raise reads.
      next->push_back(std::shared_ptr<const Entry>(new Entry{token, std::move(held)}));
      released = publish(next.release());
    }
    free(released);
    return token;
  }

  // Takes out the handler registered under the token; an unknown token changes nothing.
  void remove(EventToken token) {
    std::vector<const Handlers*> released;
    {
      std::lock_guard writer(writerMutex_);
      const Handlers* handlers = current_.load();
      if (handlers == nullptr) return;
      auto next = std::make_unique<Handlers>();
      next->reserve(handlers->size());
      for (const auto& entry : *handlers) {
        if (entry->token != token) next->push_back(entry);
      }
      if (next->size() == handlers->size()) return;
      retired_.reserve(retired_.size() + 1);
      released = publish(next->empty() ? nullptr : next.release());
    }
    free(released);
  }

  // Takes out every handler (a closing object's events).
  void clear() {
    std::vector<const Handlers*> released;
    {
      std::lock_guard writer(writerMutex_);
      if (current_.load() == nullptr) return;
      retired_.reserve(retired_.size() + 1);
      released = publish(nullptr);
    }
    free(released);
  }

  bool empty() const { return current_.load() == nullptr; }

  // Calls every handler of the current array in registration order with the arguments (which
  // the caller keeps referenced for the raise). A handler failing with a disconnection result
  // is removed and the raise goes on; any other failure ends the raise and is returned.
  template <typename... Args>
  HResult raise(Args&&... args) {
    InFlight inFlight(raisesInFlight_);
    const Handlers* snapshot = current_.load();
    if (snapshot == nullptr) return S_OK;
    for (const auto& entry : *snapshot) {
      const HResult result = entry->handler->Invoke(args...);
      if (succeeded(result)) continue;
      if (result == RPC_E_DISCONNECTED || result == RPC_S_SERVER_UNAVAILABLE ||
          result == JSCRIPT_E_CANTEXECUTE) {
        remove(entry->token);
        continue;
      }
      return result;
    }
    return S_OK;
  }

 private:
  struct alignas(64) Entry {  // a cache line of its own
    EventToken token;
    Ref<DelegateInterface> handler;
  };
  using Handlers = std::vector<std::shared_ptr<const Entry>>;

  // Counts a raise in flight for its lifetime. Sequentially consistent with the writers'
  // exchange and check: a writer that sees no raise in flight after its exchange knows that no
  // raise still reads a replaced array, and every later raise reads the new one.
  class InFlight {
   public:
    explicit InFlight(std::atomic<int64_t>& count) : count_(count) { count_.fetch_add(1); }
    ~InFlight() { count_.fetch_sub(1); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    std::atomic<int64_t>& count_;
  };

  // Publishes next, retires the array it replaces, and hands back the retired arrays that no
  // raise can still read. writerMutex_ held; retired_ has room for one more.
  std::vector<const Handlers*> publish(const Handlers* next) {
    if (const Handlers* previous = current_.exchange(next)) retired_.push_back(previous);
    std::vector<const Handlers*> released;
    if (raisesInFlight_.load() == 0) released.swap(retired_);
    return released;
  }

  // Frees arrays outside the writer lock: releasing a handler may run code that adds or
  // removes handlers of this event.
  static void free(std::vector<const Handlers*>& arrays) {
    for (const Handlers* handlers : arrays) delete handlers;
  }

  std::atomic<const Handlers*> current_{nullptr};  // owned; null when there is no handler
  std::atomic<int64_t> raisesInFlight_{0};
  std::mutex writerMutex_;                // serialises add and remove; guards the two below
  std::vector<const Handlers*> retired_;  // replaced arrays a raise may still read (owned)
  EventToken lastToken_ = 0;
};

}  // namespace zentavio::component
