#pragma once

#include <TooN/se3.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/configuration/trevalon_configuration.h"
#include "engine/estimators/bundle_baal.h"
#include "engine/initialization/jacobian_test.h"
#include "engine/initialization/point_candidates.h"
#include "engine/frame/internal_stats.h"
#include "engine/map/key_frame.h"
#include "engine/map/map.h"
#include "engine/map/map_point.h"
#include "engine/map/map_scales.h"
#include "engine/slam/sliding_window.h"
#include "engine/tracking/cached_map_info.h"

namespace velmar {

class MapReader;
struct InitResult;
struct PoolTaskData;

// The mapping back end of SLAM tracking: grows and refines the shared map in named tasks on
// lane 1 of the engine's worker pool (one worker, so tasks of all mappers run one at a time,
// highest priority first), or inline on the caller's thread when synchronous. The task's
// priority is also its kind. Owned by the SLAM descriptor tracker or the hybrid tracker, whose
// frame thread calls the enqueuers, reset and the statistics; the map is touched only through
// MapReader and MapWriter guards.
//
// Lifetime: the destructor clears the callback and cancels the owner's pool work, which waits
// for a running task, so a bound task never outlives its mapper. Only this mapper's queued
// requests are ever dropped; the readiness test counts every owner's tasks.
class Trevalon {
 public:
  static constexpr unsigned kLane = 1;
  static constexpr int kAddKeyFramePriority = 6;
  static constexpr int kBundleAdjustLocalPriority = 5;
  static constexpr int kHandleBadPointsPriority = 4;
  static constexpr int kUpdateSlidingWindowPriority = 3;
  static constexpr int kRemoveRedundantKeyFramesPriority = 2;
  static constexpr const char* kAddKeyFrameName = "ADD KEYFRAME";
  static constexpr const char* kBundleAdjustLocalName = "BUNDLE ADJUST LOCAL";
  static constexpr const char* kHandleBadPointsName = "HANDLE BAD POINTS";
  static constexpr const char* kUpdateSlidingWindowName = "UPDATE SLIDING WINDOW";
  static constexpr const char* kRemoveRedundantKeyFramesName = "REMOVE REDUNDANT KEYFRAMES";
  static constexpr int kInitialPointThreshold = 50;
  static constexpr int kFixedPointThreshold = 35;

  Trevalon(Map* map, SlidingWindow* window, bool synchronous, int ownerId);
  ~Trevalon();
  Trevalon(const Trevalon&) = delete;
  Trevalon& operator=(const Trevalon&) = delete;

  // True when no key-frame insertion or adjustment task (priority 4 to 6) of any owner is
  // queued on lane 1 or running there unfinished: exactly when addKeyFrame would queue.
  bool isReadyForKeyFrame() const;
  // Queues "ADD KEYFRAME" when ready; otherwise the key frame is dropped.
  void addKeyFrame(const KeyFrame& keyFrame);
  // Queues "UPDATE SLIDING WINDOW" with the pose and the window's inlier map points, taken
  // here on the tracker's thread; replaces this mapper's queued window request.
  void updateSlidingWindow(const TooN::SE3<float>& camFromWorld);
  void queueBundleAdjustLocal(const KeyFrame& keyFrame);
  // Each replaces this mapper's queued request of its kind.
  void queueHandleBadPoints();
  void queueRemoveRedundantKeyFrames();

  // The window-pose task: centres the window on the pose and updates it. The first form
  // collects the inliers itself (tracker thread only).
  void applyWindowPose(const TooN::SE3<float>& camFromWorld);
  void applyWindowPose(const TooN::SE3<float>& camFromWorld,
                       const std::vector<MapPoint>& inlierPoints);

  // Back to an uninitialised mapper on an empty, enabled map; returns once this mapper's
  // running task has ended. Not from one of this mapper's tasks.
  void reset();
  // Adjusts the whole map; bad-point handling when that found outliers, else a summary update.
  void adjustWholeMap();
  // Point and key-frame counts into the frame's 3D target record, and the map status line.
  void writeStatistics(InternalStats::StatsCollection& statistics);

  // The summary (trevalon_map_info.cpp).
  // Recomputes `info` from the map (scene depths, robust scales, point lists) and calls the
  // callback with it, no lock held.
  void updateMapInfo();
  // The map's plain scales and counts into `info`; marks the mapper initialised. No callback.
  void refreshMapInfo();
  void copyMapInfo(CachedMapInfo& destination);
  MapScales mapScales() const;
  void pointCloud(std::vector<TooN::Vector<3, float>>& points) const;
  // Fixes every map point and lowers initializedPointThreshold to 35.
  void fixAllPoints();
  // Replaces the callback; a call in progress finishes with the callable it copied.
  void setMapInfoCallback(std::function<void(CachedMapInfo&)> callback);

  // The first map (trevalon_first_map.cpp). Status 5 adopts the map the initialiser built;
  // every other status resets the mapper first, then builds from two views (status 0) or from
  // a plane (any other status). Each way ends enabled, summarised and with its forest trained.
  void initializeMap(InitResult& init);
  // Frees the key frames' level images and takes the loaded map over as it is.
  void adoptLoadedMap(InitResult& init);
  // One uninitialised point per feature of the first key frame, placed on the plane z = 1 for
  // status 2 and z = 0 otherwise (features whose ray misses it within depth 15 are skipped).
  void initializeFromPlane(InitResult& init);
  // The matched inlier correspondences as initialised points seen by both key frames, adjusted
  // together; with `flagA`, scaled to a second key-frame median depth of 1 and turned so the
  // dominant plane is z = 0.
  void initializeFromTwoViews(InitResult& init);
  // The rigid transform putting the dominant plane of the map's points at z = 0 (identity when
  // none is found). The caller holds the read access.
  TooN::SE3<float>& dominantPlaneTransform(TooN::SE3<float>& transform,
                                           const MapReader& reader) const;

