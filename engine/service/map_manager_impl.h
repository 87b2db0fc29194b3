#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/recognition/map_manager.h"

namespace velmar {

// The engine service's registry of datasets. Commands add, activate, change and destroy
// datasets on the update thread; the recogniser reads the active datasets and per-target
// properties on the camera thread and its recognition worker, the tracker manager on the update
// thread. One recursive mutex guards all four maps in every operation (recursive because
// destroying and creating call the virtual operations, so that an override takes part). The
// kind flags are atomics recomputed under the mutex and read without it: the camera thread
// asks for them every frame.
//
// Two target names match when they are equal or either is "*": a change for "*" reaches every
// target of its dataset, one for a name only that target.
class MapManagerImpl : public MapManager {
 public:
  MapManagerImpl() = default;
  MapManagerImpl(const MapManagerImpl&) = delete;
  MapManagerImpl& operator=(const MapManagerImpl&) = delete;
  ~MapManagerImpl() override = default;

  ReturnStatus activateDataset(int id) override;
  ReturnStatus deactivateDataset(int id) override;
  // Also forgets the id's properties and extension collection, so that a dataset added later
  // under the same id starts without them.
  ReturnStatus destroyDataset(int id) override;
  void createMapCollection(int id) override;
  ReturnStatus addDataset(int id, const std::shared_ptr<DatasetBase>& dataset) override;
  std::map<int, std::shared_ptr<DatasetBase>> activeDatasets() override;
  std::shared_ptr<DatasetBase> dataset(int id) override;
  // `done` is called after the registry's lock is released: it may wait for a thread that
  // reads the registry. It is required; an empty one is skipped.
  ReturnStatus changeDatasetPropertiesForTarget(
      int id, const TargetTrackingProperties& request,
      std::function<void(bool found, bool changed)> done) override;
  TargetTrackingProperties targetProperties(int id, const std::string& name) override;
  bool isTargetExtended(int id, const std::string& name) override;
  bool isPyramidRequired(int id, const std::string& name) override;
  // Answers from the dataset whether or not the id has properties; false for an unknown id
  // and for datasets that are not map collections.
  bool mapHasEdgeModel(int id, const std::string& mapName) override;
  TargetInfo targetInformation(int id, const std::string& name) override;
  // Rewrites the map lists that a recognition pass iterates and clears maps a tracker may
  // hold: the caller suspends recognition and stops the dataset's trackers around it.
  ReturnStatus resetExtendedCollection(int id) override;
  std::shared_ptr<MapCollection> extendedCollection(int id) override;
  // Lock-free: the three flags as last recomputed.
  std::array<bool, 3> activeKindFlags() override;

  // Equal names, or either is "*".
  static bool namesMatch(const std::string& first, const std::string& second);

 private:
  // The stored entry of (id, name), appended with defaults when missing. Caller locks.
  TargetTrackingProperties& storedProperties(int id, const std::string& name);
  // Reruns the three flag queries over the active datasets and stores each flag once.
  // Caller locks.
  void recomputeKindFlags();

  std::recursive_mutex mutex_;  // guards the four maps below
  std::map<int, std::vector<TargetTrackingProperties>> properties_;
  std::map<int, std::shared_ptr<DatasetBase>> datasets_;
  std::map<int, std::shared_ptr<MapCollection>> extensionCollections_;
  std::map<int, std::shared_ptr<DatasetBase>> activeDatasets_;  // a subset of datasets_
  // Written under mutex_ by recomputeKindFlags, read without it.
  std::array<std::atomic<bool>, 3> kindFlags_{};
};

}  // namespace velmar
