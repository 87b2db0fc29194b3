#include "engine/service/engine_hooks.h"

#include "engine/initialization/initializer_factory.h"
#include "engine/objecttracking/hybrid_tracker_factory.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "engine/slam/external_pose_mapping.h"
#include "engine/slam/slam_hooks.h"

namespace velmar {

// SLAM, relocalisation and object tracking install theirs here as their layers land.
void installEngineHooks(DovrelIr3dService& service) {
  service.initializerCreator = createInitializer;
  installExternalPoseMapperHook(service.trackerManager().factory);
  installHybridTrackerHook(service.trackerManager().factory);
  installSlamTrackerHook(service.trackerManager().factory);
}

}  // namespace velmar
