/*
 * Holds a map's key frames, points and the observations joining them, and keeps several structures
 * in step. The observation index has two sides, key frame to points and point to key frames; the
 * covisibility graph is fed from the second side and addresses key frames by index number. Adding,
 * removing and moving content updates these together and raises the revision, by which others
 * notice a change. Outlier observations are queued first and leave the index during the next point
 * removal. Scales, forest and content summary are derived from the points and observations.
 */
#include "engine/map/map.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/map/descriptor_words.h"

namespace velmar {

namespace {

// The message every observation look-up throws for an absent entry.
[[noreturn]] void missingEntry() { throw std::out_of_range("invalid map<K, T> key"); }

// Serves const and non-const containers alike, since auto& takes over the constness of the entry
// found. Unlike operator[], it throws for an absent key and so cannot add an empty entry by
// accident.
template <class Container, class Key>
auto& entryOf(Container& container, const Key& key) {
  const auto entry = container.find(key);
  if (entry == container.end()) missingEntry();
  return entry->second;
}

// The indexes of a point's observers, in the observers' order: a view over the observer map,
// nothing copied. Written out by hand because clang 14 (the fuzz build's compiler) cannot
// compile libstdc++ 12's std::views over a map.
class ObserverIndexes {
 public:
  // Keeps a reference, so the view must not outlive the observer map, and the map must not lose
  // entries while the view is being walked.
  explicit ObserverIndexes(const Map::PointObservations& observers) : observers_(observers) {}

  // Offers just what a range-based for loop needs: dereference, increment and inequality.
  // Dereferencing returns the index by value, because it is computed from the key.
  class Iterator {
   public:
    explicit Iterator(Map::PointObservations::const_iterator position) : position_(position) {}
    int32_t operator*() const { return position_->first.index(); }
    Iterator& operator++() {
      ++position_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return position_ != other.position_; }

   private:
    Map::PointObservations::const_iterator position_;
  };

  Iterator begin() const { return Iterator(observers_.begin()); }
  Iterator end() const { return Iterator(observers_.end()); }

