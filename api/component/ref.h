#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "api/component/result.h"
#include "api/component/unknown.h"

namespace zentavio::component {

// Holds one strong reference to an interface of a component object (AddRef on copy, Release on
// destruction). Used on both sides of the boundary.
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Adds a reference to a borrowed pointer.
  explicit Ref(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  Ref(const Ref& other) : Ref(other.object_) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <typename U>
  requires std::is_convertible_v<U*, T*> Ref(const Ref<U>& other)
      : Ref(static_cast<T*>(other.get())) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_ != nullptr) object_->Release();
  }

  // Takes over a reference the caller owns.
  static Ref attach(T* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  // Gives up the reference (for an out-parameter).
  T* detach() { return std::exchange(object_, nullptr); }
  // Releases the held object and returns the slot for an out-parameter.
  T** put() {
    Ref().swap(*this);
    return &object_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  // A new reference for an out-parameter.
  T* duplicate() const {
    if (object_ != nullptr) object_->AddRef();
    return object_;
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

  // QueryInterface for U: null when the object does not answer it.
  template <typename U>
  Ref<U> tryAs() const {
    Ref<U> result;
    if (object_ != nullptr) object_->QueryInterface(U::kIid, result.putVoid());
    return result;
  }
  // QueryInterface for U; its failure becomes its exception.
  template <typename U>
  Ref<U> as() const {
    if (object_ == nullptr) throw NullReferenceError();
    Ref<U> result;
    check(object_->QueryInterface(U::kIid, result.putVoid()));
    return result;
  }

  friend bool operator==(const Ref& a, const Ref& b) { return a.object_ == b.object_; }

 private:
  T* object_ = nullptr;
};

// Makes a new object whose reference count starts at one and hands that reference over.
template <typename T, typename... Args>
Ref<T> makeObject(Args&&... args) {
  return Ref<T>::attach(new T(std::forward<Args>(args)...));
}

}  // namespace zentavio::component
