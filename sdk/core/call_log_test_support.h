#pragma once

// A record of calls for tests, safe to add to from any thread.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zentavio::sdk::testing {

// Calls in order, one text each ("who:what", "name.hook"), from any thread.
class CallLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  int count(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const std::string& e : entries_) n += e == entry ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace zentavio::sdk::testing