 private:
  const Map::PointObservations& observers_;
};

ObserverIndexes observerIndexes(const Map::PointObservations& observers) {
  return ObserverIndexes(observers);
}

// Orders by index, whereas the sets and maps in this file use MapPoint's own operator<.
bool byIndex(const MapPoint& a, const MapPoint& b) { return a.index() < b.index(); }

}  // namespace

Map::Map() = default;

Map::~Map() { clear(); }

// The counter is shared by all maps of the process. Since maps also raise their own revision by
// plain increments, a number from the counter may equal the current one, and the loop then draws
// another. With a current revision of 1, a first draw of 1 is rejected and 2 is returned.
int32_t Map::freshRevision(int32_t current) {
  static std::atomic<int32_t> revisions{0};
  // fetch_add returns the value before the addition, so the 1 is added again and the first number
  // is 1. Relaxed order is enough, since the number carries no other data with it.
  int32_t fresh = revisions.fetch_add(1, std::memory_order_relaxed) + 1;
  while (fresh == current) fresh = revisions.fetch_add(1, std::memory_order_relaxed) + 1;
  return fresh;
}

Map& Map::operator=(const Map& source) {
  mapVersion_ = source.mapVersion_;
  // Self-assignment skips the containers, but the steps after this block still run, so the map
  // gets a new revision even then.
  if (&source != this) {
    covisibilityGraph_ = source.covisibilityGraph_;
    // Copies handles, not key-frame content: both maps then refer to the same KeyFrameData, and a
    // pose changed through one is seen through the other.
    keyFrames_ = source.keyFrames_;
    mapScale_ = source.mapScale_;
    mapName_ = source.mapName_;
    mapFramePoints_.directMap = source.mapFramePoints_.directMap;
    mapFramePoints_.inverseMap = source.mapFramePoints_.inverseMap;
    points_ = source.points_;
    forest_ = source.forest_;
    thumbnail_ = source.thumbnail_;
  }
  useRandomForest_ = source.useRandomForest_;
  useUnifiedCoordSystem_ = source.useUnifiedCoordSystem_;
  physicalSize_ = source.physicalSize_;
  enabled_ = source.enabled_;
  // An atomic cannot be copy-assigned from another atomic, so the value is read and stored
  // explicitly.
  pointsChanged_.store(source.pointsChanged(), std::memory_order_relaxed);
  keyFrameCount_ = source.keyFrameCount_;
  // A copy is new content for whoever compares revisions.
  revision_ = freshRevision(source.revision_);
  edgeModel_ = source.edgeModel_;
  return *this;
}

// keyFrameCount_ is kept beside the vector and has to change together with it; the removing
// methods subtract the number of entries they erased.
void Map::addKeyFrame(const KeyFrame& keyFrame) {
  keyFrames_.push_back(keyFrame);
  ++keyFrameCount_;
  ++revision_;
}

// The lock covers points_ while it may reallocate; removeMapPoints takes the same mutex. The
// observation index is not touched here, so new points have no observers until addObservations is
// called.
void Map::addMapPoints(const std::vector<MapPoint>& newPoints) {
  std::lock_guard<std::mutex> lock(pointMutex_);
  const std::size_t size = points_.size() + newPoints.size();
  if (points_.capacity() < size) points_.reserve(size);
  points_.insert(points_.end(), newPoints.begin(), newPoints.end());
  ++revision_;
}

void Map::addObservations(const std::vector<Observation>& observations) {
  // The index's add, written out. The inverse side (which the covisibility graph reads) is
  // written at once; the direct side is gathered per key frame and merged into each key
  // frame's entries in one pass at the end, so that a key frame's observations in any order
  // cost no more than appended ones. Nothing reads the direct side in between.
  std::map<KeyFrame, std::vector<std::pair<MapPoint, Measurement>>> byKeyFrame;
  const KeyFrame* lastKeyFrame = nullptr;
  std::vector<std::pair<MapPoint, Measurement>>* gathered = nullptr;
  for (const auto& [keyFrame, point, measurement] : observations) {
    // operator[] creates the observer list when the point is new. The measurement is stored before
    // the graph is told, so the observers passed to it already include this key frame.
    PointObservations& observers = mapFramePoints_.inverseMap[point];
    observers[keyFrame] = measurement;
    // A run of observations from one key frame looks up its list once. Both pointers stay valid:
    // one points into the unchanged input, the other into a std::map, whose elements do not move
    // when others are inserted.
    if (lastKeyFrame == nullptr || !(*lastKeyFrame == keyFrame)) {
      gathered = &byKeyFrame[keyFrame];
      lastKeyFrame = &keyFrame;
    }
    gathered->emplace_back(point, measurement);
    covisibilityGraph_.addObservation(keyFrame.index(), observerIndexes(observers));
  }
  for (auto& [keyFrame, entries] : byKeyFrame) {
    // In point order; of one point observed twice in the list the later measurement wins.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Compacts equal points in place. Sorted entries p1:a, p1:b, p2:c become p1:b, p2:c: the
    // second overwrites the value of the first, and the third moves down to slot 1. The stable
    // sort is what keeps b after a.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (kept > 0 && entries[kept - 1].first == entries[i].first) {
        entries[kept - 1].second = std::move(entries[i].second);
      } else {
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
      }
    }
    entries.resize(kept);
    // assignSorted relies on the order and uniqueness established above. operator[] adds the key
    // frame to the direct side when this is its first observation.
    mapFramePoints_.directMap[keyFrame].assignSorted(std::move(entries));
  }
  ++revision_;
}

// Queues the pair and leaves the index alone, so the observation stays visible to look-ups until
// removeMapPoints works through the queue.
void Map::addOutlierObservation(const KeyFrame& keyFrame, const MapPoint& point) {
  pendingOutliers_.emplace(keyFrame, point);
}

