#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "api/component/ref.h"
#include "api/component/runtime_string.h"
#include "api/component/unknown.h"
#include "api/velmar_api_export.h"

namespace zentavio::component {

// One row of the component's registry: a runtime-class name and the creator of its factory.
struct ActivationEntry {
  std::u16string_view runtimeClassName;
  Ref<IActivationFactory> (*createFactory)();
};

// The registry of every runtime class the component serves, in one table (defined beside the
// public classes). Factories are made on every request and not cached, so the live-object
// count is exact.
std::span<const ActivationEntry> activationTable();

// The component's module state: the count of live objects, factories and delegates, changed
// with atomic increments from any thread.
class Module {
 public:
  VELMAR_API_EXPORT static void objectCreated() noexcept;
  VELMAR_API_EXPORT static void objectDestroyed() noexcept;
  VELMAR_API_EXPORT static int64_t liveObjects() noexcept;

  // A new factory for the runtime-class name; REGDB_E_CLASSNOTREG for a name not in the table.
  static HResult getActivationFactory(std::u16string_view runtimeClassName,
                                      IActivationFactory** factory) noexcept;
};

}  // namespace zentavio::component

// The component's two exported entries, with C linkage. The name handle is borrowed; the
// factory comes back with one reference for the caller.
extern "C" {
VELMAR_API_EXPORT zentavio::component::HResult DllGetActivationFactory(
    zentavio::component::StringHandle runtimeClassName,
    zentavio::component::IActivationFactory** factory);
// S_OK when no object, factory or delegate of the component is alive, S_FALSE otherwise.
VELMAR_API_EXPORT zentavio::component::HResult DllCanUnloadNow();
}
