#pragma once

#include <map>
#include <string>
#include <string_view>

#include "engine/configuration/configuration_parameter.h"
#include "engine/foundation/serialization/variant.h"

namespace velmar {

// The shape every configuration set shares. A set X is written once, as a key table macro whose
// rows read like the set's documentation:
//
//   #define VELMAR_X_KEYS(KEY)
//     KEY(type, NAME, built-in default [, alternative column values...])
//
// and that table generates, in one key order, the record's fields (`struct X`), the set's
// constant-initialised parameters and the key visitor of `ConfigurationStore::Defaults<X>`, from
// which the save hook, the load hook, the reset function and the record constructor are built.
// A cell `kKeep` in an alternative column leaves the field as configured.
//
// Engine code reads a key through its record field (`record.FINEPOINTS`) or, for direct readers,
// through its parameter (`ConfigurationStore::Defaults<X>::NUM_INLIERS.value()`); only the hooks
// use key names, and only while a document is loaded.

// An empty cell of an alternative-value column.
struct KeepConfigured {};
inline constexpr KeepConfigured kKeep{};

template <class T>
constexpr void applyAlternative(T&, KeepConfigured) {}

template <class T, class U>
constexpr void applyAlternative(T& field, U alternative) {
  field = static_cast<T>(alternative);
}

namespace ConfigurationStore {

// The parameters, set name, hooks and reset function of set X; specialised by every set through
// VELMAR_CONFIGURATION_SET.
template <class X>
struct Defaults;

}  // namespace ConfigurationStore

// Fills every field of `record` with the effective value of its key, in key order. Sets with
// alternative columns pass `alternatives`, called as alternatives(field, columnValues...) for
// every key right after the field is filled.
template <class X, class Alternatives>
void fillConfigurationRecord(X& record, Alternatives&& alternatives) {
  ConfigurationStore::Defaults<X>::forEachKey(
      [&](const auto& parameter, auto field, auto... columnValues) {
        record.*field = parameter.value();
        alternatives(record.*field, columnValues...);
      });
}

template <class X>
void fillConfigurationRecord(X& record) {
  fillConfigurationRecord(record, [](auto&, auto...) {});
}

// Fills every field of `record` with its key's built-in default, ignoring overrides.
template <class X>
void fillConfigurationRecordWithDefaults(X& record) {
  ConfigurationStore::Defaults<X>::forEachKey([&](const auto& parameter, auto field, auto...) {
    record.*field = parameter.defaultValue();
  });
}

}  // namespace velmar

// Generators applied to a key table. Each row is KEY(type, NAME, default, alternatives...).
#define VELMAR_CONFIGURATION_RECORD_FIELD(type, name, ...) type name;
#define VELMAR_CONFIGURATION_PARAMETER(type, name, defaultValue, ...) \
  static inline constinit ::velmar::ConfigurationParameter<type> name{#name, defaultValue};
#define VELMAR_CONFIGURATION_VISIT_KEY(type, name, defaultValue, ...) \
  visit(name, &Record::name __VA_OPT__(, ) __VA_ARGS__);

// Declares ConfigurationStore::Defaults<Record_> from the key table KEYS.
#define VELMAR_CONFIGURATION_SET(Record_, KEYS)                                               \
  namespace ConfigurationStore {                                                              \
  template <>                                                                                 \
  struct Defaults<Record_> {                                                                  \
    using Record = Record_;                                                                   \
    static constexpr std::string_view setName = #Record_;                                     \
    KEYS(VELMAR_CONFIGURATION_PARAMETER)                                                      \
    /* Calls visit(parameter, &Record::field, alternatives...) for every key in key order. */ \
    template <class Visitor>                                                                  \
    static void forEachKey(Visitor&& visit) {                                                 \
      KEYS(VELMAR_CONFIGURATION_VISIT_KEY)                                                    \
    }                                                                                         \
    struct ConfigurationHook {                                                                \
      void save(VariantMap& dictionary, SerializerCache& cache) const;                        \
      void load(VariantMap& dictionary, SerializerCache& cache) const;                        \
    };                                                                                        \
    /* Clears every override flag of the set; the override values stay. */                    \
    static void resetOverrides();                                                             \
  };                                                                                          \
  }
