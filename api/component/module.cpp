/*
 * Keeps the count of the component's live objects and looks up factories by runtime-class name,
 * behind two exported C entries. The count decides whether DllCanUnloadNow answers S_OK.
 */
#include "api/component/module.h"

#include <atomic>

namespace zentavio::component {
namespace {
std::atomic<int64_t> liveObjectCount{0};
}  // namespace

void Module::objectCreated() noexcept { liveObjectCount.fetch_add(1, std::memory_order_relaxed); }

// The release half pairs with the acquire load in liveObjects, so a reader that sees zero also
// sees the work done before the decrements.
void Module::objectDestroyed() noexcept { liveObjectCount.fetch_sub(1, std::memory_order_acq_rel); }

int64_t Module::liveObjects() noexcept { return liveObjectCount.load(std::memory_order_acquire); }

HResult Module::getActivationFactory(std::u16string_view runtimeClassName,
                                     IActivationFactory** factory) noexcept {
  if (factory == nullptr) return E_POINTER;
  *factory = nullptr;
  for (const ActivationEntry& entry : activationTable()) {
    if (entry.runtimeClassName != runtimeClassName) continue;
    // detach runs only after createFactory has returned, so a creator that throws leaves *factory
    // null.
    return callTranslated([&] { *factory = entry.createFactory().detach(); });
  }
  return REGDB_E_CLASSNOTREG;
}

}  // namespace zentavio::component

extern "C" zentavio::component::HResult DllGetActivationFactory(
    zentavio::component::StringHandle runtimeClassName,
    zentavio::component::IActivationFactory** factory) {
  using namespace zentavio::component;
  return Module::getActivationFactory(stringView(runtimeClassName), factory);
}

extern "C" zentavio::component::HResult DllCanUnloadNow() {
  using namespace zentavio::component;
  return Module::liveObjects() == 0 ? S_OK : S_FALSE;
}
