#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zentavio::sdk {

// One published value with change handlers keyed by their observer (the registering object's
// address). `set` stores the value and calls every handler with it, in the table's iteration
// order, without comparing with the previous value: callers decide what a change is.
//
// Threads: a recursive mutex is held while handlers are added or removed and while `set` calls
// them, over a snapshot of the table that skips handlers removed or replaced meanwhile. Once
// `removeHandler` has returned on any thread, that handler is not running (unless the caller is
// that handler) and is never called again. A handler must not wait for another thread that
// registers on, removes from or sets this same value. The value itself sits under a leaf
// mutex of its own, so reading it never waits for handlers and never takes part in a lock
// cycle (handlers of one value read other values).
template <typename T>
class ObservableParameter {
 public:
  using Handler = std::function<void(const T&)>;

  ObservableParameter(bool isSet, T value) : isSet_(isSet), value_(value) {}
  ObservableParameter(const ObservableParameter&) = delete;
  ObservableParameter& operator=(const ObservableParameter&) = delete;

  // Stores the handler under the key, replacing the key's previous one; when the value is set
  // and `silent` is false, calls the new handler once with the current value. An empty handler
  // is stored (it replaces the previous one) but never called.
  void addHandler(const void* key, Handler handler, bool silent = false) {
    std::lock_guard lock(handlerMutex_);
    auto shared = std::make_shared<const Handler>(std::move(handler));
    handlers_[key] = shared;
    if (silent || !*shared) return;
    bool isSet;
    T value;
    {
      std::lock_guard valueLock(valueMutex_);
      isSet = isSet_;
      value = value_;
    }
    if (isSet) (*shared)(value);
  }

  // Erases the key's handler; nothing happens for a key without one.
  void removeHandler(const void* key) {
    std::lock_guard lock(handlerMutex_);
    handlers_.erase(key);
  }

  // Stores the value, marks it set, then calls every handler with it.
  void set(const T& newValue) {
    std::lock_guard lock(handlerMutex_);
    const T value = newValue;
    {
      std::lock_guard valueLock(valueMutex_);
      value_ = value;
      isSet_ = true;
    }
    if (handlers_.empty()) return;
    // A snapshot on the stack for the usual few handlers: no allocation per value.
    const std::size_t count = handlers_.size();
    std::array<Entry, kInlineSnapshot> inlineSnapshot;
    std::vector<Entry> largeSnapshot;
    Entry* snapshot = inlineSnapshot.data();
    if (count > kInlineSnapshot) {
      largeSnapshot.resize(count);
      snapshot = largeSnapshot.data();
    }
    std::size_t index = 0;
    for (const auto& [key, handler] : handlers_) snapshot[index++] = Entry{key, handler};
    for (std::size_t i = 0; i < count; ++i) {
      const auto live = handlers_.find(snapshot[i].key);
      // Skip a handler removed or replaced by an earlier handler of this walk.
      if (live != handlers_.end() && live->second == snapshot[i].handler && *snapshot[i].handler) {
        (*snapshot[i].handler)(value);
      }
    }
  }

  T getValue() const {
    std::lock_guard valueLock(valueMutex_);
    return value_;
  }
  bool isSet() const {
    std::lock_guard valueLock(valueMutex_);
    return isSet_;
  }
  std::size_t handlerCount() const {
    std::lock_guard lock(handlerMutex_);
    return handlers_.size();
  }

 private:
  static constexpr std::size_t kInlineSnapshot = 8;

  struct Entry {
    const void* key = nullptr;
    std::shared_ptr<const Handler> handler;
  };

  mutable std::recursive_mutex handlerMutex_;
  // Shared so that a walk keeps a handler alive while a handler it calls replaces or removes it.
  std::unordered_map<const void*, std::shared_ptr<const Handler>> handlers_;  // handlerMutex_
  mutable std::mutex valueMutex_;  // guards isSet_ and value_; a leaf: nothing is called under it
  bool isSet_;
  T value_;
};

// A handler that takes its value by value, as the handler an ObservableParameter<T> keeps; an
// empty handler stays empty.
template <typename T, typename Argument>
typename ObservableParameter<T>::Handler toParameterHandler(std::function<void(Argument)> handler) {
  if (!handler) return {};
  return [handler = std::move(handler)](const T& value) { handler(value); };
}

}  // namespace zentavio::sdk
