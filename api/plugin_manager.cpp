/*
 * Keeps application plugin objects in a table and passes registrations and removals on to the core
 * plugin manager. Core access goes through lockedCore, and the lock it fills stays with the
 * calling lambda until the core has answered, which is what makes close wait and tryClose give up.
 */
#include "api/plugin_manager.h"

#include <memory>

#include "sdk/core/plugin.h"

namespace zentavio::sdk::api {

using component::check;
using component::Ref;
using component::String;

HResult PluginManager::RegisterPlugin(IApplicationPlugin* plugin, bool* registered) {
  return get(registered, [&] {
    if (plugin == nullptr) throw component::NullReferenceError();
    String identifier;
    // Read before the table is touched, so a failing get_Identifier leaves the stored objects as
    // they were.
    check(plugin->get_Identifier(identifier.put()));
    plugins_[identifier] = Ref<IApplicationPlugin>(plugin);
    std::shared_ptr<sdk::Plugin> corePlugin;
    check(plugin->get_CorePlugin(&corePlugin));
    std::unique_lock<std::mutex> lock;
    sdk::PluginManager* core = lockedCore(lock);
    return core->registerPlugin(std::move(corePlugin)).succeeded();
  });
}

HResult PluginManager::RemovePlugin(StringHandle identifier, bool* removed) {
  return get(removed, [&] {
    std::unique_lock<std::mutex> lock;
    // Comes before the erase: on a closed manager this throws and the table keeps its entry.
    sdk::PluginManager* core = lockedCore(lock);
    plugins_.erase(String::copyOf(identifier));
    return core->removePlugin(component::toStdString(identifier)).succeeded();
  });
}

HResult PluginManager::GetPlugin(StringHandle identifier, IApplicationPlugin** plugin) {
  return get(plugin, [&] {
    const auto found = plugins_.find(String::copyOf(identifier));
    // Looking up with find adds no entry for an unknown identifier, and the call succeeds with
    // null.
    return found == plugins_.end() ? Ref<IApplicationPlugin>() : found->second;
  });
}

sdk::PluginManager* PluginManager::lockedCore(std::unique_lock<std::mutex>& lock) {
  lock = std::unique_lock(coreMutex_);
  if (core_ == nullptr) throw component::ObjectDisposedError();
  return core_;
}

void PluginManager::close() {
  std::lock_guard lock(coreMutex_);
  core_ = nullptr;
}

bool PluginManager::tryClose() {
  std::unique_lock lock(coreMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  core_ = nullptr;
  return true;
}

}  // namespace zentavio::sdk::api
