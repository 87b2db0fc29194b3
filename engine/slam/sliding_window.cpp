/*
 * Picks the key frames a tracker works with and keeps one tracking point per good map point they
 * see. Updates run under updateMutex_: they gather candidates from the reference pose and from the
 * inliers' votes, and rebuild only when the set differs from the current one. A rebuild fills
 * pointMap_ and leaves a finished list in rebuiltPoints_, which the tracker's next
 * trackingPointList() swaps in before applying the staged values. Points that drop out of the list
 * stay in pointMap_ and so keep their tracking state.
 */
#include "engine/slam/sliding_window.h"

#include <TooN/so3.h>

#include <algorithm>
#include <cfloat>
#include <unordered_set>

#include "engine/map/map_guards.h"

namespace velmar {

namespace {

// Camera centre -R^T t and the rotation vector of R^T of a camera-from-world pose.
void viewOf(const TooN::SE3<float>& camFromWorld, TooN::Vector<3, float>& centre,
            TooN::Vector<3, float>& rotation) {
  const TooN::SO3<float> worldFromCamera = camFromWorld.get_rotation().inverse();
  centre = -(worldFromCamera * camFromWorld.get_translation());
  rotation = worldFromCamera.ln();
}

}  // namespace

SlidingWindow::SlidingWindow(Map* map) : map(map) {}

SlidingWindow::~SlidingWindow() = default;

// Goes through trackingPointList(), so a call can swap in a waiting list and write staged values
// into the points as a side effect.
std::vector<MapPoint> SlidingWindow::inlierMapPoints() {
  std::vector<MapPoint> points;
  for (const std::shared_ptr<SDTrackingPoint>& point : trackingPointList()) {
    if (!point->isInlier) continue;
    MapPoint mapPoint = point->mapPoint();
    if (mapPoint.data) points.push_back(std::move(mapPoint));
  }
  return points;
}

void SlidingWindow::update() {
  const std::vector<MapPoint> inliers = inlierMapPoints();
  std::lock_guard<std::mutex> updateLock(updateMutex_);
  updateLocked(inliers);
}

void SlidingWindow::updateWithInliers(const std::vector<MapPoint>& inlierPoints) {
  std::lock_guard<std::mutex> updateLock(updateMutex_);
  updateLocked(inlierPoints);
}

void SlidingWindow::updateAround(const TooN::SE3<float>& camFromWorld,
                                 const std::vector<MapPoint>& inlierPoints) {
  std::lock_guard<std::mutex> updateLock(updateMutex_);
  // Pose and update share one lock, so no other update can run between them with a different pose.
  referencePose_ = camFromWorld;
  updateLocked(inlierPoints);
}

TooN::SE3<float> SlidingWindow::referencePose() const {
  std::lock_guard<std::mutex> updateLock(updateMutex_);
  return referencePose_;
}

void SlidingWindow::setReferencePose(const TooN::SE3<float>& camFromWorld) {
  std::lock_guard<std::mutex> updateLock(updateMutex_);
  referencePose_ = camFromWorld;
}

void SlidingWindow::updateLocked(const std::vector<MapPoint>& inlierPoints) {
  if (map == nullptr) return;
  const unsigned neighbourCount =
      trackerMode == kObjectTargetMode ? kObjectNeighbourCount : kNeighbourCount;

  // The two lookups have separate read holds and the map may change after either, so rebuild()
  // checks again that a key frame is still there.
  std::vector<KeyFrame> poseNeighbours;
  {
    MapReader reader(*map);
    poseNeighbours = reader.closestKeyFrames(referencePose_, neighbourCount);
  }

  std::vector<KeyFrame> trackingNeighbours;
  {
    MapReader reader(*map);
    std::vector<MapPoint> good;
    for (const MapPoint& point : inlierPoints) {
      if (!point.data) continue;
      if (point->bad) {
        // Only a note for the next rebuild, which sweeps bad points out; while the key-frame set
        // stays the same, the flag waits.
        hasBadPoints_ = true;
      } else {
        good.push_back(point);
      }
    }
    // One vote per inlier and observing key frame. Inliers seen by {A, B}, {B} and {B, C} give A
    // 1, B 3, C 1, so B's covisible neighbours are taken; on a tie the first in map order wins.
    std::map<KeyFrame, int> counts;
    for (const MapPoint& point : good) {
      if (!reader.hasMapPoint(point)) continue;
      for (const auto& [keyFrame, measurement] : reader.observationsOfPoint(point)) {
        ++counts[keyFrame];
      }
    }
    if (!counts.empty()) {
      auto best = counts.begin();
      for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (it->second > best->second) best = it;
      }
      trackingNeighbours = reader.covisibleKeyFrames(best->first, neighbourCount, true);
    }
  }

