#pragma once

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/component/module.h"
#include "api/component/ref.h"
#include "api/component/result.h"
#include "api/component/runtime_string.h"
#include "api/component/unknown.h"

namespace zentavio::component {

namespace detail {

// True when iid names I or an interface I extends.
template <typename I>
constexpr bool answers(const InterfaceId& iid) {
  if (iid == I::kIid) return true;
  if constexpr (requires { typename I::Base; }) {
    return answers<typename I::Base>(iid);
  } else {
    return false;
  }
}

// Output of an ABI entry: runtime strings and references are handed over, values copied.
inline void assignOut(StringHandle* out, String value) { *out = value.detach(); }
template <typename I, typename J>
void assignOut(I** out, Ref<J> value) {
  *out = static_cast<I*>(value.detach());
}
template <typename T, typename V>
requires std::is_assignable_v<T&, V&&>
void assignOut(T* out, V&& value) { *out = std::forward<V>(value); }

template <typename T>
void clearOut(T* out) {
  *out = T{};
}
inline void clearOut(StringHandle* out) { *out = nullptr; }

}  // namespace detail

// The weak-reference control block of one object: resolves to the object while its strong
// count is above zero. The object detaches the block, under the block's mutex, when its count
// reaches zero; a Resolve holds the same mutex while it raises the count from a non-zero value.
class WeakReferenceBlock final : public IWeakReference, public IAgileObject {
 public:
  WeakReferenceBlock(IUnknown* identity, std::atomic<uint32_t>* strongCount)
      : identity_(identity), strongCount_(strongCount) {
    Module::objectCreated();
  }

  HResult QueryInterface(const InterfaceId& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (detail::answers<IWeakReference>(iid)) {
      *object = static_cast<IWeakReference*>(this);
    } else if (iid == IAgileObject::kIid) {
      *object = static_cast<IAgileObject*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    const uint32_t remaining = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) delete this;
    return remaining;
  }

  HResult Resolve(const InterfaceId& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    IUnknown* target = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (identity_ == nullptr) return S_OK;
      uint32_t count = strongCount_->load(std::memory_order_relaxed);
      do {
        if (count == 0) return S_OK;
      } while (!strongCount_->compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                                    std::memory_order_relaxed));
      target = identity_;
    }
    const HResult result = target->QueryInterface(iid, object);
    target->Release();
    return result;
  }

  // The object's strong count reached zero: the block stops resolving.
  void detach() {
    std::lock_guard lock(mutex_);
    identity_ = nullptr;
  }

 private:
  ~WeakReferenceBlock() { Module::objectDestroyed(); }

  std::atomic<uint32_t> references_{1};
  std::mutex mutex_;                    // guards identity_ and Resolve's raise of the count
  IUnknown* identity_;                  // null once the object is gone
  std::atomic<uint32_t>* strongCount_;  // the object's count; read only while identity_ is set
};

// The object's answer to IMarshal: one marker made on the first request and kept. It shares
// its owner's identity and lifetime (its IUnknown members forward to the owner).
class MarshalMarker final : public IMarshal {
 public:
  explicit MarshalMarker(IUnknown* owner) : owner_(owner) {}
  HResult QueryInterface(const InterfaceId& iid, void** object) override {
    return owner_->QueryInterface(iid, object);
  }
  uint32_t AddRef() override { return owner_->AddRef(); }
  uint32_t Release() override { return owner_->Release(); }

 private:
  IUnknown* owner_;
};

// Reference counting and QueryInterface over the interface list, the live-object count, the
// marshaler marker and the weak-reference block. Base of every object, factory and delegate of
// the component; an object starts with one reference, which makeObject hands to its caller.
// Interfaces[0] is the object's identity (its IUnknown).
template <typename... Interfaces>
class ComponentObject : public Interfaces... {
  static_assert(sizeof...(Interfaces) > 0);

 public:
  ComponentObject(const ComponentObject&) = delete;
  ComponentObject& operator=(const ComponentObject&) = delete;

