#pragma once

#include <memory>
#include <string_view>

#include "api/component/interface_id.h"
#include "api/component/result.h"
#include "api/component/runtime_string.h"
#include "api/component/unknown.h"

namespace zentavio::sdk {
class Plugin;
}  // namespace zentavio::sdk

namespace zentavio::sdk::api {

using component::HResult;
using component::IInspectable;
using component::interfaceId;
using component::StringHandle;

inline constexpr std::u16string_view kPluginManagerClassName = u"zentavio.sdk.uwp.PluginManager";

// What the application's plugin object gives the plugin manager: its identifier and the core
// plugin it wraps (both sides live in one process, so the shared pointer crosses as it is).
class IApplicationPlugin : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid = interfaceId("zentavio.sdk.uwp.IApplicationPlugin");
  virtual HResult get_Identifier(StringHandle* identifier) = 0;
  virtual HResult get_CorePlugin(std::shared_ptr<sdk::Plugin>* plugin) = 0;

 protected:
  ~IApplicationPlugin() = default;
};

// The default interface of PluginManager: the application's plugins of one SDK object, kept
// by identifier (ordinal comparison) and registered with the core.
class IPluginManagerPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IPluginManagerPublicNonVirtuals");
  // Stores the object under its identifier (replacing an earlier one) and gives its core plugin
  // to the core; the result is the core's answer, the object stays stored either way.
  virtual HResult RegisterPlugin(IApplicationPlugin* plugin, bool* registered) = 0;
  // Drops the stored object and removes the plugin from the core; the core's answer.
  virtual HResult RemovePlugin(StringHandle identifier, bool* removed) = 0;
  // The stored object, or null.
  virtual HResult GetPlugin(StringHandle identifier, IApplicationPlugin** plugin) = 0;

 protected:
  ~IPluginManagerPublicNonVirtuals() = default;
};

}  // namespace zentavio::sdk::api
