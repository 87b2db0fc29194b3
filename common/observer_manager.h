#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zentavio::common_code {

// The observer list of a subject: observer pointers (not owned) in the order they were added,
// no duplicates, under a recursive mutex, with four hooks around adding and removing. Subjects
// inherit it and notify through `forEachObserver`, which holds the mutex and walks a snapshot
// of the list: an observer called there may add or remove observers of the same subject on
// the same thread. Observers remove themselves before they are destroyed; once
// `removeObserver` has returned, no notification calls that observer again.
template <typename T>
class ObserverManager {
 public:
  ObserverManager() = default;
  virtual ~ObserverManager() = default;
  ObserverManager(const ObserverManager&) = delete;
  ObserverManager& operator=(const ObserverManager&) = delete;

  // Under the mutex: willAddObserver always, then, when the observer is not in the list yet,
  // appends it and calls didAddObserver. A null observer does nothing.
  void addObserver(T* observer) {
    if (observer == nullptr) return;
    std::lock_guard lock(observerMutex_);
    willAddObserver(observer);
    if (find(observer) != observers_.end()) return;
    observers_.push_back({observer, ++nextSerial_});
    didAddObserver(observer);
  }

  // Under the mutex: willRemoveObserver always, then, when the observer is in the list, erases
  // it (the others keep their order) and calls didRemoveObserver. A null observer does nothing.
  void removeObserver(T* observer) {
    if (observer == nullptr) return;
    std::lock_guard lock(observerMutex_);
    willRemoveObserver(observer);
    const auto position = find(observer);
    if (position == observers_.end()) return;
    observers_.erase(position);
    didRemoveObserver(observer);
  }

  // Calls notify(T*) on every observer in list order, on the calling thread, while the mutex is
  // held. Observers added during the walk are first called by the next one; an observer removed
  // during the walk is not called after its removal.
  template <typename Notify>
  void forEachObserver(Notify&& notify) {
    std::lock_guard lock(observerMutex_);
    const std::size_t count = observers_.size();
    // A snapshot on the stack for the usual handful of observers: no allocation per event.
    std::array<Entry, kInlineSnapshot> inlineSnapshot;
    std::vector<Entry> largeSnapshot;
    Entry* snapshot = inlineSnapshot.data();
    if (count > kInlineSnapshot) {
      largeSnapshot.assign(observers_.begin(), observers_.end());
      snapshot = largeSnapshot.data();
    } else {
      std::copy(observers_.begin(), observers_.end(), snapshot);
    }
    for (std::size_t i = 0; i < count; ++i) {
      // The serial tells a removed observer from a new one at the same address.
      const Entry entry = snapshot[i];
      const bool present = std::any_of(observers_.begin(), observers_.end(), [&](const Entry& e) {
        return e.observer == entry.observer && e.serial == entry.serial;
      });
      if (present) notify(entry.observer);
    }
  }

  std::size_t observerCount() const {
    std::lock_guard lock(observerMutex_);
    return observers_.size();
  }

  bool hasObserver(const T* observer) const {
    std::lock_guard lock(observerMutex_);
    return std::any_of(observers_.begin(), observers_.end(),
                       [&](const Entry& e) { return e.observer == observer; });
  }

 protected:
  virtual void willAddObserver(T* /*observer*/) {}
  virtual void didAddObserver(T* /*observer*/) {}
  virtual void willRemoveObserver(T* /*observer*/) {}
  virtual void didRemoveObserver(T* /*observer*/) {}

  // The list's mutex, for subjects that must keep other state consistent with the list.
  std::recursive_mutex& observerMutex() const { return observerMutex_; }

 private:
  static constexpr std::size_t kInlineSnapshot = 16;

  struct Entry {
    T* observer = nullptr;
    uint64_t serial = 0;  // distinct per addition
  };

  typename std::vector<Entry>::iterator find(T* observer) {
    return std::find_if(observers_.begin(), observers_.end(),
                        [&](const Entry& e) { return e.observer == observer; });
  }

  mutable std::recursive_mutex observerMutex_;
  std::vector<Entry> observers_;  // guarded by observerMutex_
  uint64_t nextSerial_ = 0;       // guarded by observerMutex_
};

}  // namespace zentavio::common_code
