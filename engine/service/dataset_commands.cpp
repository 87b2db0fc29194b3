/*
 * Commands that each carry out one dataset operation and answer the caller's callback with a
 * ReturnStatus. The work goes to the map manager, while the service is used to stop or remove the
 * trackers that follow a dataset. Registration records a state per dataset id in the tracker
 * manager, and the target-limit command later reads it to decide whether a limit is allowed.
 */
#include "engine/service/dataset_commands.h"

#include <algorithm>

#include "engine/recognition/map_collection.h"
#include "engine/recognition/resource_loader.h"
#include "engine/recognition/target_collection.h"
#include "engine/service/dovrel_ir3d_service.h"

namespace velmar {
namespace {

// Per-target states written at registration.
constexpr int32_t kMapWithEdgeModel = 16;
constexpr int32_t kMapWithoutEdgeModel = 11;

// States whose datasets take no target limit: instant, SLAM-descriptor and generic maps.
bool refusesTargetLimit(int32_t state) { return state == 2 || state == 10 || state == 14; }

}  // namespace

void SetDatasetCommand::execute() {
  // A dataset of another type makes the cast yield null and keeps its header. The values are set
  // before addDataset, so the manager is handed the finished header.
  if (auto* collection = dynamic_cast<ZTC*>(dataset_.get())) {
    collection->header.headerInt1 = 320;
    collection->header.maxCandidates = 1;
    collection->header.headerInt3 = 384;
  }
  const ReturnStatus status = mapManager_->addDataset(datasetId_, dataset_);
  if (status.success) {
    int32_t state = DatasetBase::kImageTargetKind;
    // An image target uses its kind as its state. Any other kind gets 16 or 11, depending on
    // whether the map has an edge model, which can be asked only once the dataset is added.
    if (dataset_->kind() != DatasetBase::kImageTargetKind) {
      state =
          mapManager_->mapHasEdgeModel(datasetId_, "*") ? kMapWithEdgeModel : kMapWithoutEdgeModel;
    }
    service_->trackerManager().targetModes[datasetId_] = state;
  }
  answer(done_, status);
}

void ActivateDatasetCommand::execute() {
  // Checked before any tracker is stopped, so activating an active dataset again does not
  // interrupt its tracking.
  if (mapManager_->activeDatasets().count(datasetId_) != 0) {
    answer(done_, ReturnStatus{false, kAlreadyActive});
    return;
  }
  service_->stopTrackersOfTarget(datasetId_);
  answer(done_, mapManager_->activateDataset(datasetId_));
}

void DeactivateDatasetCommand::execute() {
  const ReturnStatus status = mapManager_->deactivateDataset(datasetId_);
  service_->stopTrackersOfTarget(datasetId_);
  answer(done_, status);
}

void DestroyDatasetCommand::execute() {
  // The status is dropped, so a failed deactivation does not prevent the destroy; the caller hears
  // only the result of the latter.
  mapManager_->deactivateDataset(datasetId_);
  service_->stopTrackersOfTarget(datasetId_);
  answer(done_, mapManager_->destroyDataset(datasetId_));
}

void SaveDatasetCommand::execute() {
  const std::shared_ptr<DatasetBase> dataset = mapManager_->dataset(datasetId_);
  const bool saved = DovrelIrResourceLoader::saveDataset(dataset, path_);
  answer(done_, ReturnStatus{saved, ""});
}

void StopExtendedTrackingCommand::execute() {
  service_->suspendRecognition();
  std::vector<std::shared_ptr<TrackerBase>>& trackers = service_->trackerManager().trackers;
  // stable_partition keeps the removed trackers intact at the end, so they can be reset before the
  // erase; remove_if would leave unspecified values there. The trackers that stay keep their
  // order.
  const auto removed = std::stable_partition(
      trackers.begin(), trackers.end(), [this](const std::shared_ptr<TrackerBase>& tracker) {
        return !(tracker->targetId == datasetId_ && tracker->extendedTracking);
      });
  for (auto it = removed; it != trackers.end(); ++it) (*it)->reset();
  trackers.erase(removed, trackers.end());
  const ReturnStatus status = mapManager_->resetExtendedCollection(datasetId_);
  // Lifted whatever the reset returned, and before the answer, so the callback does not run with
  // this flag still set.
  if (recognizer_->suspended.load()) recognizer_->suspended.store(false);
  answer(done_, status);
}

void ChangeDatasetPropertiesForTargetCommand::execute() {
  const bool clearsExtended = !properties_.extended;
  const ReturnStatus status = mapManager_->changeDatasetPropertiesForTarget(
      datasetId_, properties_, [this, clearsExtended](bool found, bool changed) {
        // Extended tracking is stopped only if the target was found, its properties changed and
        // the new ones turn extension off. The nested command gets an empty callback, so the
        // caller receives a single answer, from this command.
        if (!(found && changed && clearsExtended)) return;
        StopExtendedTrackingCommand stop(datasetId_, StatusCallback(), service_, mapManager_,
                                         recognizer_);
        stop.execute();
      });
  answer(done_, status);
}

void SetMaxNumberOfTargetsCommand::execute() {
  const std::shared_ptr<DatasetBase> dataset = mapManager_->dataset(datasetId_);
  const std::map<int32_t, int32_t>& states = service_->trackerManager().targetModes;
  const auto state = states.find(datasetId_);
  bool ok = false;
  // A dataset without a recorded state is refused too, so a limit can be set only after successful
  // registration.
  if (state != states.end() && dataset != nullptr && !refusesTargetLimit(state->second)) {
    dataset->targetLimit = maximum_;
    ok = true;
  }
  answer(done_, ReturnStatus{ok, ""});
}

void GetPropertiesForTargetCommand::execute() {
  answer(done_, mapManager_->targetInformation(datasetId_, targetName_));
}

}  // namespace velmar