  std::set<KeyFrame> candidates(poseNeighbours.begin(), poseNeighbours.end());
  candidates.insert(trackingNeighbours.begin(), trackingNeighbours.end());
  replaceIfChanged(candidates);
}

void SlidingWindow::useAllKeyFrames() {
  std::lock_guard<std::mutex> updateLock(updateMutex_);
  if (map == nullptr) return;
  std::set<KeyFrame> candidates;
  {
    MapReader reader(*map);
    candidates.insert(reader.keyFrames().begin(), reader.keyFrames().end());
  }
  replaceIfChanged(candidates);
}

// With an unchanged set nothing is refreshed, so moved points or new observations in the same key
// frames reach the tracking points only at a later rebuild.
void SlidingWindow::replaceIfChanged(std::set<KeyFrame>& candidates) {
  if (candidates == keyFrames_) return;
  keyFrames_.swap(candidates);
  rebuild();
}

void SlidingWindow::rebuild() {
  ++rebuildCount_;
  MapReader reader(*map);
  if (hasBadPoints_) {
    std::lock_guard<std::mutex> pointMapLock(pointMapMutex_);
    std::erase_if(pointMap_, [](const auto& entry) { return entry.first.data && entry.first->bad; });
    hasBadPoints_ = false;
  }

  // The smallest positive normal float rather than zero, so the reciprocal below stays finite when
  // no point was listed or no response is positive.
  float maxResponse = FLT_MIN;
  std::vector<std::shared_ptr<SDTrackingPoint>> list;
  std::vector<double> responses;  // of the listed points, read under pointMapMutex_
  std::unordered_set<const MapPointData*> visited;

  for (const KeyFrame& keyFrame : keyFrames_) {
    if (!keyFrame.data || !reader.hasKeyFrame(keyFrame)) continue;
    TooN::Vector<3, float> centre;
    TooN::Vector<3, float> rotation;
    viewOf(keyFrame.camFromWorld(), centre, rotation);
    const std::vector<float> coefficients = keyFrame->cameraModel.distortionCoefficients();

    for (const auto& [point, measurement] : reader.observationsInKeyFrame(keyFrame)) {
      if (!point.data || point->bad) continue;
      std::lock_guard<std::mutex> pointMapLock(pointMapMutex_);
      // Creates an empty slot for an unknown point. That is also its first visit, so the slot is
      // filled before pointMapMutex_ is released.
      std::shared_ptr<SDTrackingPoint>& entry = pointMap_[point];
      if (visited.insert(point.get()).second) {
        // A new point is in no list yet, so its fields are written directly; a known one may be in
        // use by the tracker, so its values are staged.
        if (!entry) {
          entry = std::make_shared<SDTrackingPoint>(point);
          entry->sceneLevel = point.sourceLevel();
          entry->interestPoint.response = point.response();
          for (int i = 0; i < 4; ++i) {
            // Row by row: coefficients 0 to 3 go to (0,0), (0,1), (1,0) and (1,1), zero where
            // missing, from the key frame that first showed the point.
            entry->camDerivs(i / 2, i % 2) =
                i < static_cast<int>(coefficients.size()) ? coefficients[i] : 0.0f;
          }
          entry->normal = point.normal();
          entry->mapPointInitialized = point->isInitialized;
          entry->worldPos = point.worldPos();
        } else {
          entry->stage(point.worldPos(), point->isInitialized);
        }
        {
          std::lock_guard<std::mutex> pointLock(entry->mutex);
          // Cleared on the first visit only; later key frames append, so a point seen by three of
          // them ends with three observations.
          entry->observations.clear();
        }
        maxResponse = std::max(maxResponse, point.response());
        list.push_back(entry);
        responses.push_back(entry->interestPoint.response);
      }
      std::lock_guard<std::mutex> pointLock(entry->mutex);
      entry->observations.push_back(PointObservation{measurement.desc, centre, rotation,
                                                     measurement.level, measurement.orientation});
    }
  }

  // The maximum is known only after the loop. Responses 3, 6 and 1.5 give strengths of about 0.5,
  // 1 and 0.25.
  const float reciprocal = 1.0f / maxResponse;
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i]->stageStrength(responses[i] * reciprocal);
  }

  std::lock_guard<std::mutex> listLock(pointListMutex_);
  // Replaces a list the tracker has not taken yet. The separate flag is needed because an empty
  // list is also a valid result.
  rebuiltPoints_ = std::move(list);
  hasRebuiltList_ = true;
}

