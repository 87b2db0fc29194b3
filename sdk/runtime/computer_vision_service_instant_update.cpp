#include <list>
#include <utility>
#include <vector>

#include "sdk/runtime/computer_vision_service.h"
#include "sdk/trackers/dovrel_ir_instant_tracking_plugin_module.h"

namespace zentavio::universal_sdk {

void ComputerVisionService::updateInstantTrackers(
    RecognizedTargetsBucketInternal::TargetUpdateContext& context, const DisplayContext& display,
    int32_t& smallestFrameId) {
  KindRegistry& registry = kinds_[kInstant];
  std::lock_guard moduleLock(registry.moduleMutex);
  std::lock_guard trackerLock(registry.trackerMutex);
  // A snapshot: an observer called from a tracker may add or remove trackers on this thread.
  std::vector<std::pair<BaseTracker*, sdk::TrackingPluginModule*>> snapshot(
      registry.trackers.begin(), registry.trackers.end());
  for (const auto& [tracker, module] : snapshot) {
    const auto entry = registry.trackers.find(tracker);
    if (entry == registry.trackers.end() || entry->second != module) continue;
    auto* instant = dynamic_cast<InstantTrackerInternal*>(tracker);
    auto* source = dynamic_cast<InstantResultsSource*>(module);
    if (instant == nullptr || !tracker->isBaseEnabled()) continue;
    InstantFrameResult results;
    if (source != nullptr) results = source->getInstantResults();
    const bool tracking = instant->getState() == sdk::InstantTrackingState::Tracking;
    if (tracking && results.frameId >= 0 &&
        (smallestFrameId < 0 || results.frameId < smallestFrameId)) {
      smallestFrameId = results.frameId;
    }
    instantOutputs_.push_back(instant->processTrackingResults(results, display));
    InstantTrackerFrameOutput& output = instantOutputs_.back();
    if (!tracking) {
      std::list<sdk::InitializationPose*> poses;
      for (InitializationPoseInternal& pose : output.initializationPoses) poses.push_back(&pose);
      context.addInitializationPoses(poses);
      continue;
    }
    std::list<sdk::InstantTarget*> targets;
    for (InstantTargetInternal& target : output.instantTargets) targets.push_back(&target);
    context.addInstantTargets(targets);
    std::list<sdk::Plane*> planes;
    for (PlaneInternal& plane : output.planes) planes.push_back(&plane);
    context.addPlanes(planes);
  }
}

}  // namespace zentavio::universal_sdk