  HResult QueryInterface(const InterfaceId& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    void* found = nullptr;
    // The first listed interface that answers iid (so IUnknown gives the identity).
    (void)((detail::answers<Interfaces>(iid) && (found = static_cast<Interfaces*>(this))) || ...);
    if (found == nullptr && iid == IMarshal::kIid) {
      MarshalMarker* marker = marshalMarker();
      if (marker == nullptr) return E_OUTOFMEMORY;
      found = static_cast<IMarshal*>(marker);
    }
    if (found == nullptr) return E_NOINTERFACE;
    AddRef();
    *object = found;
    return S_OK;
  }

  uint32_t AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

  uint32_t Release() override {
    const uint32_t remaining = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining != 0) return remaining;
    if (WeakReferenceBlock* block = weakBlock_.load(std::memory_order_acquire)) block->detach();
    // Held at one while the final-release hook runs, so references it takes and drops cannot
    // destroy the object a second time.
    references_.store(1, std::memory_order_relaxed);
    finalRelease();
    delete this;
    return 0;
  }

  IUnknown* identity() { return static_cast<IUnknown*>(static_cast<First*>(this)); }
  // The identity as IInspectable, for objects whose first interface extends it.
  IInspectable* inspectable() { return static_cast<IInspectable*>(static_cast<First*>(this)); }

 protected:
  ComponentObject() { Module::objectCreated(); }
  virtual ~ComponentObject() {
    delete marshal_.load(std::memory_order_acquire);
    if (WeakReferenceBlock* block = weakBlock_.load(std::memory_order_acquire)) block->Release();
    Module::objectDestroyed();
  }

  // Runs once when the strong count reaches zero, before destruction.
  virtual void finalRelease() {}

  // The weak-reference block, made on first use (null when memory runs out).
  WeakReferenceBlock* weakBlock() {
    WeakReferenceBlock* block = weakBlock_.load(std::memory_order_acquire);
    if (block != nullptr) return block;
    auto* made = new (std::nothrow) WeakReferenceBlock(identity(), &references_);
    if (made == nullptr) return nullptr;
    if (weakBlock_.compare_exchange_strong(block, made, std::memory_order_acq_rel)) return made;
    made->Release();
    return block;
  }

 private:
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

  MarshalMarker* marshalMarker() {
    MarshalMarker* marker = marshal_.load(std::memory_order_acquire);
    if (marker != nullptr) return marker;
    auto* made = new (std::nothrow) MarshalMarker(identity());
    if (made == nullptr) return nullptr;
    if (marshal_.compare_exchange_strong(marker, made, std::memory_order_acq_rel)) return made;
    delete made;
    return marker;
  }

  std::atomic<uint32_t> references_{1};
  std::atomic<MarshalMarker*> marshal_{nullptr};
  std::atomic<WeakReferenceBlock*> weakBlock_{nullptr};
};

// Base of a public runtime class: the object base with IInspectable, IWeakReferenceSource and
// IAgileObject, the closed flag of closable classes and the shape of every ABI entry.
//
// Derived names its runtime class in `static constexpr std::u16string_view kRuntimeClassName`.
// A closable class lists IClosable among its interfaces, defines `void close()` (its clean-up)
// and implements Close as `return closeEntry();`. GetIids lists the interfaces given here, then
// IWeakReferenceSource unless Derived sets `kListsWeakReferenceSource` to false (factories).
template <typename Derived, typename... Interfaces>
class RuntimeClass : public ComponentObject<Interfaces..., IWeakReferenceSource, IAgileObject> {
 public:
  static constexpr bool kClosable = (std::is_base_of_v<IClosable, Interfaces> || ...);

