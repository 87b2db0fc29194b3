/*
 * Stores in the factory a captureless lambda that builds a new shared tracker per request and
 * keeps no state between calls.
 */
#include "engine/slam/slam_hooks.h"

#include <memory>

#include "engine/foundation/logging/logging.h"
#include "engine/slam/slam_descriptor_tracker.h"

namespace velmar {

void installSlamTrackerHook(TrackerFactory& factory) {
  factory.slamTrackerHook =
      [](const SlamTrackerRequest& request) -> std::shared_ptr<SlamTrackerBase> {
    // Without a map the caller gets null, so it must check the result.
    if (request.map == nullptr) {
      logMessage(LogLevel::Error, LogCategory::Tracking, "SLAM tracker needs a map");
      return nullptr;
    }
    // Synchronous, extended and lowPower are adjacent flags passed by position; swapping them
    // would still compile.
    return std::make_shared<SlamDescriptorTracker>(
        request.kind, request.datasetId, request.map, request.synchronous, request.extended,
        request.lowPower, request.mode, request.number, request.highResolution);
  };
}

}  // namespace velmar
