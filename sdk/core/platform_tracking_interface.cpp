/*
 * Publishing stores an index and marks it pending; delivery hands the stored index to the handlers
 * and clears the mark. Only the latest index is kept, so publishing 5 and then 6 before a delivery
 * gives the handlers 6 alone.
 */
#include "sdk/core/platform_tracking_interface.h"

#include <utility>

namespace zentavio::universal_sdk {

PlatformTrackingInterface::PlatformTrackingInterface() {
  handlers_.rehash(8);
  handlers_.max_load_factor(1.0f);
}

void PlatformTrackingInterface::publishProcessedFrameIndex(int index) {
  std::lock_guard lock(indexMutex_);
  hasValue_ = true;
  processedFrameIndex_ = index;
  pending_ = true;
}

int PlatformTrackingInterface::getProcessedFrameIndex() const {
  std::lock_guard lock(indexMutex_);
  return processedFrameIndex_;
}

void PlatformTrackingInterface::deliverProcessedFrameIndex() {
  std::lock_guard lock(indexMutex_);
  if (!pending_) return;
  if (hasValue_) {
    for (auto& [key, handler] : handlers_) handler(processedFrameIndex_);
  }
  // Cleared after the loop, so the index stays pending if a handler throws.
  pending_ = false;
}

void PlatformTrackingInterface::addProcessedFrameIndexHandler(const void* key,
                                                              IndexHandler handler) {
  std::lock_guard lock(indexMutex_);
  handlers_[key] = std::move(handler);
}

void PlatformTrackingInterface::removeProcessedFrameIndexHandler(const void* key) {
  std::lock_guard lock(indexMutex_);
  handlers_.erase(key);
}

}  // namespace zentavio::universal_sdk
