#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "api/component/interface_id.h"
#include "api/component/ref.h"
#include "api/component/result.h"
#include "api/component/runtime_string.h"
#include "api/component/unknown.h"

namespace zentavio::component {

// How an element type crosses the boundary: its ABI form and the name its collection
// interfaces are identified by.
template <typename T>
struct ElementTraits;

template <>
struct ElementTraits<String> {
  using Abi = StringHandle;  // borrowed going in, owned by the caller coming out
  static constexpr std::string_view kName = "String";
  static constexpr std::u16string_view kName16 = u"String";
};
template <>
struct ElementTraits<float> {
  using Abi = float;
  static constexpr std::string_view kName = "Single";
  static constexpr std::u16string_view kName16 = u"Single";
};
template <>
struct ElementTraits<int32_t> {
  using Abi = int32_t;
  static constexpr std::string_view kName = "Int32";
  static constexpr std::u16string_view kName16 = u"Int32";
};

// Runtime objects cross as their interface pointer (borrowed going in, owned by the caller
// coming out); the interface names its element in kElementName and kElementName16.
template <typename I>
struct ElementTraits<Ref<I>> {
  using Abi = I*;
  static constexpr std::string_view kName = I::kElementName;
  static constexpr std::u16string_view kName16 = I::kElementName16;
};

// A cursor over a collection. A change of the collection after the iterator was made makes
// its members fail with E_CHANGED_STATE.
template <typename T>
class IIterator : public IInspectable {
 public:
  using Base = IInspectable;
  using Abi = typename ElementTraits<T>::Abi;
  static constexpr InterfaceId kIid = interfaceId("IIterator<", ElementTraits<T>::kName);
  // E_BOUNDS past the end.
  virtual HResult get_Current(Abi* current) = 0;
  virtual HResult get_HasCurrent(bool* hasCurrent) = 0;
  virtual HResult MoveNext(bool* hasCurrent) = 0;

 protected:
  ~IIterator() = default;
};

// A read-only sequence.
template <typename T>
class IVectorView : public IInspectable {
 public:
  using Base = IInspectable;
  using Abi = typename ElementTraits<T>::Abi;
  static constexpr InterfaceId kIid = interfaceId("IVectorView<", ElementTraits<T>::kName);
  // E_BOUNDS for an index at or past the end.
  virtual HResult GetAt(uint32_t index, Abi* item) = 0;
  virtual HResult get_Size(uint32_t* size) = 0;
  virtual HResult IndexOf(Abi value, uint32_t* index, bool* found) = 0;
  virtual HResult First(IIterator<T>** first) = 0;

 protected:
  ~IVectorView() = default;
};

// A changeable sequence; its members of the same name behave as the view's.
template <typename T>
class IVector : public IInspectable {
 public:
  using Base = IInspectable;
  using Abi = typename ElementTraits<T>::Abi;
  static constexpr InterfaceId kIid = interfaceId("IVector<", ElementTraits<T>::kName);
  virtual HResult GetAt(uint32_t index, Abi* item) = 0;
  virtual HResult get_Size(uint32_t* size) = 0;
  virtual HResult IndexOf(Abi value, uint32_t* index, bool* found) = 0;
  virtual HResult First(IIterator<T>** first) = 0;
  // A read-only view of this vector (it follows later changes).
  virtual HResult GetView(IVectorView<T>** view) = 0;
  virtual HResult SetAt(uint32_t index, Abi item) = 0;
  virtual HResult InsertAt(uint32_t index, Abi item) = 0;
  virtual HResult RemoveAt(uint32_t index) = 0;
  virtual HResult Append(Abi item) = 0;
  virtual HResult RemoveAtEnd() = 0;
  virtual HResult Clear() = 0;

 protected:
  ~IVector() = default;
};

// A string vector view handed in, as the core's set of names: each element converted to UTF-8,
// duplicates collapsed, byte-wise order. A null view gives the empty set; a failing call on
// the view becomes its exception.
inline std::set<std::string> toStringSet(IVectorView<String>* view) {
  std::set<std::string> names;
  if (view == nullptr) return names;
  uint32_t size = 0;
  check(view->get_Size(&size));
  for (uint32_t i = 0; i < size; ++i) {
    String item;
    check(view->GetAt(i, item.put()));
    names.insert(toStdString(item));
  }
  return names;
}

}  // namespace zentavio::component
