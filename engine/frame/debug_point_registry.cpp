#include "engine/frame/debug_point_registry.h"

#include <utility>

namespace velmar {

DebugPointRegistry::ListAccess DebugPointRegistry::listFor(const std::string& key) {
  std::unique_lock<std::mutex> lock(pointListsMutex);
  std::vector<DebugPoint>& points = pointLists[key];
  return ListAccess(std::move(lock), points);
}

std::vector<DebugPoint> DebugPointRegistry::copyOf(const std::string& key) const {
  std::lock_guard<std::mutex> lock(pointListsMutex);
  const auto found = pointLists.find(key);
  if (found == pointLists.end()) return {};
  return found->second;
}

DebugPointRegistry& debugPointRegistry() {
  // Never destroyed: frames of an SDK object alive at the process's exit still use it.
  static DebugPointRegistry* const instance = new DebugPointRegistry;
  return *instance;
}

DebugPointRegistry::ListAccess debugPointListFor(const std::string& key) {
  return debugPointRegistry().listFor(key);
}

}  // namespace velmar
