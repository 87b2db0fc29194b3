#pragma once

#include <cstdint>
#include <utility>

#include "api/component/result.h"
#include "engine/foundation/logging/logging.h"

namespace zentavio::sdk::api {

// Raises a public event from a core notification (the classes' core-observer bridges, on the
// thread the core notifies on). A handler failure other than a disconnection ends the raise;
// it is logged as one ERROR line naming the event and the code and goes no further, so an
// application handler never unwinds an engine, camera or network thread. Returns the code.
template <typename Source, typename... Args>
component::HResult raiseFromCore(Source& event, const char* eventName, Args&&... args) {
  const component::HResult result = event.raise(std::forward<Args>(args)...);
  if (component::failed(result)) {
    velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                       "%s: an application handler failed with 0x%08X", eventName,
                       static_cast<uint32_t>(result));
  }
  return result;
}

}  // namespace zentavio::sdk::api