// Reorders both the map's points and the caller's list by index. It holds pointMutex_ throughout,
// so it must not be called by code that already holds that mutex.
void Map::removeMapPoints(std::vector<MapPoint>& listed) {
  std::lock_guard<std::mutex> lock(pointMutex_);
  std::stable_sort(points_.begin(), points_.end(), byIndex);
  std::stable_sort(listed.begin(), listed.end(), byIndex);
  // A set makes each membership test in the pass logarithmic, and a point listed twice counts
  // once.
  const std::set<MapPoint> toRemove(listed.begin(), listed.end());

  // One pass over the points: listed ones leave the index, the graph and the vector; the
  // others move down. A point missing from the index stops the pass with the points before it
  // removed and the rest kept.
  // The points leave the index together after the pass (one walk of each observer's entries);
  // removing one point's observations does not change another's observers.
  std::size_t kept = 0;
  // Declared outside the try block because the handler carries on from the point at which the pass
  // stopped.
  std::size_t next = 0;
  std::vector<MapPoint> removed;
  try {
    for (; next < points_.size(); ++next) {
      const MapPoint& point = points_[next];
      if (toRemove.contains(point)) {
        // Looked up before the point is added to `removed`, so a point that makes this throw is
        // not treated as removed. The graph needs the observers while they are still in the index.
        const PointObservations& observers = entryOf(mapFramePoints_.inverseMap, point);
        covisibilityGraph_.removeMapPoint(observerIndexes(observers));
        // Copies the handle, because a later kept point may be moved into this slot.
        removed.push_back(point);
        continue;
      }
      if (kept != next) points_[kept] = std::move(points_[next]);
      ++kept;
    }
  } catch (...) {
    // Finishes the work for the points before the failure. With points A, B, C, D and B, C listed,
    // C missing from the index, B is removed and C and D move down, leaving A, C, D. The exception
    // then goes on to the caller, with the outlier queue still unprocessed.
    mapFramePoints_.removeMapPoints(removed);
    for (; next < points_.size(); ++next) {
      if (kept != next) points_[kept] = std::move(points_[next]);
      ++kept;
    }
    points_.resize(kept);
    throw;
  }
  points_.resize(kept);
  // Has to follow the pass, which reads the observers of each listed point from this index.
  mapFramePoints_.removeMapPoints(removed);

  // The queued outliers are sorted by key frame, then point: each key frame's run leaves its
  // entries in one pass.
  for (auto run = pendingOutliers_.begin(); run != pendingOutliers_.end();) {
    // Refers into the queue itself, which is why the queue is cleared after the loop and not run
    // by run.
    const KeyFrame& keyFrame = run->first;
    std::vector<MapPoint> points;
    for (; run != pendingOutliers_.end() && run->first == keyFrame; ++run) {
      const auto observers = mapFramePoints_.inverseMap.find(run->second);
      // Either side of the index may no longer hold the pair, for instance because its point was
      // removed a moment ago, so both sides are looked up with find instead of a throwing access.
      if (observers != mapFramePoints_.inverseMap.end()) observers->second.erase(keyFrame);
      points.push_back(run->second);
    }
    const auto observed = mapFramePoints_.directMap.find(keyFrame);
    // eraseSorted needs the points in order; they are, because they were collected in the queue's
    // order.
    if (observed != mapFramePoints_.directMap.end()) observed->second.eraseSorted(points);
  }
  pendingOutliers_.clear();
  pointsChanged_.store(false, std::memory_order_relaxed);
  ++revision_;
}

