#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/serialization/serializable.h"
#include "engine/map/covisibility_graph.h"
#include "engine/map/edge_model.h"
#include "engine/map/key_frame.h"
#include "engine/map/map_content_info.h"
#include "engine/map/map_point.h"
#include "engine/map/map_scales.h"
#include "engine/map/measurement.h"
#include "engine/map/random_forest.h"
#include "engine/map/read_write_access.h"
#include "engine/map/relationship.h"

namespace velmar {

// The engine's model of one mapped scene or object: key frames, map points, which key frame
// observed which point and how, the covisibility of the key frames, the extent of the points,
// a random forest over the points' descriptors for relocalisation, an optional edge model and
// a few descriptive fields. The SLAM tracker's mapping grows and prunes it, initialisers build
// it, the relocaliser and the point-cloud command read it. Every access from outside goes
// through a MapReader (read hold) or a MapWriter (write hold) of its reader/writer lock;
// the operations below assume the caller holds the right one.
class Map : public ReadWriteAccess<Map>, public ReadWriteInternal, public Serializable {
 public:
  using ObservationIndex = Relationship<KeyFrame, MapPoint, Measurement>;
  using PointObservations = ObservationIndex::KeyFrameMap;  // key frame -> measurement
  using KeyFrameObservations = ObservationIndex::PointMap;  // point -> measurement
  using ObservationPair = std::pair<KeyFrame, MapPoint>;

  static constexpr int32_t kCurrentVersion = 80;  // format version times 10
  static constexpr int32_t kDescriptorWords = 8;  // 256-bit descriptors
  static constexpr int32_t kForestRebuildLimit = 1000;
  static constexpr int32_t kForestTrees = 4;
  static constexpr int32_t kPruningForestTrees = 16;

  Map();
  // The map's content is not locked here: the caller holds the guards of both maps. The lock,
  // the queued outliers and the point mutex are not copied; the revision becomes a fresh one.
  Map& operator=(const Map& source);
  ~Map() override;

  // --- Persistence (map_serialization.cpp; the caller holds the needed access) ---
  // Writes every field under its key, content as the cache says ("directMap" always whole).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Reads what is present. A stored version above kCurrentVersion is refused: the version is
  // kept, the message of versionError() printed, nothing else read and the map stays disabled.
  // Otherwise the map is pruned, enabled, moved into the unified coordinate system when it is
  // not yet there, and takes a fresh revision. Damaged observation records, and observations
  // naming no key frame or no point, throw std::invalid_argument.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
  // The text that refuses a stored version this build cannot read.
  static std::string versionError(int32_t storedVersion);
  // The rotation into the unified coordinate system: x negated, y and z exchanged.
  static TooN::SE3<float> unifiedCoordinateTransform();

  // --- Edits (under a write hold) ---
  // Appends the key frame (no check for duplicates).
  void addKeyFrame(const KeyFrame& keyFrame);
  // Appends the points (no check for duplicates).
  void addMapPoints(const std::vector<MapPoint>& newPoints);
  // Records each observation in both directions of the index and in the covisibility graph.
  void addObservations(const std::vector<Observation>& observations);
  // Queues an observation to be dropped by the next removeMapPoints.
  void addOutlierObservation(const KeyFrame& keyFrame, const MapPoint& point);
  // Removes the listed points with their observations and covisibility; a listed point the
  // map does not hold is skipped. Both the map's points and the list end up sorted by index.
  // Then drops the queued outlier observations, clears pointsChanged. A held point missing
  // from the observation index throws std::out_of_range "invalid map<K, T> key" (the points
  // removed before it stay removed, the outliers stay queued).
  void removeMapPoints(std::vector<MapPoint>& listed);
  // Removes the key frame with its observations and covisibility edges, and the points it
  // observes that have at most maxObservations observers (counting it), flagged bad.
  void removeKeyFrame(const KeyFrame& keyFrame, int maxObservations);
  // Removes each (key frame, point) observation; a point the index does not hold throws
  // std::out_of_range "invalid map<K, T> key".
  void removeObservations(const std::vector<ObservationPair>& pairs);
  // Empties the map; version, forest use and coordinate-system flag stay.
  void clear();
  // Drops key frames without observations and points that are empty, unobserved or bad,
  // rebuilds the covisibility graph when it has no edge, (re)builds the forest when it does not
  // match the points, and computes the scales when they were never computed.
  void pruneUnobserved();
  // Resets the forest to `treeCount` trees and trains it on the points' descriptors (one
  // descriptor set per point, in order); training tasks carry `ownerId` (-1: none).
  void buildForest(const std::vector<MapPoint>& forestPoints, int32_t treeCount, int32_t ownerId);
  // Empties the forest; it keeps its tree count.
  void resetForest();
  void scale(double factor);
  void transform(const TooN::SE3<float>& transform);
  void updateScales() { mapScale_ = computeScales(); }
  void setScales(const MapScales& scales) { mapScale_ = scales; }
  void setName(const std::string& name) { mapName_ = name; }
  void setThumbnail(const std::vector<unsigned char>& bytes) { thumbnail_ = bytes; }
  void setMapVersion(int32_t version) { mapVersion_ = version; }
  void setEnabled(bool value) { enabled_ = value; }
  void setUseUnifiedCoordSystem(bool value) { useUnifiedCoordSystem_ = value; }
  void setPhysicalSize(double size) { physicalSize_ = size; }
  void setEdgeModel(std::shared_ptr<EdgeModel> model) { edgeModel_ = std::move(model); }
  void bumpRevision() { ++revision_; }
  // Allowed under a read hold.
  void setPointsChanged() const { pointsChanged_.store(true, std::memory_order_relaxed); }

