#pragma once

#include <atomic>
#include <cstdint>

namespace velmar {

// A run-wide creation stamp for shared map content (map points, key frames): drawn from one
// process-wide counter when the owning object is made, so handles can order by creation
// instead of by heap address and ordered containers iterate the same way in every run. A copy
// is a new object and draws a new stamp; assignment keeps the target's own stamp, so the order
// of an object already in a container never changes.
class CreationNumber {
 public:
  CreationNumber() : value_(next()) {}
  CreationNumber(const CreationNumber&) : value_(next()) {}
  CreationNumber& operator=(const CreationNumber&) { return *this; }

  uint64_t value() const { return value_; }

 private:
  static uint64_t next() { return counter_.fetch_add(1, std::memory_order_relaxed); }

  static inline std::atomic<uint64_t> counter_{0};

  uint64_t value_;
};

}  // namespace velmar