// Removes the key frame and also the points that too few key frames observe. The count is taken
// before the removal and so includes this key frame: with maxObservations 2, a point seen here and
// in one other key frame goes, and one seen in three stays.
void Map::removeKeyFrame(const KeyFrame& keyFrame, int maxObservations) {
  std::vector<MapPoint> removal;
  if (hasKeyFrame(keyFrame)) {
    const KeyFrameObservations observed = mapFramePoints_.directMap.at(keyFrame);
    for (const auto& entry : observed) {
      const MapPoint& point = entry.first;
      const auto observers = mapFramePoints_.inverseMap.find(point);
      const std::size_t count =
          observers == mapFramePoints_.inverseMap.end() ? 0 : observers->second.size();
      // The count is converted to a signed type because comparing it unsigned would turn a
      // negative maxObservations into a huge limit and remove every observed point.
      if (static_cast<long long>(count) <= maxObservations) {
        point->bad = true;
        removal.push_back(point);
      }
    }
  }
  covisibilityGraph_.removeKeyFrame(keyFrame.index());
  mapFramePoints_.removeKeyFrame(keyFrame);
  // The key frame's queued outliers go before removeMapPoints works through the queue, so no
  // removed key frame is looked up there.
  std::erase_if(pendingOutliers_,
                [&keyFrame](const ObservationPair& pair) { return pair.first == keyFrame; });
  // Runs even with an empty list, so removing a key frame also applies the queued outliers and
  // raises the revision.
  removeMapPoints(removal);
  // std::erase returns how many entries it removed, so the counter does not change for a key frame
  // the map did not hold.
  keyFrameCount_ -= static_cast<int32_t>(std::erase(keyFrames_, keyFrame));
}

// Throws std::out_of_range at the first point without an entry in the index; the pairs before it
// have been removed by then.
void Map::removeObservations(const std::vector<ObservationPair>& pairs) {
  for (const auto& [keyFrame, point] : pairs) {
    const PointObservations& observers = entryOf(mapFramePoints_.inverseMap, point);
    // The graph is told before the index changes, so the observers it receives still include the
    // key frame being removed.
    covisibilityGraph_.removeObservation(keyFrame.index(), observerIndexes(observers));
    if (mapFramePoints_.contains(keyFrame, point)) {
      mapFramePoints_.removeObservation(keyFrame, point);
    }
  }
  ++revision_;
}

// Empties the content but keeps the map version and the flags for the forest and the coordinate
// system. The revision goes on counting instead of restarting, so the emptied map is seen as
// changed.
void Map::clear() {
  enabled_ = false;
  points_.clear();
  mapFramePoints_.clear();
  pointsChanged_.store(false, std::memory_order_relaxed);
  keyFrames_.clear();
  keyFrameCount_ = 0;
  covisibilityGraph_.clear();
  mapScale_ = MapScales();
  forest_.reset(kDescriptorWords, kForestRebuildLimit);
  pendingOutliers_.clear();
  thumbnail_.clear();
  edgeModel_.reset();
  physicalSize_ = -1.0;
  mapName_.clear();
  ++revision_;
}

void Map::pruneUnobserved() {
  const auto& direct = mapFramePoints_.directMap;
  // Must come before the graph is rebuilt below: every key frame that remains has an entry on the
  // direct side, so at() cannot throw there.
  keyFrameCount_ -= static_cast<int32_t>(std::erase_if(
      keyFrames_, [&](const KeyFrame& keyFrame) { return !direct.contains(keyFrame); }));
  std::erase_if(points_, [&](const MapPoint& point) {
    // The null test comes first because point->bad reads through the data pointer. With no
    // observations at all, every point is dropped.
    return point.data == nullptr || direct.empty() || !mapFramePoints_.inverseMap.contains(point) ||
           point->bad;
  });

  // An empty graph is rebuilt by replaying the observations as if they were being added one by
  // one. For a point seen by key frames 3 and 7, in that order, the graph first gets 3 with the
  // observers {3}, then 7 with {3, 7}.
  if (covisibilityGraph_.isEmpty()) {
    std::map<MapPoint, std::vector<int32_t>> observersSoFar;
    for (const KeyFrame& keyFrame : keyFrames_) {
      for (const auto& entry : direct.at(keyFrame)) {
        std::vector<int32_t>& observers = observersSoFar[entry.first];
        observers.push_back(keyFrame.index());
        covisibilityGraph_.addObservation(keyFrame.index(), observers);
      }
    }
  }

  useRandomForest_ = true;
  // The forest must hold one descriptor set per point. When the counts differ, or it holds no
  // descriptors, it is trained again on the points that are left.
  if (!points_.empty() &&
      (forest_.descriptors.empty() || forest_.descriptors_split.size() != points_.size())) {
    buildForest(points_, kPruningForestTrees, -1);
  }
  // A negative depth marks scales that have not been computed, since computeScales starts
  // medianDepth at zero; scales already computed are kept.
  if (mapScale_.medianDepth < 0.0) mapScale_ = computeScales();
}

