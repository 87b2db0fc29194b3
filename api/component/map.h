#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <type_traits>
#include <mutex>
#include <utility>
#include <vector>

#include "api/component/collections.h"
#include "api/component/runtime_object.h"
#include "api/component/vector.h"

namespace zentavio::component {

// A read-only map whose pairs are walked by index in the map's key order.
template <typename K, typename V>
class IMapView : public IInspectable {
 public:
  using Base = IInspectable;
  using KeyAbi = typename ElementTraits<K>::Abi;
  using ValueAbi = typename ElementTraits<V>::Abi;
  // Hashed as "IMapView<" + key + "," + value + ">".
  static constexpr InterfaceId kIid = detail::toInterfaceId(detail::fnv1a128(
      ">", detail::fnv1a128(ElementTraits<V>::kName,
                            detail::fnv1a128(",", detail::fnv1a128(ElementTraits<K>::kName,
                                                                   detail::fnv1a128("IMapView<"))))));
  virtual HResult get_Size(uint32_t* size) = 0;
  // E_BOUNDS for a key the map does not hold.
  virtual HResult Lookup(KeyAbi key, ValueAbi* value) = 0;
  virtual HResult HasKey(KeyAbi key, bool* found) = 0;
  // The pair at index, E_BOUNDS at or past the end.
  virtual HResult GetPairAt(uint32_t index, KeyAbi* key, ValueAbi* value) = 0;

 protected:
  ~IMapView() = default;
};

// The component's map behind every IMapView it hands out, and the application's from
// makeMap. Agile; a mutex guards the pairs.
template <typename K, typename V>
class Map final : public RuntimeClass<Map<K, V>, IMapView<K, V>> {
 public:
  using KeyAbi = typename ElementTraits<K>::Abi;
  using ValueAbi = typename ElementTraits<V>::Abi;
  static constexpr std::u16string_view kRuntimeClassName = u"IMapView";

  explicit Map(std::map<K, V> pairs) : pairs_(std::move(pairs)) {}

  HResult get_Size(uint32_t* size) override {
    return this->get(size, [&] {
      std::lock_guard lock(mutex_);
      return static_cast<uint32_t>(pairs_.size());
    });
  }
  HResult Lookup(KeyAbi key, ValueAbi* value) override {
    return this->get(value, [&] {
      std::lock_guard lock(mutex_);
      const auto found = pairs_.find(detail::fromAbi<K>(key));
      if (found == pairs_.end()) throw OutOfBoundsError();
      return detail::toAbi(found->second);
    });
  }
  HResult HasKey(KeyAbi key, bool* found) override {
    return this->get(found, [&] {
      std::lock_guard lock(mutex_);
      return pairs_.count(detail::fromAbi<K>(key)) != 0;
    });
  }
  HResult GetPairAt(uint32_t index, KeyAbi* key, ValueAbi* value) override {
    if (key == nullptr || value == nullptr) return E_POINTER;
    *key = KeyAbi{};
    *value = ValueAbi{};
    return this->invoke([&] {
      std::lock_guard lock(mutex_);
      if (index >= pairs_.size()) throw OutOfBoundsError();
      auto pair = pairs_.begin();
      std::advance(pair, index);
      *key = detail::toAbi(pair->first);
      *value = detail::toAbi(pair->second);
    });
  }

 private:
  std::mutex mutex_;
  std::map<K, V> pairs_;
};

template <typename K, typename V>
Ref<IMapView<K, V>> makeMap(std::map<K, V> pairs) {
  return Ref<IMapView<K, V>>(makeObject<Map<K, V>>(std::move(pairs)));
}

// Every pair of a map view in index order, through its interface; a failure of the view
// becomes its exception.
template <typename K, typename V>
std::vector<std::pair<K, V>> toPairs(IMapView<K, V>* view) {
  std::vector<std::pair<K, V>> pairs;
  uint32_t size = 0;
  check(view->get_Size(&size));
  pairs.reserve(size);
  for (uint32_t i = 0; i < size; ++i) {
    typename ElementTraits<K>::Abi key{};
    typename ElementTraits<V>::Abi value{};
    check(view->GetPairAt(i, &key, &value));
    if constexpr (std::is_same_v<K, String>) {
      pairs.emplace_back(String::attach(key), value);
    } else {
      pairs.emplace_back(key, value);
    }
  }
  return pairs;
}

}  // namespace zentavio::component
