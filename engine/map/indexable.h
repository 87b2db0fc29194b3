#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>

namespace velmar {

// Base of the map's handle types (key frames, map points): a run-wide identifier drawn from a
// process-wide counter of its own per handle type T. A handle made for new data takes the
// counter's value and advances it in one atomic step; a handle read from a record takes the
// stored index and raises the counter past it, so handles made later never repeat a stored
// index. Copies keep the index. Equality of handles is decided by their data, not by this index.
template <class T>
class Indexable {
 public:
  Indexable() : index_(counter_.fetch_add(1, std::memory_order_relaxed)) {}
  Indexable(const Indexable&) = default;
  Indexable& operator=(const Indexable&) = default;

  int32_t index() const { return index_; }

  // The index the next new handle of type T takes.
  static int32_t nextIndex() { return counter_.load(std::memory_order_relaxed); }

  void swap(Indexable& other) noexcept { std::swap(index_, other.index_); }

 protected:
  ~Indexable() = default;

  // Takes an index read from a record and raises the counter to at least index + 1 with an
  // atomic maximum, so that concurrent readers never leave it below an index one of them read.
  void setLoadedIndex(int32_t index) {
    index_ = index;
    const int32_t floor =
        index == std::numeric_limits<int32_t>::max() ? index : static_cast<int32_t>(index + 1);
    int32_t current = counter_.load(std::memory_order_relaxed);
    while (current < floor &&
           !counter_.compare_exchange_weak(current, floor, std::memory_order_relaxed)) {
    }
  }

 private:
  static inline std::atomic<int32_t> counter_{0};

  int32_t index_;
};

}  // namespace velmar
