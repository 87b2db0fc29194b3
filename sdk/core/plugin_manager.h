#pragma once

#include <memory>
#include <string>

#include "sdk/core/types/call_status.h"

namespace zentavio::sdk {

class Plugin;

// Hears of every plugin added to, removed from, enabled or disabled in a plugin manager, on the
// thread of the change, in the order observers were added.
class PluginManagerObserver {
 public:
  virtual ~PluginManagerObserver() = default;
  virtual void pluginAdded(Plugin& plugin) = 0;
  virtual void pluginRemoved(Plugin& plugin) = 0;
  virtual void pluginEnabled(Plugin& plugin) = 0;
  virtual void pluginDisabled(Plugin& plugin) = 0;
};

// The application's view of an SDK's plugins: register and remove them by identifier, look one
// up, observe the changes.
class PluginManager {
 public:
  virtual ~PluginManager() = default;
  virtual CallStatus registerPlugin(std::shared_ptr<Plugin> plugin) = 0;
  virtual CallStatus removePlugin(const std::string& identifier) = 0;
  // The registered plugin, or an empty pointer.
  virtual std::shared_ptr<Plugin> getPlugin(const std::string& identifier) = 0;
  virtual void addObserver(PluginManagerObserver* observer) = 0;
  virtual void removeObserver(PluginManagerObserver* observer) = 0;
};

}  // namespace zentavio::sdk
