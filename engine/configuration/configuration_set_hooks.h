#pragma once

#include <string>
#include <type_traits>

#include "engine/configuration/configuration_set.h"
#include "engine/foundation/serialization/variant.h"

// The save hook, load hook and reset function shared by every configuration set, written once
// over the set's key visitor. Included by the sets' sources only.

namespace velmar::configuration_detail {

// Reads a key of type T with the getter of its kind; a value of another kind gives 0 (false).
template <class T>
T readKeyValue(const Variant& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value.asBool();
  } else if constexpr (std::is_same_v<T, int>) {
    return value.asInt();
  } else if constexpr (std::is_same_v<T, unsigned int>) {
    return value.asUnsigned();
  } else if constexpr (std::is_same_v<T, float>) {
    return value.asFloat();
  } else {
    static_assert(std::is_same_v<T, double>,
                  "configuration keys are int, unsigned, float, "
                  "double or bool");
    return value.asDouble();
  }
}

// Writes every key of the set, overridden or not, as a value of its kind into a compound that
// replaces the dictionary's member named after the set.
template <class Set>
void saveConfigurationSet(VariantMap& dictionary) {
  VariantMap members;
  Set::forEachKey([&](const auto& parameter, auto...) {
    members[std::string(parameter.key())] = Variant(parameter.value());
  });
  dictionary[std::string(Set::setName)].setCompound(members);
}

// Overrides every key that the set's compound names. A dictionary without the set, or whose
// member under the set name is not a compound, changes nothing.
template <class Set>
void loadConfigurationSet(const VariantMap& dictionary) {
  const auto set = dictionary.find(std::string(Set::setName));
  if (set == dictionary.end() || !set->second.isKind(Variant::Kind::Compound)) return;
  const VariantMap& members = set->second.members();
  Set::forEachKey([&](auto& parameter, auto...) {
    const auto member = members.find(std::string(parameter.key()));
    if (member == members.end()) return;
    using T = decltype(parameter.defaultValue());
    parameter.setOverride(readKeyValue<T>(member->second));
  });
}

template <class Set>
void resetConfigurationSet() {
  Set::forEachKey([](auto& parameter, auto...) { parameter.clearOverride(); });
}

}  // namespace velmar::configuration_detail

// Defines the hooks and the reset function declared by VELMAR_CONFIGURATION_SET(Record_, ...).
#define VELMAR_DEFINE_CONFIGURATION_SET_HOOKS(Record_)                                          \
  void ConfigurationStore::Defaults<Record_>::ConfigurationHook::save(VariantMap& dictionary,   \
                                                                      SerializerCache&) const { \
    configuration_detail::saveConfigurationSet<Defaults<Record_>>(dictionary);                  \
  }                                                                                             \
  void ConfigurationStore::Defaults<Record_>::ConfigurationHook::load(VariantMap& dictionary,   \
                                                                      SerializerCache&) const { \
    configuration_detail::loadConfigurationSet<Defaults<Record_>>(dictionary);                  \
  }                                                                                             \
  void ConfigurationStore::Defaults<Record_>::resetOverrides() {                                \
    configuration_detail::resetConfigurationSet<Defaults<Record_>>();                           \
  }
