/*
 * Does the object trackers' part of one update: it fetches each tracker's records from its module,
 * lowers the frame index, chooses the camera pose and hands the resulting targets to the bucket's
 * context.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include "sdk/runtime/computer_vision_service.h"
#include "sdk/trackers/object_tracker_internal.h"
#include "sdk/trackers/tracking_module_common.h"

namespace zentavio::universal_sdk {

void ComputerVisionService::updateObjectTrackers(
    RecognizedTargetsBucketInternal::TargetUpdateContext& context, const DisplayContext& display,
    int32_t& smallestFrameId) {
  forEachTracker(kinds_[kObject], [&](BaseTracker* tracker, sdk::TrackingPluginModule* module) {
    ConvertedFrameResult<ObjectTargetRecord> results;
    if (auto* source = dynamic_cast<TrackerResultsSource<ObjectTargetRecord>*>(module)) {
      results = source->getTrackerResults(tracker);
    }
    // Stands before the enabled check, so a disabled tracker's frame counts as well; negative ids
    // are skipped.
    if (results.frameId >= 0 && (smallestFrameId < 0 || results.frameId < smallestFrameId)) {
      smallestFrameId = results.frameId;
    }
    auto* object = dynamic_cast<ObjectTrackerInternal*>(tracker);
    const bool enabled = object != nullptr ? object->isEnabled() : tracker->isBaseEnabled();
    if (!enabled) return;
    const bool anyValid =
        std::any_of(results.records.begin(), results.records.end(),
                    [](const ObjectTargetRecord& record) { return record.valid; });
    // One valid record is enough to use the module's pose; with an empty list any_of is false and
    // the camera transform is taken.
    const sdk::Matrix4 pose = anyValid ? module->getLastCameraPose() : getCameraTransform();
    context.setCameraPose(pose);
    // A tracker of another type still sets the pose but adds no targets.
    if (object != nullptr) {
      objectTargetLists_.push_back(object->processTrackingResults(results, pose, display));
      context.addObjectTargets(objectTargetLists_.back());
    }
  });
}

}  // namespace zentavio::universal_sdk