void Map::buildForest(const std::vector<MapPoint>& forestPoints, int32_t treeCount,
                      int32_t ownerId) {
  // The reset comes before the early return, so an empty point list leaves an untrained forest and
  // not the previous one.
  forest_.resetWithTrees(kDescriptorWords, treeCount, kForestRebuildLimit);
  if (forestPoints.empty()) return;
  std::vector<std::vector<uint32_t>> sets(forestPoints.size());
  for (std::size_t i = 0; i < forestPoints.size(); ++i) {
    // Set i belongs to point i, so the order of forestPoints decides which set number stands for
    // which point. Four bytes make one word, so a 32-byte descriptor takes 8 words.
    const std::vector<unsigned char>& descriptor = forestPoints[i]->descriptor;
    sets[i].reserve(descriptor.size() / 4);
    appendDescriptorWords(descriptor.data(), descriptor.size(), sets[i]);
  }
  forest_.train(sets, ownerId);
}

void Map::resetForest() { forest_.reset(kDescriptorWords, kForestRebuildLimit); }

// Key frames, points and edge model have to change by the same factor, or the points would no
// longer project to where they were observed. The scales are updated last because they depend on
// the new positions.
void Map::scale(double factor) {
  for (const KeyFrame& keyFrame : keyFrames_) keyFrame.scale(factor);
  for (const MapPoint& point : points_) point.scale(factor);
  if (edgeModel_) edgeModel_->scale(factor);
  updateScales();
  ++revision_;
}

// The key frames take up the move in their poses and the points in their positions, so what each
// camera sees stays the same up to rounding.
void Map::transform(const TooN::SE3<float>& transform) {
  for (const KeyFrame& keyFrame : keyFrames_) keyFrame.transform(transform);
  for (const MapPoint& point : points_) point.transform(transform);
  if (edgeModel_) edgeModel_->transform(transform);
  updateScales();
  ++revision_;
}

MapScales Map::computeScales() const {
  MapScales scales;
  double n = 0.0;
  double sum[3] = {0.0, 0.0, 0.0};
  double sumOfSquares[3] = {0.0, 0.0, 0.0};
  // The pointers let one loop over the axes fill the separately named fields of the result.
  double* minimum[3] = {&scales.xMin, &scales.yMin, &scales.zMin};
  double* maximum[3] = {&scales.xMax, &scales.yMax, &scales.zMax};
  for (const MapPoint& point : points_) {
    // Bad points count neither towards the extremes nor towards n, the divisor of the averages.
    if (point->bad) continue;
    for (int axis = 0; axis < 3; ++axis) {
      const double value = point.worldPos()[axis];
      *minimum[axis] = std::min(*minimum[axis], value);
      *maximum[axis] = std::max(*maximum[axis], value);
      sum[axis] += value;
      sumOfSquares[axis] += value * value;
    }
    n += 1.0;
  }
  double* average[3] = {&scales.xAvg, &scales.yAvg, &scales.zAvg};
  double* sigma[3] = {&scales.xSigma, &scales.ySigma, &scales.zSigma};
  // The deviation is sqrt(n * sum of squares - square of the sum) / n. For the values 1 and 3 that
  // is sqrt(2 * 10 - 16) / 2 = 1.
  for (int axis = 0; axis < 3; ++axis) {
    *average[axis] = sum[axis] / n;
    // Rounding can make the difference slightly negative when the values are all equal.
    *sigma[axis] = std::sqrt(std::max(0.0, n * sumOfSquares[axis] - sum[axis] * sum[axis])) / n;
  }

  // The value stored is a mean, taken over observations and not over points: a point seen by three
  // key frames counts three times, once with its depth in each camera. It stays 0 when there are
  // no observations.
  scales.medianDepth = 0.0;
  if (!keyFrames_.empty()) {
    double depthSum = 0.0;
    std::size_t depthCount = 0;
    for (const KeyFrame& keyFrame : keyFrames_) {
      const auto observed = mapFramePoints_.directMap.find(keyFrame);
      if (observed == mapFramePoints_.directMap.end()) continue;
      const TooN::Matrix<3, 3, float> rotation =
          keyFrame.camFromWorld().get_rotation().get_matrix();
      const TooN::Vector<3, float> translation = keyFrame.camFromWorld().get_translation();
      for (const auto& entry : observed->second) {
        const TooN::Vector<3, float> inCamera = rotation * entry.first.worldPos() + translation;
        depthSum += inCamera[2];
        ++depthCount;
      }
    }
    if (depthCount > 0) scales.medianDepth = depthSum / static_cast<double>(depthCount);
  }
  return scales;
}