  // --- Queries (under a read hold) ---
  const std::vector<KeyFrame>& keyFrames() const { return keyFrames_; }
  const std::vector<MapPoint>& mapPoints() const { return points_; }
  const MapScales& scales() const { return mapScale_; }
  MapScales robustScales() const { return mapScale_.robust(); }
  MapScales computeScales() const;
  std::string name() const { return mapName_; }
  bool isEnabled() const { return enabled_; }
  bool pointsChanged() const { return pointsChanged_.load(std::memory_order_relaxed); }
  int32_t mapVersion() const { return mapVersion_; }
  int32_t keyFrameCount() const { return keyFrameCount_; }
  int32_t revision() const { return revision_; }
  double physicalSize() const { return physicalSize_; }
  bool useRandomForest() const { return useRandomForest_; }
  bool useUnifiedCoordSystem() const { return useUnifiedCoordSystem_; }
  const std::vector<unsigned char>& thumbnail() const { return thumbnail_; }
  const std::shared_ptr<EdgeModel>& edgeModel() const { return edgeModel_; }
  std::size_t edgeModelLineCount() const { return edgeModel_ ? edgeModel_->lineCount() : 0; }
  const CovisibilityGraph& covisibilityGraph() const { return covisibilityGraph_; }
  const RandomForest& forest() const { return forest_; }
  const ObservationIndex& observationIndex() const { return mapFramePoints_; }
  const std::set<ObservationPair>& pendingOutliers() const { return pendingOutliers_; }
  MapContentInfo contentInfo() const;

  // The key frames best placed to see what a camera at pose `query` sees: score
  // cos(angle between the optical axes) / exp(distance of the centres), best first (ties:
  // the later added first; NaN scores last); the first max(count, 1) of them.
  std::vector<KeyFrame> closestKeyFrames(const TooN::SE3<float>& query, unsigned count) const;
  // The key frames that share most points with `keyFrame` (at most `count`, the largest
  // share first), then `keyFrame` itself when includeSelf is set.
  std::vector<KeyFrame> covisibleKeyFrames(const KeyFrame& keyFrame, unsigned count,
                                           bool includeSelf) const;
  // The look-ups throw std::out_of_range "invalid map<K, T> key" for absent entries.
  Measurement& findMeasurement(const MapPoint& point, const KeyFrame& keyFrame);
  const Measurement& findMeasurement(const MapPoint& point, const KeyFrame& keyFrame) const;
  const PointObservations& observationsOfPoint(const MapPoint& point) const;
  const KeyFrameObservations& observationsInKeyFrame(const KeyFrame& keyFrame) const;
  bool hasKeyFrame(const KeyFrame& keyFrame) const;
  bool hasMapPoint(const MapPoint& point) const;
  bool hasMeasurement(const MapPoint& point, const KeyFrame& keyFrame) const;
  // Nearest map point per feature through the forest (set = position of the point in the
  // list the forest was last built from, query = position of the feature).
  std::vector<ForestMatch> matchDescriptors(
      const std::vector<std::shared_ptr<FeaturePoint>>& features, float ratio,
      int32_t maxDistance) const;

 private:
  static int32_t freshRevision(int32_t current);

  CovisibilityGraph covisibilityGraph_;
  std::vector<KeyFrame> keyFrames_;  // in the order they were added
  MapScales mapScale_;
  std::string mapName_;
  ObservationIndex mapFramePoints_;
  std::vector<MapPoint> points_;
  RandomForest forest_{kDescriptorWords, kForestTrees, kForestRebuildLimit};
  bool useRandomForest_ = false;
  bool useUnifiedCoordSystem_ = false;
  std::vector<unsigned char> thumbnail_;
  double physicalSize_ = -1.0;  // -1 when not given
  int32_t mapVersion_ = kCurrentVersion;
  std::shared_ptr<EdgeModel> edgeModel_;
  std::set<ObservationPair> pendingOutliers_;  // outlier observations waiting to be dropped
  bool enabled_ = false;
  // Set under read holds by the mapping back end, cleared under the write hold.
  mutable std::atomic<bool> pointsChanged_{false};
  int32_t keyFrameCount_ = 0;
  std::mutex pointMutex_;  // serialises addMapPoints and removeMapPoints (after the write hold)
  int32_t revision_ = 0;   // changes whenever key frames, points, observations or coordinates do
};

}  // namespace velmar
