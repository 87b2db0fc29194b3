#pragma once

#include <TooN/se3.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/map/map.h"

namespace velmar {

// A read hold of a map for the guard's lifetime, and the map's queries. Lives on the stack of
// the operation that reads the map; references it returns are valid while it lives.
class MapReader : public ReadWriteAccess<Map>::Reader {
 public:
  explicit MapReader(const Map& map) : Reader(map) {}

  const std::vector<KeyFrame>& keyFrames() const { return object().keyFrames(); }
  const std::vector<MapPoint>& mapPoints() const { return object().mapPoints(); }
  const MapScales& scales() const { return object().scales(); }
  MapScales robustScales() const { return object().robustScales(); }
  std::string name() const { return object().name(); }
  std::vector<KeyFrame> closestKeyFrames(const TooN::SE3<float>& query, unsigned count) const {
    return object().closestKeyFrames(query, count);
  }
  std::vector<KeyFrame> covisibleKeyFrames(const KeyFrame& keyFrame, unsigned count,
                                           bool includeSelf) const {
    return object().covisibleKeyFrames(keyFrame, count, includeSelf);
  }
  const Measurement& findMeasurement(const MapPoint& point, const KeyFrame& keyFrame) const {
    return object().findMeasurement(point, keyFrame);
  }
  bool hasMeasurement(const MapPoint& point, const KeyFrame& keyFrame) const {
    return object().hasMeasurement(point, keyFrame);
  }
  const Map::PointObservations& observationsOfPoint(const MapPoint& point) const {
    return object().observationsOfPoint(point);
  }
  const Map::KeyFrameObservations& observationsInKeyFrame(const KeyFrame& keyFrame) const {
    return object().observationsInKeyFrame(keyFrame);
  }
  bool hasKeyFrame(const KeyFrame& keyFrame) const { return object().hasKeyFrame(keyFrame); }
  bool hasMapPoint(const MapPoint& point) const { return object().hasMapPoint(point); }
  std::vector<ForestMatch> matchDescriptors(
      const std::vector<std::shared_ptr<FeaturePoint>>& features, float ratio,
      int32_t maxDistance) const {
    return object().matchDescriptors(features, ratio, maxDistance);
  }
  bool isEnabled() const { return object().isEnabled(); }
  bool pointsChanged() const { return object().pointsChanged(); }
  int32_t revision() const { return object().revision(); }
  int32_t mapVersion() const { return object().mapVersion(); }
  // The one change allowed under a read hold.
  void setPointsChanged() const { object().setPointsChanged(); }
};

// A write hold of a map for the guard's lifetime, and the map's edits. A thread may make one
// while its own MapReader of the same map lives (an upgrade); only one thread at a time may
// upgrade on a map.
class MapWriter : public ReadWriteAccess<Map>::Writer {
 public:
  explicit MapWriter(Map& map) : Writer(map) {}

  void addKeyFrame(const KeyFrame& keyFrame) const { object().addKeyFrame(keyFrame); }
  void addObservations(const std::vector<Observation>& observations) const {
    object().addObservations(observations);
  }
  void addMapPoints(const std::vector<MapPoint>& points) const { object().addMapPoints(points); }
  void addOutlierObservation(const KeyFrame& keyFrame, const MapPoint& point) const {
    object().addOutlierObservation(keyFrame, point);
  }
  void removeMapPoints(std::vector<MapPoint>& points) const { object().removeMapPoints(points); }
  void removeKeyFrame(const KeyFrame& keyFrame, int maxObservations) const {
    object().removeKeyFrame(keyFrame, maxObservations);
  }
  void removeObservations(const std::vector<Map::ObservationPair>& pairs) const {
    object().removeObservations(pairs);
  }
  void scale(double factor) const { object().scale(factor); }
  void transform(const TooN::SE3<float>& transform) const { object().transform(transform); }
  void buildForest(const std::vector<MapPoint>& points, int32_t treeCount, int32_t ownerId) const {
    object().buildForest(points, treeCount, ownerId);
  }
  void resetForest() const { object().resetForest(); }
  void pruneUnobserved() const { object().pruneUnobserved(); }
  void clear() const { object().clear(); }
  void updateScales() const { object().updateScales(); }
  void setScales(const MapScales& scales) const { object().setScales(scales); }
  void setName(const std::string& name) const { object().setName(name); }
  void setThumbnail(const std::vector<unsigned char>& bytes) const { object().setThumbnail(bytes); }
  void setMapVersion(int32_t version) const { object().setMapVersion(version); }
  void setEnabled(bool enabled) const { object().setEnabled(enabled); }
  void setUseUnifiedCoordSystem(bool value) const { object().setUseUnifiedCoordSystem(value); }
  void bumpRevision() const { object().bumpRevision(); }
  void setPointsChanged() const { object().setPointsChanged(); }
  const std::vector<KeyFrame>& keyFrames() const { return object().keyFrames(); }
  const std::vector<MapPoint>& mapPoints() const { return object().mapPoints(); }
  // A copy: the caller goes on editing the map while it looks at the observers.
  Map::PointObservations observationsOfPoint(const MapPoint& point) const {
    return object().observationsOfPoint(point);
  }
};

}  // namespace velmar