MapContentInfo Map::contentInfo() const {
  MapContentInfo info;
  info.mapName = mapName_;
  info.mapVersion = mapVersion_;
  info.nbOfKeyframes = keyFrameCount_;
  info.nbOfPoints = static_cast<int32_t>(points_.size());
  info.nbOfEdges = static_cast<int32_t>(edgeModelLineCount());
  info.physicalSize = physicalSize_;
  info.thumbnail = thumbnail_;
  info.useUnifiedCoordSystem = useUnifiedCoordSystem_;
  info.points.reserve(points_.size());
  info.pointNormals.reserve(points_.size());
  bool anyNormal = false;
  for (const MapPoint& point : points_) {
    info.points.push_back(point.worldPos());
    info.pointNormals.push_back(point.normal());
    // Written as not equal to zero, so a NaN component counts as a normal too. If every normal is
    // zero the list is emptied; otherwise it has one entry per point, zero ones included.
    for (int i = 0; i < 3; ++i) anyNormal = anyNormal || !(point.normal()[i] == 0.0f);
  }
  if (!anyNormal) info.pointNormals.clear();
  return info;
}

// Ranks key frames by how well they share the query's viewing direction and position. The score is
// the cosine between the viewing axes divided by e to the distance: the same direction at distance
// 1 scores about 0.37, while a direction 60 degrees off at the same place scores 0.5 and comes
// first.
std::vector<KeyFrame> Map::closestKeyFrames(const TooN::SE3<float>& query, unsigned count) const {
  struct Ranked {
    float score;
    std::size_t position;  // in keyFrames
  };
  const TooN::Matrix<3, 3, float> queryRotation = query.get_rotation().get_matrix();
  const TooN::Vector<3, float> queryTranslation = query.get_translation();
  std::vector<Ranked> ranking;
  ranking.reserve(keyFrames_.size());
  for (std::size_t i = 0; i < keyFrames_.size(); ++i) {
    const TooN::SE3<float>& pose = keyFrames_[i].camFromWorld();
    const TooN::Matrix<3, 3, float> rotation = pose.get_rotation().get_matrix();
    // The pose maps world to camera, so the camera centre in the world is minus the transposed
    // rotation times the translation.
    const TooN::Vector<3, float> centre = -(rotation.T() * pose.get_translation());
    // Taking the centre into the query camera's frame puts the query at the origin, so the length
    // of the result is the distance between the two cameras.
    const float distance =
        std::sqrt(static_cast<float>(TooN::norm_sq(queryRotation * centre + queryTranslation)));
    // Row 2 of a world-to-camera rotation is the camera's z axis in world coordinates. Both rows
    // have unit length, so their product is the cosine.
    const float cosAngle = queryRotation[2] * rotation[2];
    ranking.push_back({cosAngle / std::exp(distance), i});
  }
  // Best score first, NaN last; among equal scores the key frame added later comes first.
  std::sort(ranking.begin(), ranking.end(), [](const Ranked& a, const Ranked& b) {
    const bool aNumber = !std::isnan(a.score);
    const bool bNumber = !std::isnan(b.score);
    if (aNumber != bNumber) return aNumber;
    if (aNumber && a.score != b.score) return a.score > b.score;
    return a.position > b.position;
  });
  // A count of 0 is treated as 1, and a count beyond the number of key frames returns them all. An
  // empty map gives an empty result.
  const std::size_t wanted = std::min<std::size_t>(std::max(count, 1u), ranking.size());
  std::vector<KeyFrame> closest;
  closest.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) closest.push_back(keyFrames_[ranking[i].position]);
  return closest;
}

