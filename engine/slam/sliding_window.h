#pragma once

#include <TooN/se3.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "engine/map/key_frame.h"
#include "engine/map/map.h"
#include "engine/map/map_point.h"
#include "engine/map/sd_tracking_point.h"

namespace velmar {

// The working set of a SLAM tracker: the key frames near its pose (the pose's nearest ones and
// the covisible neighbourhood of the key frame that sees most of the tracked inliers) and one
// persistent SDTrackingPoint per good map point they observe. The tracker owns it; updates run
// on the tracker's thread or in the mapper's "UPDATE SLIDING WINDOW" task.
//
// Threads: `updateMutex` serialises updates. A rebuild on the mapper's worker never writes a
// field the tracker reads: new points are filled under `pointMapMutex`, values for known points
// are staged under each point's mutex, and the new list waits until the tracker takes it with
// trackingPointList(), which swaps it in and applies the staged values on the tracker's thread.
// Lock order: updateMutex, the map's hold, pointMapMutex or one point's mutex; pointListMutex
// last and alone.
class SlidingWindow {
 public:
  static constexpr int kNeighbourCount = 5;
  static constexpr int kObjectNeighbourCount = 10;  // trackerMode 11
  static constexpr int kObjectTargetMode = 11;

  explicit SlidingWindow(Map* map);
  ~SlidingWindow();
  SlidingWindow(const SlidingWindow&) = delete;
  SlidingWindow& operator=(const SlidingWindow&) = delete;

  // Recomputes the key-frame set around referencePose from the map and the inliers of the
  // tracking-point list; rebuilds the points when the set changed. Tracker thread.
  void update();
  // The same with the inliers' map points collected beforehand on the tracker's thread (the
  // mapper's task takes this form).
  void updateWithInliers(const std::vector<MapPoint>& inlierPoints);
  // Centres the window on the pose, then updates it as updateWithInliers does.
  void updateAround(const TooN::SE3<float>& camFromWorld,
                    const std::vector<MapPoint>& inlierPoints);
  // The map points of the list's inlier points that still exist. Tracker thread.
  std::vector<MapPoint> inlierMapPoints();
  // Makes every key frame of the map the window.
  void useAllKeyFrames();
  // The tracking point of a map point ever held by the window; empty when none. Callers hold
  // a read hold of the map.
  std::shared_ptr<SDTrackingPoint> trackingPointOf(const MapPoint& point);
  // Clears the per-frame tracking state of every point ever held, restoring sceneLevel and
  // the response from map points that still exist. Tracker thread.
  void resetTrackingPoints();
  // The one way trackers take the window's points: swaps in a rebuilt list and applies the
  // rebuild's staged values first. Returns a copy of the list. Tracker thread.
  std::vector<std::shared_ptr<SDTrackingPoint>> trackingPointList();
  // The current key-frame set.
  std::set<KeyFrame> keyFrameSet() const;
  std::size_t rebuildCount() const;

  // The camera-from-world pose the window is centred on (identity at first); any thread.
  TooN::SE3<float> referencePose() const;
  void setReferencePose(const TooN::SE3<float>& camFromWorld);

  Map* const map;        // not owned; read through MapReader guards only
  int trackerMode = 0;  // set by the owner once; 11 (object targets) doubles the neighbour counts

 private:
  void updateLocked(const std::vector<MapPoint>& inlierPoints);  // updateMutex_ held
  // Replaces keyFrames_ and rebuilds when the candidates differ. updateMutex_ held.
  void replaceIfChanged(std::set<KeyFrame>& candidates);
  void rebuild();  // updateMutex_ held

  std::set<KeyFrame> keyFrames_;    // guarded by updateMutex_
  TooN::SE3<float> referencePose_;  // guarded by updateMutex_
  mutable std::mutex updateMutex_;
  std::mutex pointListMutex_;     // guards trackingPoints_, rebuiltPoints_, hasRebuiltList_
  std::mutex pointMapMutex_;      // guards pointMap_
  std::vector<std::shared_ptr<SDTrackingPoint>> trackingPoints_;
  std::vector<std::shared_ptr<SDTrackingPoint>> rebuiltPoints_;  // waiting for the tracker
  bool hasRebuiltList_ = false;
  std::map<MapPoint, std::shared_ptr<SDTrackingPoint>> pointMap_;
  bool hasBadPoints_ = false;  // guarded by updateMutex_
  std::size_t rebuildCount_ = 0;  // guarded by updateMutex_
};

}  // namespace velmar
