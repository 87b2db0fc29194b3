#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "api/component/interface_id.h"
#include "api/component/ref.h"
#include "api/component/result.h"
#include "api/component/runtime_object.h"
#include "api/component/unknown.h"

namespace zentavio::component {

// A delegate type of the boundary: one Invoke with the given arguments, identified by its full
// name (for example TypedDelegate<"zentavio.sdk.uwp.ErrorHandler", IInspectable*>).
template <FixedName Name, typename... Args>
class TypedDelegate : public IUnknown {
 public:
  using Base = IUnknown;
  static constexpr InterfaceId kIid = interfaceId(Name.view());
  using Callable = std::function<void(Args...)>;
  virtual HResult Invoke(Args... args) = 0;

 protected:
  ~TypedDelegate() = default;
};

template <typename Interface>
class Delegate;

// The component's own delegate object over a callable; an exception leaving the callable
// becomes Invoke's result.
template <FixedName Name, typename... Args>
class Delegate<TypedDelegate<Name, Args...>> final
    : public ComponentObject<TypedDelegate<Name, Args...>, IAgileObject> {
 public:
  using Interface = TypedDelegate<Name, Args...>;
  explicit Delegate(typename Interface::Callable callable) : callable_(std::move(callable)) {}

  HResult Invoke(Args... args) override {
    return callTranslated([&] { callable_(args...); });
  }

 private:
  typename Interface::Callable callable_;
};

// A delegate over a callable.
template <typename Interface, typename Callable>
Ref<Interface> makeDelegate(Callable&& callable) {
  return Ref<Interface>(makeObject<Delegate<Interface>>(
      typename Interface::Callable(std::forward<Callable>(callable))));
}

// A delegate over a member function of an object it holds strongly.
template <typename Interface, typename Object, typename Member>
Ref<Interface> makeDelegate(Ref<Object> object, Member member) {
  return makeDelegate<Interface>([object = std::move(object), member](auto&&... args) {
    std::invoke(member, object.get(), std::forward<decltype(args)>(args)...);
  });
}

// A delegate over a member function of a runtime object it holds weakly: once the object is
// gone, Invoke fails with RPC_E_DISCONNECTED.
template <typename Interface, typename Object, typename Member>
Ref<Interface> makeWeakDelegate(Object* object, Member member) {
  Ref<IWeakReference> weak;
  check(object->GetWeakReference(weak.put()));
  return makeDelegate<Interface>([weak = std::move(weak), member](auto&&... args) {
    Ref<IWeakReferenceSource> source;
    check(weak->Resolve(IWeakReferenceSource::kIid, source.putVoid()));
    if (!source) throw DisconnectedError();
    std::invoke(member, static_cast<Object*>(source.get()), std::forward<decltype(args)>(args)...);
  });
}

}  // namespace zentavio::component
