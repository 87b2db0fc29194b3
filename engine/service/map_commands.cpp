/*
 * Carries out the two commands that change which map is being built. Starting a map retires the
 * current mapping dataset, registers a fresh collection and hands the tracker manager an
 * initialiser; resetting takes trackers, initialiser and initialised maps away again. Both act
 * through the service's tracker manager and the map manager, and both answer the caller once on
 * each path.
 */
#include "engine/service/map_commands.h"

#include <memory>
#include <string>

#include "engine/foundation/logging/logging.h"
#include "engine/recognition/map_collection.h"
#include "engine/service/dataset_commands.h"
#include "engine/service/dovrel_ir3d_service.h"

namespace velmar {
namespace {

// The state the tracker manager writes for an initialised map.
constexpr int32_t kInitializedMap = 2;

bool isInitializationKind(int32_t kind) {
  return kind == 2 || kind == 5 || kind == 6 || kind == 7 || kind == 10 || kind == 14;
}

}  // namespace

void StartMapCommand::execute() {
  if (!isInitializationKind(kind_) || !service_->initializerCreator) {
    logMessage(LogLevel::Error, LogCategory::Tracking,
               "Start map refused: no initializer for initialization kind %d", kind_);
    answer(done_);
    return;
  }
  // The old id is read and its dataset destroyed before the new one is created: with datasetId_
  // equal to the previous id, the reverse order would delete the new collection. The empty
  // callbacks leave done_ as the only answer.
  const int32_t previous = service_->mappingDatasetId();
  DeactivateDatasetCommand deactivate(previous, StatusCallback(), service_, mapManager_);
  deactivate.execute();
  DestroyDatasetCommand destroy(previous, StatusCallback(), service_, mapManager_);
  destroy.execute();

  mapManager_->createMapCollection(datasetId_);
  service_->setMappingDatasetId(datasetId_);
  const auto collection =
      std::dynamic_pointer_cast<MapCollection>(mapManager_->dataset(datasetId_));
  const std::string name =
      (collection != nullptr && !collection->isEmpty()) ? collection->currentMap().name() : "";

  // Kind 7 is an instant map like kind 2 that keeps its own state.
  const int32_t initializerKind = kind_ == 7 ? 2 : kind_;
  std::shared_ptr<Initializer> initializer = service_->initializerCreator(
      initializerKind, datasetId_, name, service_->settings().synchronous, collection);
  if (initializer != nullptr) {
    initializer->restart();
    initializer->cancel();
  }
  TrackerManager& trackers = service_->trackerManager();
  trackers.initializer = std::move(initializer);
  // The mode keeps the requested kind: a start with 7 builds initialiser 2 but stores 7.
  trackers.targetModes[datasetId_] = kind_;
  answer(done_);
}

void ResetCommand::execute() {
  TrackerManager& trackers = service_->trackerManager();
  for (const std::shared_ptr<TrackerBase>& tracker : trackers.trackers) tracker->reset();
  if (trackers.initializer != nullptr) trackers.initializer->restart();
  // StartMapCommand writes its kind into this same table, so a map started with kind 2 matches
  // too.
  for (const auto& [datasetId, state] : trackers.targetModes) {
    if (state == kInitializedMap) mapManager_->destroyDataset(datasetId);
  }
  trackers.trackers.clear();
  trackers.initializer.reset();
  service_->reset();
  answer(done_);
}

}  // namespace velmar
