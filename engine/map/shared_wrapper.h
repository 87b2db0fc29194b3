#pragma once

#include <compare>
#include <memory>
#include <utility>

namespace velmar {

// Base of the engine's small value handles (key frames, map points, 2D target models): a
// shared reference to the content. Copies share one data object; equality compares the
// address of that object, never its fields. Ordering follows the content's creation number
// when it has one (`creationNumber()`, fixed when the content is made), then the address, so
// ordered containers keyed by map handles iterate in creation order, the same in every run;
// content without one orders by address. Null handles come first. The handle itself has no
// lock; whoever owns the content serialises access to it.
template <typename T>
class SharedWrapper {
 public:
  SharedWrapper() = default;
  explicit SharedWrapper(std::shared_ptr<T> content) : data(std::move(content)) {}

  T* get() const { return data.get(); }
  T* operator->() const { return data.get(); }
  T& operator*() const { return *data; }

  void swap(SharedWrapper& other) noexcept { data.swap(other.data); }

  friend bool operator==(const SharedWrapper& a, const SharedWrapper& b) {
    return a.data.get() == b.data.get();
  }
  friend std::strong_ordering operator<=>(const SharedWrapper& a, const SharedWrapper& b) {
    const T* first = a.data.get();
    const T* second = b.data.get();
    if constexpr (requires(const T& content) { content.creationNumber(); }) {
      if (first != nullptr && second != nullptr && first != second) {
        const std::strong_ordering order = first->creationNumber() <=> second->creationNumber();
        if (order != 0) return order;
      }
    }
    return std::compare_three_way{}(first, second);
  }

  std::shared_ptr<T> data;
};

template <typename T>
void swap(SharedWrapper<T>& a, SharedWrapper<T>& b) noexcept {
  a.swap(b);
}

}  // namespace velmar
