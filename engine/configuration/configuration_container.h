#pragma once

#include <functional>

#include "engine/configuration/configuration_set.h"
#include "engine/foundation/serialization/serializable.h"
#include "engine/foundation/serialization/variant.h"

namespace velmar {

using ConfigurationHookFunction = std::function<void(VariantMap&, SerializerCache&)>;

// The process-wide registry of configuration sets. Every set registers a save hook, a load hook
// and a reset function; as a Serializable the container saves every set into one dictionary and
// loads every set from one, so a stream's object reader loads a whole document into all sets at
// once. The engine's eight sets are registered at start-up (at the latest on the container's
// first use). The hook lists only grow; a lock guards them, so any thread may use the container.
class ConfigurationContainer : public Serializable {
 public:
  static ConfigurationContainer& instance();

  // Appends save, load and reset to their lists. An empty function is misuse and throws
  // std::invalid_argument, so the lists never hold one.
  static void registerConfiguration(ConfigurationHookFunction save, ConfigurationHookFunction load,
                                    std::function<void()> reset);

  // Runs every save hook, in registration order, on the same dictionary and cache.
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Runs every load hook, in registration order, on the same dictionary and cache.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  // Runs every reset function (every override is cleared), then clears the loaded flag.
  static void resetAll();
  // Set by the document loader after a document parsed; nothing in the engine reads it.
  static void setLoadedFlag();
  static bool loadedFlag();
};

// Registers set X (declared with VELMAR_CONFIGURATION_SET) with the container.
template <class X>
void registerConfigurationSet() {
  using Set = ConfigurationStore::Defaults<X>;
  const typename Set::ConfigurationHook hook{};
  ConfigurationContainer::registerConfiguration(
      [hook](VariantMap& dictionary, SerializerCache& cache) { hook.save(dictionary, cache); },
      [hook](VariantMap& dictionary, SerializerCache& cache) { hook.load(dictionary, cache); },
      &Set::resetOverrides);
}

}  // namespace velmar
