/*
 * Stores a list of items and serves it through the vector, view and iterator interfaces. Items are
 * held as owning T values; fromAbi and toAbi convert them at the edge, and method bodies report
 * failure by throwing inside get or invoke. Modifying calls share one helper that locks, alters
 * the items and raises the version. An iterator keeps a strong reference to its vector and the
 * version seen at its creation, and its reads go back to the vector, which refuses them once the
 * versions differ.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/component/collections.h"
#include "api/component/runtime_object.h"

namespace zentavio::component {

namespace detail {

template <typename T>
struct IsRef : std::false_type {};
// Matches any Ref<I>, letting the conversions below choose their branch at compile time.
template <typename I>
struct IsRef<Ref<I>> : std::true_type {};

// Turns a borrowed argument into a value the vector can keep. A string gains a reference of its
// own, so the caller may release its handle after the call.
template <typename T>
T fromAbi(typename ElementTraits<T>::Abi value) {
  if constexpr (std::is_same_v<T, String>) {
    return String::copyOf(value);
  } else if constexpr (IsRef<T>::value) {
    return T(value);
  } else {
    return value;
  }
}

// Produces a value for an out-parameter. For a String this adds a reference that the receiver
// releases; handing out the bare handle would make both sides release the same one.
template <typename T>
typename ElementTraits<T>::Abi toAbi(const T& value) {
  if constexpr (std::is_same_v<T, String> || IsRef<T>::value) {
    return value.duplicate();
  } else {
    return value;
  }
}

}  // namespace detail

// Declared ahead because First names it, while the iterator's definition in turn uses Vector's
// members.
template <typename T>
class VectorIterator;

// The component's vector: the object behind every IVector<T> and IVectorView<T> it hands out.
// Agile; a mutex guards the items, and a version count lets iterators notice changes.
template <typename T>
class Vector final : public RuntimeClass<Vector<T>, IVector<T>, IVectorView<T>> {
 public:
  using Abi = typename ElementTraits<T>::Abi;
  static constexpr std::u16string_view kRuntimeClassName = u"IVector";

  Vector() = default;
  explicit Vector(std::vector<T> items) : items_(std::move(items)) {}

  // Builds the name with the element type in it: a kName16 of "String" gives "IVector<String>".
  HResult GetRuntimeClassName(StringHandle* name) override {
    return this->get(name, [] {
      return String(std::u16string(u"IVector<") + std::u16string(ElementTraits<T>::kName16) + u">");
    });
  }

  HResult GetAt(uint32_t index, Abi* item) override {
    return this->get(item, [&] {
      std::lock_guard lock(mutex_);
      if (index >= items_.size()) throw OutOfBoundsError();
      // Copied while the lock is held, since a reference into items_ could dangle as soon as
      // another thread changed the vector.
      return T(items_[index]);
    });
  }
  HResult get_Size(uint32_t* size) override {
    return this->get(size, [&] {
      std::lock_guard lock(mutex_);
      return static_cast<uint32_t>(items_.size());
    });
  }
  HResult IndexOf(Abi value, uint32_t* index, bool* found) override {
    // get looks after index only, so this second out-parameter is checked and cleared by hand
    // before anything can throw.
    if (found == nullptr) return E_POINTER;
    *found = false;
    return this->get(index, [&] {
      // Declared before the lock and therefore destroyed after it, so the mutex is not held when
      // this temporary reference is dropped.
      const T wanted = detail::fromAbi<T>(value);
      std::lock_guard lock(mutex_);
      for (uint32_t i = 0; i < items_.size(); ++i) {
        if (items_[i] == wanted) {
          *found = true;
          return i;
        }
      }
      // Zero is also a valid position, so the caller has to look at found to tell a miss from a
      // match on the first item.
      return uint32_t{0};
    });
  }
  HResult First(IIterator<T>** first) override {
    // The mutex must not be held here: the iterator's constructor calls version(), which locks it,
    // and std::mutex is not recursive.
    return this->get(first, [&] { return makeObject<VectorIterator<T>>(Ref<Vector>(this)); });
  }
  HResult GetView(IVectorView<T>** view) override {
    // The view is this same object under another interface, not a snapshot, so later changes show
    // through it.
    return this->get(view, [&] { return Ref<IVectorView<T>>(static_cast<IVectorView<T>*>(this)); });
  }
  HResult SetAt(uint32_t index, Abi item) override {
    return change([&] {
      if (index >= items_.size()) throw OutOfBoundsError();
      items_[index] = detail::fromAbi<T>(item);
    });
  }
  HResult InsertAt(uint32_t index, Abi item) override {
    return change([&] {
      // Unlike SetAt, the end position is allowed: with three items, index 3 appends and index 4
      // throws.
      if (index > items_.size()) throw OutOfBoundsError();
      items_.insert(items_.begin() + index, detail::fromAbi<T>(item));
    });
  }
  HResult RemoveAt(uint32_t index) override {
    return change([&] {
      if (index >= items_.size()) throw OutOfBoundsError();
      items_.erase(items_.begin() + index);
    });
  }
  HResult Append(Abi item) override {
    return change([&] { items_.push_back(detail::fromAbi<T>(item)); });
  }
  HResult RemoveAtEnd() override {
    return change([&] {
      if (items_.empty()) throw OutOfBoundsError();
      items_.pop_back();
    });
  }
  HResult Clear() override {
    return change([&] { items_.clear(); });
  }

  // For the iterator: the item at index of the given version.
  bool itemAt(uint32_t index, uint64_t version, Abi* item, bool* hasItem) {
    std::lock_guard lock(mutex_);
    // Tested before the index, so an outdated iterator gets an error even where its position would
    // still fit.
    if (version != version_) throw ChangedStateError();
    *hasItem = index < items_.size();
    // A null item asks only whether the position is occupied, and no reference is added that
    // nobody would release.
    if (*hasItem && item != nullptr) *item = detail::toAbi(items_[index]);
    return *hasItem;
  }
  uint64_t version() {
    std::lock_guard lock(mutex_);
    return version_;
  }

 private:
  // Runs a modification under the lock. Bodies must not call methods that lock again, which is why
  // they work on items_ directly.
  template <typename Body>
  HResult change(Body&& body) {
    return this->invoke([&] {
      std::lock_guard lock(mutex_);
      body();
      // Reached only if the body returned, so a refused call such as an index out of range leaves
      // iterators usable. A successful SetAt, or Clear on an empty vector, still outdates them.
      ++version_;
    });
  }

  std::mutex mutex_;  // guards items_ and version_
  std::vector<T> items_;
  uint64_t version_ = 0;
};

template <typename T>
class VectorIterator final : public RuntimeClass<VectorIterator<T>, IIterator<T>> {
 public:
  using Abi = typename ElementTraits<T>::Abi;
  static constexpr std::u16string_view kRuntimeClassName = u"IIterator";

  explicit VectorIterator(Ref<Vector<T>> vector)
      : vector_(std::move(vector)), version_(vector_->version()) {}

  HResult get_Current(Abi* current) override {
    if (current == nullptr) return E_POINTER;
    *current = Abi{};
    // Uses invoke, not get, because itemAt itself fills current with a reference already added for
    // the caller.
    return this->invoke([&] {
      bool has = false;
      if (!vector_->itemAt(index_, version_, current, &has)) throw OutOfBoundsError();
    });
  }
  HResult get_HasCurrent(bool* hasCurrent) override {
    return this->get(hasCurrent, [&] {
      bool has = false;
      vector_->itemAt(index_, version_, nullptr, &has);
      return has;
    });
  }
  HResult MoveNext(bool* hasCurrent) override {
    return this->get(hasCurrent, [&] {
      bool has = false;
      // The index stops one past the last item. With two items and index 1, the call moves to 2
      // and reports false; further calls stay at 2.
      if (vector_->itemAt(index_, version_, nullptr, &has)) ++index_;
      vector_->itemAt(index_, version_, nullptr, &has);
      return has;
    });
  }

 private:
  // Has to stay ahead of version_: members are initialised in declaration order, and the
  // constructor asks vector_ for the version.
  Ref<Vector<T>> vector_;
  uint64_t version_;
  uint32_t index_ = 0;
};

// A new runtime vector holding a copy of the core's items, for every call that hands one out.
template <typename T>
Ref<IVector<T>> makeVector(std::vector<T> items) {
  return Ref<IVector<T>>(makeObject<Vector<T>>(std::move(items)));
}

// The core's names as a new runtime string vector.
inline Ref<IVector<String>> toRuntimeStringVector(const std::vector<std::string>& names) {
  std::vector<String> items;
  items.reserve(names.size());
  for (const std::string& name : names) items.push_back(toRuntimeString(name));
  // Moved because the local list is finished with; a copy would raise and then drop the count of
  // each non-empty string.
  return makeVector(std::move(items));
}

}  // namespace zentavio::component
