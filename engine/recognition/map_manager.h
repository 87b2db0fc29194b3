#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>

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

// The engine service's registry of datasets, as the recogniser and the tracker manager use it:
// active datasets, per-target properties and extension collections. Abstract here; the
// engine service's registry implements it and test doubles derive from it. The recogniser
// calls it from the camera thread and its recognition task; implementations guard the active
// map themselves.
class MapManager {
 public:
  virtual ~MapManager() = default;

  // Copy of the active datasets, ascending id.
  virtual std::map<int, std::shared_ptr<DatasetBase>> activeDatasets() = 0;
  // Null when no dataset has the id.
  virtual std::shared_ptr<DatasetBase> dataset(int id) = 0;
  // The stored properties of the target, appended with defaults when missing.
  virtual TargetTrackingProperties& targetProperties(int id, const std::string& name) = 0;
  virtual bool isTargetExtended(int id, const std::string& name) = 0;
  virtual bool isPyramidRequired(int id, const std::string& name) = 0;
  virtual bool mapHasEdgeModel(int id, const std::string& mapName) = 0;
  virtual TargetInfo targetInformation(int id, const std::string& name) = 0;
  // The dataset's extension (working) map collection, null when none.
  virtual std::shared_ptr<MapCollection> extendedCollection(int id) = 0;
  // [0] some active target is extended, [1] some needs the pyramid, [2] some active map
  // carries an edge model.
  virtual std::array<bool, 3> activeKindFlags() = 0;
};

}  // namespace velmar
