#pragma once

#include <cstdint>

#include "api/component/interface_id.h"
#include "api/component/result.h"
#include "api/component/runtime_string.h"

namespace zentavio::component {

// The interfaces every object of the component answers. Interfaces are abstract classes with a
// protected non-virtual destructor: an object is destroyed only by its own final Release. Each
// names its identifier (kIid) and the interface it extends (Base); "Base" chains end at
// IUnknown.

// Identity and lifetime: reference counting and interface queries.
class IUnknown {
 public:
  static constexpr InterfaceId kIid = interfaceId("IUnknown");
  // On success *object holds a new reference; on failure it is left as it was.
  virtual HResult QueryInterface(const InterfaceId& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

enum class TrustLevel : int32_t { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

// What a runtime object says about itself.
class IInspectable : public IUnknown {
 public:
  using Base = IUnknown;
  static constexpr InterfaceId kIid = interfaceId("IInspectable");
  // *iids is allocated with std::malloc and freed by the caller with std::free.
  virtual HResult GetIids(uint32_t* count, InterfaceId** iids) = 0;
  virtual HResult GetRuntimeClassName(StringHandle* name) = 0;
  virtual HResult GetTrustLevel(TrustLevel* level) = 0;

 protected:
  ~IInspectable() = default;
};

// Marker: the object may be called from any thread.
class IAgileObject : public IUnknown {
 public:
  using Base = IUnknown;
  static constexpr InterfaceId kIid = interfaceId("IAgileObject");

 protected:
  ~IAgileObject() = default;
};

// Marker of the marshaler; nothing is marshalled within one process.
class IMarshal : public IUnknown {
 public:
  using Base = IUnknown;
  static constexpr InterfaceId kIid = interfaceId("IMarshal");

 protected:
  ~IMarshal() = default;
};

// A reference that does not keep its object alive.
class IWeakReference : public IUnknown {
 public:
  using Base = IUnknown;
  static constexpr InterfaceId kIid = interfaceId("IWeakReference");
  // While the object lives: a new strong reference to the interface iid. Once it is gone: S_OK
  // with *object null.
  virtual HResult Resolve(const InterfaceId& iid, void** object) = 0;

 protected:
  ~IWeakReference() = default;
};

class IWeakReferenceSource : public IUnknown {
 public:
  using Base = IUnknown;
  static constexpr InterfaceId kIid = interfaceId("IWeakReferenceSource");
  virtual HResult GetWeakReference(IWeakReference** reference) = 0;

 protected:
  ~IWeakReferenceSource() = default;
};

class IClosable : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr InterfaceId kIid = interfaceId("IClosable");
  // Releases what the object holds; later calls of its members fail with RO_E_CLOSED. A second
  // Close succeeds and does nothing.
  virtual HResult Close() = 0;

 protected:
  ~IClosable() = default;
};

class IActivationFactory : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr InterfaceId kIid = interfaceId("IActivationFactory");
  // A new object built by the default constructor; E_NOTIMPL for a class without one.
  virtual HResult ActivateInstance(IInspectable** instance) = 0;

 protected:
  ~IActivationFactory() = default;
};

}  // namespace zentavio::component
