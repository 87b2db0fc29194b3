/*
 * Keeps the save, load and reset hooks of the configuration sets in process-wide lists, which
 * registration extends under a mutex. Saving, loading and resetting each copy one list under that
 * mutex and then run the copy unlocked, in registration order. The engine's own sets are
 * registered before a list is read.
 */
#include "engine/configuration/configuration_container.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/configuration/engine_configuration_sets.h"

namespace velmar {

namespace {

struct HookLists {
  std::vector<ConfigurationHookFunction> saveHooks;
  std::vector<ConfigurationHookFunction> loadHooks;
  std::vector<std::function<void()>> resetHooks;
};

// Guards hookLists(); constant-initialised, so registration works from any static initialiser.
constinit std::mutex hookListsMutex;
constinit std::atomic<bool> documentLoaded{false};

// Built on first call, so a static initialiser in another source file can register before this
// one's have run. Callers hold hookListsMutex while they use the reference.
HookLists& hookLists() {
  static HookLists lists;
  return lists;
}

// Nothing run by registerEngineConfigurationSets() may call back into here, since re-entering a
// local static's initialisation is undefined.
void ensureEngineSetsRegistered() {
  static const bool registered = [] {
    registerEngineConfigurationSets();
    return true;
  }();
  (void)registered;
}

// Hooks run on a copy of their list, outside the lock.
template <class List>
List copyList(List HookLists::*list) {
  // Must precede the lock: registerConfiguration() takes the same non-recursive mutex.
  ensureEngineSetsRegistered();
  std::lock_guard<std::mutex> lock(hookListsMutex);
  return hookLists().*list;
}

// The engine's sets register at start-up like any other static initialiser would.
const bool engineSetsRegisteredAtStartUp = [] {
  ensureEngineSetsRegistered();
  return true;
}();

}  // namespace

ConfigurationContainer& ConfigurationContainer::instance() {
  ensureEngineSetsRegistered();
  static ConfigurationContainer container;
  return container;
}

void ConfigurationContainer::registerConfiguration(ConfigurationHookFunction save,
                                                   ConfigurationHookFunction load,
                                                   std::function<void()> reset) {
  if (!save || !load || !reset) {
    throw std::invalid_argument("registerConfiguration: empty hook");
  }
  std::lock_guard<std::mutex> lock(hookListsMutex);
  HookLists& lists = hookLists();
  lists.saveHooks.push_back(std::move(save));
  lists.loadHooks.push_back(std::move(load));
  lists.resetHooks.push_back(std::move(reset));
}

void ConfigurationContainer::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  // A hook registered during this loop first runs on the next call; one that throws skips the
  // rest.
  for (const auto& save : copyList(&HookLists::saveHooks)) save(dictionary, cache);
}

void ConfigurationContainer::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  for (const auto& load : copyList(&HookLists::loadHooks)) load(dictionary, cache);
}

void ConfigurationContainer::resetAll() {
  for (const auto& reset : copyList(&HookLists::resetHooks)) reset();
  // Not reached when a reset throws, so the flag then keeps its value.
  documentLoaded.store(false);
}

void ConfigurationContainer::setLoadedFlag() { documentLoaded.store(true); }

bool ConfigurationContainer::loadedFlag() { return documentLoaded.load(); }

}  // namespace velmar
