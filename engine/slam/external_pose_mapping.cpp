#include "engine/slam/external_pose_mapping.h"

namespace velmar {

ExternalPoseMapping::ExternalPoseMapping(Map* map, bool synchronous, int ownerId)
    : window_(std::make_unique<SlidingWindow>(map)),
      mapper_(std::make_unique<EPTrevalon>(map, window_.get(), synchronous, ownerId)) {}

ExternalPoseMapping::~ExternalPoseMapping() { mapper_.reset(); }

}  // namespace velmar
