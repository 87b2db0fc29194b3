/*
 * Connects the tracker factory to the hybrid tracker by storing a callable that builds one from a
 * request.
 */
#include "engine/objecttracking/hybrid_tracker_factory.h"

#include <memory>

#include "engine/foundation/logging/logging.h"
#include "engine/objecttracking/hybrid_tracker.h"

namespace velmar {

void installHybridTrackerHook(TrackerFactory& factory) {
  factory.hybridTrackerHook =
      [](const HybridTrackerRequest& request) -> std::shared_ptr<TrackerBase> {
    // Checked here because the constructor would throw for the same condition; the caller gets a
    // logged error and a null pointer instead.
    if (request.map == nullptr || request.map->edgeModel() == nullptr) {
      logMessage(LogLevel::Error, LogCategory::Tracking, "hybrid tracker needs a map with an edge model");
      return nullptr;
    }
    return std::make_shared<HybridTracker>(request.datasetId, request.map, request.synchronous,
                                           request.number, request.extended);
  };
}

}  // namespace velmar
