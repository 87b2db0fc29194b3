#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/serialization/async_task_handler.h"
#include "engine/foundation/serialization/serializable.h"
#include "engine/map/map.h"
#include "engine/map/map_content_info.h"
#include "engine/map/read_write_access.h"
#include "engine/recognition/dataset_base.h"
#include "engine/recognition/forest_classification.h"

namespace velmar {

// The dataset of maps: saved instant and object targets, and the maps the engine builds while
// it tracks. Saved to and read from ".zto" archives; a forest over all maps' descriptors picks
// the map that best matches a camera's features. The collection's own lock is never taken:
// users lock the maps (MapReader, MapWriter). Maps are read one after another on the thread
// that reads the collection.
class MapCollection : public DatasetBase,
                      public Serializable,
                      public ReadWriteAccess<MapCollection>,
                      public ReadWriteInternal,
                      public AsyncTaskHandler {
 public:
  static constexpr int32_t kCurrentVersion = Map::kCurrentVersion;

  MapCollection() = default;
  MapCollection(const MapCollection&) = delete;
  MapCollection& operator=(const MapCollection&) = delete;
  ~MapCollection() override = default;

  // --- DatasetBase ---
  // True when the first map was read (or built) successfully.
  bool isLoaded() const override;
  int32_t version() const override;  // the first map's version; 0 without maps
  int64_t size() const override { return static_cast<int64_t>(maps_.size()); }
  void collectTargetInfos(DatasetDescription& description) const override;
  std::vector<std::string> targetNames() const override;
  int32_t kind() const override { return kind_; }

  // --- Maps (indices are not checked) ---
  Map& currentMap() { return maps_[static_cast<std::size_t>(currentMapIndex_)]; }
  int32_t currentMapIndex() const { return currentMapIndex_; }
  void setCurrentMapIndex(int32_t index) { currentMapIndex_ = index; }
  Map& mapAt(std::size_t index) { return maps_[index]; }
  const Map& mapAt(std::size_t index) const { return maps_[index]; }
  std::deque<Map>::iterator mapsBegin() { return maps_.begin(); }
  std::deque<Map>::iterator mapsEnd() { return maps_.end(); }
  bool isEmpty() const { return maps_.empty(); }
  // Appends a default map; returns its index.
  int32_t addMap();
  void clearMaps() { maps_.clear(); }
  // Appends copies of the other collection's maps and takes its version; trains the forest
  // when it now has several maps and an empty forest.
  void appendMapsFrom(const MapCollection& other);

  // Trains the forest over all maps (one descriptor set per map) and records each map's
  // point count. Takes each map's read hold in turn.
  void trainForest();
  // The index of the map whose share of the forest's votes for the features is largest
  // (votes divided by the map's point count; a map without points scores 0; ties: the lower
  // index); 0 with one map or an empty forest.
  int32_t bestMatchingMap(const std::vector<std::shared_ptr<FeaturePoint>>& features) const;
  // The choice behind bestMatchingMap: the largest votes[i] / strengths[i] (0 where the
  // strength is not positive), the lowest index among equals; 0 without votes.
  static int32_t bestNormalisedVote(const std::vector<int32_t>& votes,
                                    const std::vector<int32_t>& strengths);

  // --- Before saving ---
  void updateVersionFromFirstMap();
  void setCreationDateNow();  // local time "%F - %R"
  // collectionId = MD5 (32 lower-case hex digits) of the collection's tagged binary record
  // written with an empty collectionId: the same content gives the same id in any process.
  void generateCollectionId();
  void rebuildInfoList();

  // --- Persistence ---
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Every key optional. Maps are read in index order; damaged map records throw. With
  // refuseEdgeModels set, a stored map with an edge model leaves the collection without maps
  // (edgeModelRefused() then tells) before any map is built.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
  bool edgeModelRefused() const { return edgeModelRefused_; }
  // Only "maps": an empty array with a default map as prototype, content skipped.
  void serializeTemplate(VariantMap& dictionary) const override;

  ForestClassification classification;
  std::string collectionId;
  std::string creationDate;
  int32_t collectionVersion = kCurrentVersion;  // format version times 10
  std::vector<MapContentInfo> infoList;         // one summary per map, in map order
  bool allowFastInfoLoading = false;            // set when infoList was rebuilt from the maps
  // Set by a reader whose callers take no edge models: such maps are not even built.
  bool refuseEdgeModels = false;

 private:
  std::deque<Map> maps_;
  int32_t kind_ = kMapCollectionKind;
  int32_t currentMapIndex_ = 0;
  bool edgeModelRefused_ = false;  // the last read met a refused edge model
};

}  // namespace velmar
