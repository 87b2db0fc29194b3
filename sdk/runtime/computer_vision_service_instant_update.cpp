/*
 * Does the instant trackers' part of one update: each enabled tracker turns its module's results
 * into an output kept in instantOutputs_, and pointers into that output go to the bucket's
 * context.
 */
#include <list>
#include <utility>
#include <vector>

#include "sdk/runtime/computer_vision_service.h"
#include "sdk/trackers/dovrel_ir_instant_tracking_plugin_module.h"

namespace zentavio::universal_sdk {

void ComputerVisionService::updateInstantTrackers(
    RecognizedTargetsBucketInternal::TargetUpdateContext& context, const DisplayContext& display,
    int32_t& smallestFrameId) {
  forEachTracker(kinds_[kInstant], [&](BaseTracker* tracker, sdk::TrackingPluginModule* module) {
    auto* instant = dynamic_cast<InstantTrackerInternal*>(tracker);
    auto* source = dynamic_cast<InstantResultsSource*>(module);
    if (instant == nullptr || !tracker->isBaseEnabled()) return;
    InstantFrameResult results;
    if (source != nullptr) results = source->getInstantResults();
    // Read once, before the results are processed, so that the frame index and the choice between
    // poses and targets go by the same state.
    const bool tracking = instant->getState() == sdk::InstantTrackingState::Tracking;
    // A negative smallestFrameId means no frame so far: from -1, frames 9 and then 7 give 9 and
    // then 7.
    if (tracking && results.frameId >= 0 &&
        (smallestFrameId < 0 || results.frameId < smallestFrameId)) {
      smallestFrameId = results.frameId;
    }
    // A std::list keeps its elements in place, so pointers taken for earlier trackers survive this
    // append.
    instantOutputs_.push_back(instant->processTrackingResults(results, display));
    InstantTrackerFrameOutput& output = instantOutputs_.back();
    if (!tracking) {
      std::list<sdk::InitializationPose*> poses;
      for (InitializationPoseInternal& pose : output.initializationPoses) poses.push_back(&pose);
      context.addInitializationPoses(poses);
      return;
    }
    std::list<sdk::InstantTarget*> targets;
    for (InstantTargetInternal& target : output.instantTargets) targets.push_back(&target);
    context.addInstantTargets(targets);
    std::list<sdk::Plane*> planes;
    for (PlaneInternal& plane : output.planes) planes.push_back(&plane);
    context.addPlanes(planes);
  });
}

}  // namespace zentavio::universal_sdk
