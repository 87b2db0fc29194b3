#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/frame/return_status.h"
#include "engine/recognition/dataset_base.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/target_info.h"

namespace velmar {

// Per-target tracking properties of a dataset, kept by the map manager under the target's name
// (a map's name for a map collection; "*" in a change request stands for all targets).
struct TargetTrackingProperties {
  bool pyramidRequired = false;  // the texture pass: trackers need the full pyramid every frame
  bool extended = false;         // extended tracking; creates the dataset's extension collection
  bool auxiliaryFlag = false;
  std::string targetName;
  int recognitionKind = 1;  // 1 recognised; 0 the application supplies the pose (alignment)
};

// The engine service's registry of datasets by integer id: which exist, which are active,
// per-target properties, extension collections and the three kind flags derived from the
// active datasets. Abstract here; the engine service's registry (MapManagerImpl) implements
// it and test doubles derive from it. Commands change it on the update thread; the recogniser
// and the tracker manager read it from the camera thread, the recognition worker and the
// update thread, so implementations guard their state themselves.
class MapManager {
 public:
  virtual ~MapManager() = default;

  virtual ReturnStatus activateDataset(int id) = 0;
  virtual ReturnStatus deactivateDataset(int id) = 0;
  // Deactivates the dataset and forgets it with its properties and extension collection.
  virtual ReturnStatus destroyDataset(int id) = 0;
  // A new active collection of one empty map under the id, replacing what was stored there,
  // with its targets extended.
  virtual void createMapCollection(int id) = 0;
  // Stores a loaded dataset under a free id; it is not activated.
  virtual ReturnStatus addDataset(int id, const std::shared_ptr<DatasetBase>& dataset) = 0;
  // Copy of the active datasets, ascending id.
  virtual std::map<int, std::shared_ptr<DatasetBase>> activeDatasets() = 0;
  // Null when no dataset has the id.
  virtual std::shared_ptr<DatasetBase> dataset(int id) = 0;
  // Applies the request to the dataset's targets whose names match its targetName, then calls
  // done(found, changed).
  virtual ReturnStatus changeDatasetPropertiesForTarget(
      int id, const TargetTrackingProperties& request,
      std::function<void(bool found, bool changed)> done) = 0;
  // A copy of the stored properties of the target, appended with defaults when missing.
  virtual TargetTrackingProperties targetProperties(int id, const std::string& name) = 0;
  virtual bool isTargetExtended(int id, const std::string& name) = 0;
  virtual bool isPyramidRequired(int id, const std::string& name) = 0;
  virtual bool mapHasEdgeModel(int id, const std::string& mapName) = 0;
  virtual TargetInfo targetInformation(int id, const std::string& name) = 0;
  // Restores a map collection's maps from its extension collection, or empties an image
  // dataset's extension map.
  virtual ReturnStatus resetExtendedCollection(int id) = 0;
  // The dataset's extension (working) map collection, null when none.
  virtual std::shared_ptr<MapCollection> extendedCollection(int id) = 0;
  // [0] some active target is extended, [1] some needs the pyramid, [2] some active map
  // carries an edge model.
  virtual std::array<bool, 3> activeKindFlags() = 0;
};

}  // namespace velmar