std::vector<KeyFrame> Map::covisibleKeyFrames(const KeyFrame& keyFrame, unsigned count,
                                              bool includeSelf) const {
  std::vector<KeyFrame> covisible;
  for (const int32_t index : covisibilityGraph_.neighbours(keyFrame.index(), count)) {
    // The graph knows index numbers, so each is looked up among the key frames. An index the map
    // does not hold is skipped, and the result can then be shorter than `count`.
    const auto found = std::ranges::find(keyFrames_, index, &KeyFrame::index);
    if (found != keyFrames_.end()) covisible.push_back(*found);
  }
  // The key frame itself goes last and comes on top of the `count` neighbours asked for.
  if (includeSelf) covisible.push_back(keyFrame);
  return covisible;
}

// Throws std::out_of_range if the key frame has no entry or does not observe the point. The
// reference gives direct access to the stored measurement on the key-frame side, while the point
// side holds a copy of its own.
Measurement& Map::findMeasurement(const MapPoint& point, const KeyFrame& keyFrame) {
  return entryOf(entryOf(mapFramePoints_.directMap, keyFrame), point);
}

const Measurement& Map::findMeasurement(const MapPoint& point, const KeyFrame& keyFrame) const {
  return entryOf(entryOf(mapFramePoints_.directMap, keyFrame), point);
}

const Map::PointObservations& Map::observationsOfPoint(const MapPoint& point) const {
  return entryOf(mapFramePoints_.inverseMap, point);
}

const Map::KeyFrameObservations& Map::observationsInKeyFrame(const KeyFrame& keyFrame) const {
  return entryOf(mapFramePoints_.directMap, keyFrame);
}

bool Map::hasKeyFrame(const KeyFrame& keyFrame) const {
  return !mapFramePoints_.directMap.empty() && mapFramePoints_.directMap.contains(keyFrame);
}

// Answers from the index and not from points_, so a point added without observations is not
// reported.
bool Map::hasMapPoint(const MapPoint& point) const {
  return !mapFramePoints_.directMap.empty() && mapFramePoints_.inverseMap.contains(point);
}

bool Map::hasMeasurement(const MapPoint& point, const KeyFrame& keyFrame) const {
  return mapFramePoints_.contains(keyFrame, point);
}

std::vector<ForestMatch> Map::matchDescriptors(
    const std::vector<std::shared_ptr<FeaturePoint>>& features, float ratio,
    int32_t maxDistance) const {
  // One query of exactly the forest's descriptor length per feature, so that query q is
  // feature q whatever the descriptors' lengths (longer ones are cut, shorter ones padded).
  const std::size_t queryBytes = static_cast<std::size_t>(kDescriptorWords) * 4;
  std::vector<uint32_t> query;
  query.reserve(features.size() * kDescriptorWords);
  std::vector<unsigned char> bytes(queryBytes);
  for (const auto& feature : features) {
    // The buffer is reused, so it is cleared for every feature; otherwise a short descriptor would
    // keep the tail of the one before it.
    std::fill(bytes.begin(), bytes.end(), 0);
    std::copy_n(feature->descriptor.begin(), std::min(queryBytes, feature->descriptor.size()),
                bytes.begin());
    appendDescriptorWords(bytes.data(), queryBytes, query);
  }
  // Passing the full tree count makes the search use every tree of the forest.
  return forest_.match(query, forest_.treeCount(), ratio, maxDistance);
}

}  // namespace velmar
