#pragma once

#include <map>
#include <mutex>

#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "api/plugin_manager_interface.h"
#include "sdk/core/plugin_manager.h"

namespace zentavio::sdk::api {

// The application's side of the core plugin manager: keeps each application plugin object
// under its identifier and hands the core plugin inside it to the core. The one PluginManager
// of an SDK object is made by the SDK class. The table has no lock: calls on one manager are
// the application's to serialise; the core guards its own list.
class PluginManager final
    : public component::RuntimeClass<PluginManager, IPluginManagerPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kPluginManagerClassName;

  // The core manager is owned by the core SDK object, which closes this one before it goes;
  // members then fail with RO_E_CLOSED.
  explicit PluginManager(sdk::PluginManager* core) : core_(core) {}

  HResult RegisterPlugin(IApplicationPlugin* plugin, bool* registered) override;
  HResult RemovePlugin(StringHandle identifier, bool* removed) override;
  HResult GetPlugin(StringHandle identifier, IApplicationPlugin** plugin) override;

  // Waits for a core call in progress; afterwards the core manager is never reached.
  void close();
  // close without waiting for a call in progress (false: close later); for a frame's tick.
  bool tryClose();

 private:
  // The core manager, or null once closed (the SDK object closes on any thread).
  sdk::PluginManager* lockedCore(std::unique_lock<std::mutex>& lock);

  std::mutex coreMutex_;  // guards core_, held across core calls
  sdk::PluginManager* core_;
  // Ordered by ordinal comparison of the identifiers' UTF-16 code units.
  std::map<component::String, component::Ref<IApplicationPlugin>> plugins_;
};

class PluginManagerActivationFactory final
    : public component::ActivationFactory<PluginManagerActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__PluginManagerActivationFactory";
};

}  // namespace zentavio::sdk::api