  HResult GetIids(uint32_t* count, InterfaceId** iids) override {
    if (count == nullptr || iids == nullptr) return E_POINTER;
    *count = 0;
    *iids = nullptr;
    constexpr bool listsWeakSource = listsWeakReferenceSource();
    constexpr std::array<InterfaceId, sizeof...(Interfaces) + 1> all{Interfaces::kIid...,
                                                                     IWeakReferenceSource::kIid};
    constexpr std::size_t listed = sizeof...(Interfaces) + (listsWeakSource ? 1 : 0);
    auto* out = static_cast<InterfaceId*>(std::malloc(sizeof(InterfaceId) * listed));
    if (out == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < listed; ++i) out[i] = all[i];
    *count = static_cast<uint32_t>(listed);
    *iids = out;
    return S_OK;
  }

  HResult GetRuntimeClassName(StringHandle* name) override {
    return get(name, [] { return String(Derived::kRuntimeClassName); });
  }

  HResult GetTrustLevel(TrustLevel* level) override {
    if (level == nullptr) return E_POINTER;
    *level = TrustLevel::BaseTrust;
    return S_OK;
  }

  HResult GetWeakReference(IWeakReference** reference) override {
    if (reference == nullptr) return E_POINTER;
    *reference = nullptr;
    WeakReferenceBlock* block = this->weakBlock();
    if (block == nullptr) return E_OUTOFMEMORY;
    block->AddRef();
    *reference = block;
    return S_OK;
  }

  bool isClosed() const { return closed_.load(std::memory_order_acquire); }

 protected:
  RuntimeClass() = default;

  // ABI entry of a method: fails with RO_E_CLOSED on a closed object, otherwise runs body and
  // translates an exception that leaves it.
  template <typename Body>
  HResult invoke(Body&& body) noexcept {
    if (isClosed()) return RO_E_CLOSED;
    return callTranslated(std::forward<Body>(body));
  }

  // ABI entry with an out-parameter: the closed check, then the out-parameter cleared, then
  // body's result stored on success; after an exception the out-parameter stays cleared.
  template <typename Out, typename Body>
  HResult get(Out* out, Body&& body) noexcept {
    if (isClosed()) return RO_E_CLOSED;
    if (out == nullptr) return E_POINTER;
    detail::clearOut(out);
    return callTranslated([&] { detail::assignOut(out, body()); });
  }

  // The ABI entry of IClosable::Close for closable classes.
  HResult closeEntry() noexcept {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return S_OK;
    return callTranslated([this] { static_cast<Derived*>(this)->close(); });
  }

  void finalRelease() override {
    if constexpr (kClosable) {
      // The failure of an implicit Close has nowhere to go; the object goes all the same.
      if (!closed_.exchange(true, std::memory_order_acq_rel)) {
        callTranslated([this] { static_cast<Derived*>(this)->close(); });
      }
    }
  }

 private:
  static constexpr bool listsWeakReferenceSource() {
    if constexpr (requires { Derived::kListsWeakReferenceSource; }) {
      return Derived::kListsWeakReferenceSource;
    } else {
      return true;
    }
  }

  std::atomic<bool> closed_{false};
};

// Base of an activation factory: the factory and statics interfaces, then IActivationFactory.
// ActivateInstance calls Derived's `Ref<IInspectable> activate()` when it has one and fails
// with E_NOTIMPL otherwise, its out-parameter null either way on failure.
template <typename Derived, typename... FactoryInterfaces>
class ActivationFactory : public RuntimeClass<Derived, FactoryInterfaces..., IActivationFactory> {
 public:
  static constexpr bool kListsWeakReferenceSource = false;

  HResult ActivateInstance(IInspectable** instance) override {
    if constexpr (requires(Derived & d) { d.activate(); }) {
      return this->get(instance, [this] { return static_cast<Derived*>(this)->activate(); });
    } else {
      return this->get(instance, []() -> Ref<IInspectable> { throw NotImplementedError(); });
    }
  }
};

// The creator of a registry row: a new factory object as IActivationFactory.
template <typename Factory>
Ref<IActivationFactory> createFactory() {
  return Ref<IActivationFactory>(makeObject<Factory>());
}

}  // namespace zentavio::component