  // Task bodies of key-frame insertion and maintenance.
  // "ADD KEYFRAME" (trevalon_insertion.cpp): novelty, re-finding, promotion of uninitialised
  // points, the key frame with its observations, culling, new points, follow-up tasks.
  void insertKeyFrame(KeyFrame keyFrame);
  // False when the key frame lies within 1 % of the last key frame's median depth, or close to
  // some key frame and looking nearly its way.
  bool isKeyFrameNovel(const KeyFrame& keyFrame) const;
  // Flags bad the recent points not confirmed since (once the map is initialised), and forgets
  // those that left the map. A step of insertKeyFrame.
  void cullRecentPoints();
  // "BUNDLE ADJUST LOCAL" (trevalon_adjustment.cpp): the key frame and its 5 most covisible
  // neighbours with their initialised points, then the uninitialised points alone; decides
  // when the map becomes initialised.
  void bundleAdjustLocalWindow(KeyFrame keyFrame);
  // "HANDLE BAD POINTS": removes the points flagged bad when the map says points changed.
  void handleBadPoints();
  // "REMOVE REDUNDANT KEYFRAMES": removes key frames whose points three other key frames see
  // at the same level, one at a time, the best scoring first.
  void removeRedundantKeyFrames();
  // (score, key frame) for every key frame that may be removed, in map order. The caller
  // holds a read hold.
  std::vector<std::pair<float, KeyFrame>> redundancyScores() const;

  // The Jacobian test with the constants of the mode: rotation mode or normal mode, the
  // latter with a smaller shift until the map is initialised.
  bool jacobianTest(const KeyFrame& current, const KeyFrame& reference,
                    const TooN::Vector<3, float>& point, const float observed[2],
                    bool rotationMode, float& error) const;
  JacobianTestSettings jacobianTestSettings(bool rotationMode, double baselineRatio) const;

  // Re-finds the map's good points in a key frame not yet in the map (trevalon_keyframes.cpp):
  // one (key frame, point, measurement) per point found and, at the same index, the earlier
  // observation seeing it under the largest parallax (the key frame itself with an empty
  // measurement when there is none). Resets `featureFlags` to one flag per feature, set for
  // the features the re-found points took.
  int findMapPointsInKeyFrame(const KeyFrame& keyFrame, std::vector<Observation>& observations,
                              std::vector<bool>& featureFlags,
                              std::vector<std::pair<KeyFrame, Measurement>>& references);
  // Fixes the adjustment's gauge among the key frames: the first key frame when listed and the
  // one with the smallest mean reprojection error, else the two smallest. latestKeyFrame stays
  // free.
  void selectFixedKeyFrames(const std::vector<KeyFrame>& keyFrames);

  // New points of a key frame in the map (trevalon_new_points.cpp), triangulated against its
  // covisible and viewpoint neighbours; uninitialised when no Jacobian test passed. They are
  // added to recentPoints, not to the map. Features flagged in `refound` (by
  // findMapPointsInKeyFrame) already observe a map point and make none; nor are they paired
  // with a neighbour's feature that already measures a point (one feature, one point: an
  // object that moved since would otherwise be triangulated across its motion).
  void createNewPoints(const KeyFrame& keyFrame, std::vector<MapPoint>& newPoints,
                       std::vector<Observation>& newObservations,
                       const std::vector<bool>& refound = {});
  // Up to `count` key frames ranked by the cosine between their optical axes damped by
  // e^distance, best first (equal scores in map order).
  std::vector<KeyFrame>& viewNeighbourKeyFrames(std::vector<KeyFrame>& neighbours,
                                                const KeyFrame& keyFrame, unsigned count,
                                                const std::vector<KeyFrame>& exclude) const;

  const int maxKeyFrames = 999;
  const bool synchronous;
  Map* const map;                // not owned
  SlidingWindow* const window;   // the owner's window; not owned, may be null
  CachedMapInfo info;            // guarded by its own infoMutex and cloudMutex
  BundleBaal bundleAdjuster;
  float avoidPointsRadius = 0.0f;
  KeyFrame latestKeyFrame;
  KeyFrame firstKeyFrame;
  std::set<MapPoint> recentPoints;  // created recently, not yet confirmed
  std::atomic<bool> initialized{false};
  int initializedPointThreshold = kInitialPointThreshold;
  TrevalonConfiguration config;
  const int ownerId;

 private:
  // Runs `body` as a named task of this mapper (inline when synchronous); an exception of the
  // body is logged with the task's name and goes no further.
  void queueTask(std::function<void()> body, int priority, const char* name);
  void dropQueued(int priority);
  // The adjuster's settings of the first local run, with both fix-all switches off.
  void restoreAdjusterSettings();

  std::mutex callbackMutex_;  // guards mapInfoCallback_
  std::function<void(CachedMapInfo&)> mapInfoCallback_;
};

// Of candidates whose features lie closer than the radius (squared distance below
// radiusSquared), removes one per pair: the uninitialised one when only one is initialised,
// else the one with fewer observations, else the later one when the earlier has the greater
// response and the earlier otherwise. Pairs are judged on the unpruned map.
void removeCrowdedCandidates(PointCandidateMap& candidates, float radiusSquared);

}  // namespace velmar
