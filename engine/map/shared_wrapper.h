#pragma once

#include <compare>
#include <memory>
#include <utility>

namespace velmar {

// Base of the engine's small value handles (key frames, map points, 2D target models): a
// shared reference to the content. Copies share one data object; equality and ordering
// compare the address of that object, never its fields, so ordered containers keyed by
// handles never touch the data. The handle itself has no lock; whoever owns the content
// serialises access to it.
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
    return std::compare_three_way{}(a.data.get(), b.data.get());
  }

  std::shared_ptr<T> data;
};

template <typename T>
void swap(SharedWrapper<T>& a, SharedWrapper<T>& b) noexcept {
  a.swap(b);
}

}  // namespace velmar