std::vector<std::shared_ptr<SDTrackingPoint>> SlidingWindow::trackingPointList() {
  std::vector<std::shared_ptr<SDTrackingPoint>> points;
  bool swapped = false;
  {
    std::lock_guard<std::mutex> listLock(pointListMutex_);
    if (hasRebuiltList_) {
      trackingPoints_.swap(rebuiltPoints_);
      rebuiltPoints_.clear();
      hasRebuiltList_ = false;
      swapped = true;
    }
    points = trackingPoints_;
  }
  if (swapped) {
    // Runs after pointListMutex_ is released, so that mutex is not held while the points are
    // written.
    for (const std::shared_ptr<SDTrackingPoint>& point : points) point->applyStaged();
  }
  return points;
}

std::shared_ptr<SDTrackingPoint> SlidingWindow::trackingPointOf(const MapPoint& point) {
  std::lock_guard<std::mutex> pointMapLock(pointMapMutex_);
  const auto it = pointMap_.find(point);
  return it == pointMap_.end() ? nullptr : it->second;
}

void SlidingWindow::resetTrackingPoints() {
  if (map == nullptr) return;
  // The read hold comes before pointMapMutex_, as in rebuild(); the opposite order could deadlock
  // with it.
  MapReader reader(*map);
  std::lock_guard<std::mutex> pointMapLock(pointMapMutex_);
  for (const auto& [mapPoint, point] : pointMap_) {
    if (!point) continue;
    point->inlierCount = 0;
    point->outlierCount = 0;
    point->scoreCloseToBoundary = 0.0;
    point->scoreTrackingCount = 0.0;
    point->scoreTracking = 0.0;
    point->scoreDistribution = 0.0;
    point->scoreReprojError = 0.0;
    point->trackingCount = 0;
    point->trackingRegressionCount = 0;
    point->trackingConfidence = 0.0;
    point->covError = TooN::Zeros;
    point->isInlier = false;
    point->found = false;
    point->confirmedInlier = false;
    point->kltFound = false;
    // An expired link means the map point is gone; the tracking point then keeps its last level
    // and response.
    const std::shared_ptr<MapPointData> data = point->mapPointData.lock();
    if (data) {
      point->sceneLevel = data->sourceLevel;
      point->interestPoint.response = data->response;
    }
  }
}

std::set<KeyFrame> SlidingWindow::keyFrameSet() const {
  std::lock_guard<std::mutex> updateLock(updateMutex_);
  return keyFrames_;
}

std::size_t SlidingWindow::rebuildCount() const {
  std::lock_guard<std::mutex> updateLock(updateMutex_);
  return rebuildCount_;
}

}  // namespace velmar
