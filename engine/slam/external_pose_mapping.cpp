/*
 * Pairs a sliding window with the mapper that borrows it, and registers a factory hook that builds
 * the pair.
 */
#include "engine/slam/external_pose_mapping.h"

namespace velmar {

// Members initialise in declaration order, so window_ must stay declared before mapper_, which
// takes its raw pointer.
ExternalPoseMapping::ExternalPoseMapping(Map* map, bool synchronous, int ownerId)
    : window_(std::make_unique<SlidingWindow>(map)),
      mapper_(std::make_unique<EPTrevalon>(map, window_.get(), synchronous, ownerId)) {}

ExternalPoseMapping::~ExternalPoseMapping() { mapper_.reset(); }

void installExternalPoseMapperHook(TrackerFactory& factory) {
  // Captures nothing, so the stored hook depends on no local state.
  factory.externalPoseMapperHook = [](Map* map, bool synchronous,
                                      int32_t trackerNumber) -> std::unique_ptr<ExternalPoseMapper> {
    return std::make_unique<ExternalPoseMapping>(map, synchronous, trackerNumber);
  };
}

}  // namespace velmar
