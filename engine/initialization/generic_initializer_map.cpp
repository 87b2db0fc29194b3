// The map-building half of the generic initialiser: what a tracked frame adds to the map.

#include <TooN/se3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "engine/estimators/bundle_baal.h"
#include "engine/initialization/generic_initializer.h"
#include "engine/initialization/jacobian_test.h"
#include "engine/initialization/two_view_geometry.h"
#include "engine/initialization/two_view_points.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/map_collection.h"

namespace velmar {
namespace {

// Adds a tracked frame to the map in stages, each entered on counts and baseline.
// buildFromTrackedFrame filters the tracked observations, makes new points and lets branchFor
// choose between a trial adjustment that is undone, no work, and a progress adjustment. A frame
// accepted while secondStage_ is unset only sets it; an accepted frame that finds it set goes on
// to buildFinalMap. The stages share initResult_, trackedObservations_ and adjuster_, and both
// adjustments need the frame and its observations in the map first.
constexpr float kMinBaselineRatio = 0.1f;
constexpr float kAcceptedBaselineRatio = 0.2f;
constexpr float kFinalBaselineRatio = 0.15f;
// In degrees: a trial records parallax above 5, while the progress stage initialises a point above
// 3.
constexpr float kTrialParallax = 5.0f;
constexpr float kInitialisedParallax = 3.0f;
constexpr float kMinFinalDepth = 0.001f;
constexpr float kMinCameraDistance = 0.4f;
constexpr double kAdjustmentOutlierThreshold = 35.892081;  // 5.991 squared

// A pose maps world to camera, so the centre is the translation of its inverse: identity rotation
// with translation (-0.4, 0, 0) puts the camera at (0.4, 0, 0).
TooN::Vector<3, float> cameraCentre(const KeyFrame& keyFrame) {
  return keyFrame.camFromWorld().inverse().get_translation();
}

// The angle at each point between the rays to the map's first two key frames (0 without two).
float pointParallax(const std::vector<KeyFrame>& keyFrames, const MapPoint& point) {
  // The 0 fails each parallax test below, so a map without two key frames initialises no point.
  if (keyFrames.size() < 2) return 0.0f;
  return rayAngleDegrees(point.worldPos(), cameraCentre(keyFrames[0]), cameraCentre(keyFrames[1]));
}

// Positions are copied out because the handles share their point: copied handles alone would show
// the adjusted positions.
std::vector<std::pair<MapPoint, TooN::Vector<3, float>>> rememberPositions(
    const std::vector<MapPoint>& points) {
  std::vector<std::pair<MapPoint, TooN::Vector<3, float>>> positions;
  positions.reserve(points.size());
  for (const MapPoint& point : points) positions.emplace_back(point, point.worldPos());
  return positions;
}

std::size_t observationCount(const MapWriter& writer, const MapPoint& point) {
  return writer.observationsOfPoint(point).size();
}

// Both ends of an observation enter the map before it does: tracked ones name points already
// there, new ones name newPoints.
void addFrameAndPoints(const MapWriter& writer, const KeyFrame& frame,
                       const std::vector<Observation>& tracked,
                       const std::vector<MapPoint>& newPoints,
                       const std::vector<Observation>& newObservations) {
  writer.addKeyFrame(frame);
  writer.addObservations(tracked);
  writer.addMapPoints(newPoints);
  writer.addObservations(newObservations);
}

}  // namespace

void GenericInitializer::clearMap() {
  Map* current = map();
  if (current == nullptr) return;
  MapWriter writer(*current);
  writer.clear();
  writer.resetForest();
}

// Distance between the camera centres over the first frame's median depth, so one limit serves
// scenes of any size: 0.376 at a median of 2.5 gives 0.1504. A missing key frame gives 0, which
// fails every limit.
float GenericInitializer::baselineRatio(const KeyFrame& frame) const {
  const KeyFrame& first = initResult_.firstKeyFrame;
  if (first.get() == nullptr || frame.get() == nullptr) return 0.0f;
  const TooN::SE3<float> relative = first.camFromWorld() * frame.camFromWorld().inverse();
  const TooN::Vector<3, float> t = relative.get_translation();
  return std::sqrt(t * t) / first->sceneDepthMedian;
}

void GenericInitializer::createNewPoints(const KeyFrame& frame, std::vector<MapPoint>& newPoints,
                                         std::vector<Observation>& newObservations,
                                         bool useGivenPose) {
  createTwoViewPoints(*map(), initResult_.firstKeyFrame, frame, newPoints, newObservations,
                      useGivenPose);
}

// Adjusts the points with exactly two observations over all key frames. Free poses let the scale
// drift, so the depths in the first camera are noted beforehand for holdStartScale; fixed poses
// hold the scale themselves.
void GenericInitializer::adjustTwoViewPoints(Map& map, bool posesFixed) {
  std::set<KeyFrame> window(map.keyFrames().begin(), map.keyFrames().end());
  std::set<MapPoint> points;
  for (const MapPoint& point : map.mapPoints()) {
    if (map.observationsOfPoint(point).size() == 2) points.insert(point);
  }
  const KeyFrame& first = initResult_.firstKeyFrame;
  std::vector<float> depthsBefore;
  if (!posesFixed && window.count(first) != 0) {
    const TooN::SE3<float> firstPose = first.camFromWorld();
    depthsBefore.reserve(points.size());
    for (const MapPoint& point : points) depthsBefore.push_back((firstPose * point.worldPos())[2]);
  }
  adjuster_->robustLossKind = 2;
  adjuster_->robustLossScale = 1.0;
  adjuster_->squaredOutlierThreshold = kAdjustmentOutlierThreshold;
  adjuster_->keyFramesFixed = posesFixed;
  adjuster_->bundleAdjustLocal(window, points, map, true, false, false);
  // The adjuster outlives this call, so the flag is not left set for its next use.
  adjuster_->keyFramesFixed = false;
  if (!depthsBefore.empty()) holdStartScale(window, points, depthsBefore);
}

// Two views determine a scene only up to scale. The median ratio of new to old depth measures the
// change, and its inverse scales points and cameras back: if depths of 2.0 became 2.5, the ratio
// is 1.25 and the factor 0.8.
void GenericInitializer::holdStartScale(const std::set<KeyFrame>& window,
                                        const std::set<MapPoint>& points,
                                        const std::vector<float>& depthsBefore) {
  const KeyFrame& first = initResult_.firstKeyFrame;
  const TooN::SE3<float> firstPose = first.camFromWorld();
  std::vector<float> ratios;
  ratios.reserve(points.size());
  // A set iterates in a stable order, so the k-th depth belongs to the k-th point as long as the
  // set has not changed since the depths were taken.
  std::size_t k = 0;
  for (const MapPoint& point : points) {
    const float before = depthsBefore[k++];
    const float after = (firstPose * point.worldPos())[2];
    if (before > kMinFinalDepth && after > kMinFinalDepth && std::isfinite(after)) {
      ratios.push_back(after / before);
    }
  }
  if (ratios.empty()) return;
  const auto middle = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
  std::nth_element(ratios.begin(), middle, ratios.end());
  const float factor = 1.0f / *middle;
  // A ratio that overflowed to infinity gives the factor 0, which would collapse the scene into
  // the first camera's centre.
  if (!std::isfinite(factor) || factor <= 0.0f) return;
  // Scaling about the fixed camera's centre changes no reprojection: each point slides along
  // its ray from that camera, and the other cameras keep their view of the scaled scene.
  const TooN::Vector<3, float> centre = cameraCentre(first);
  for (const MapPoint& point : points) {
    if (point->isFixed) continue;
    point.setWorldPos(centre + factor * (point.worldPos() - centre));
  }
  for (const KeyFrame& keyFrame : window) {
    if (keyFrame == first || keyFrame.isFixed()) continue;
    const TooN::SE3<float> pose = keyFrame.camFromWorld();
    const TooN::Vector<3, float> scaled = centre + factor * (cameraCentre(keyFrame) - centre);
    // The translation is minus the rotation times the centre, so moving the centre means
    // rebuilding it while the rotation stays.
    keyFrame.setCamFromWorld(
        TooN::SE3<float>(pose.get_rotation(), -(pose.get_rotation() * scaled)));
  }
}

// Keeps an observation if its point is still measured in the first frame, both pixels lie inside
// the radius limits, and it either triangulates or belongs to an initialised point. branchFor
// therefore counts what survives here.
void GenericInitializer::checkObservations(const KeyFrame& frame) {
  const KeyFrame& first = initResult_.firstKeyFrame;
  Map& current = *map();
  MapWriter writer(current);
  const CameraModel_<float>& currentCamera = frame->cameraModel;
  const CameraModel_<float>& firstCamera = first->cameraModel;
  const TooN::SE3<float> relative = first.camFromWorld() * frame.camFromWorld().inverse();
  std::vector<Observation> kept;
  kept.reserve(trackedObservations_.size());
  for (Observation& observation : trackedObservations_) {
    const MapPoint& point = std::get<1>(observation);
    // Another thread may have taken the point away since it was tracked.
    if (!current.hasMeasurement(point, first)) continue;
    const Measurement inFirst = current.findMeasurement(point, first);
    const Measurement& inCurrent = std::get<2>(observation);
    float nc[2];
    float nf[2];
    currentCamera.unproject(inCurrent.rootPos[0], inCurrent.rootPos[1], nc[0], nc[1]);
    firstCamera.unproject(inFirst.rootPos[0], inFirst.rootPos[1], nf[0], nf[1]);
    if (!insideRadiusLimit(currentCamera, nc[0], nc[1]) ||
        !insideRadiusLimit(firstCamera, nf[0], nf[1])) {
      continue;
    }
    TooN::Vector<3, float> triangulated;
    if (triangulatePointLinear(relative, nc, nf, triangulated) || point->isInitialized) {
      // The name point refers into the observation, so it must not be used after this move.
      kept.push_back(std::move(observation));
    }
  }
  trackedObservations_ = std::move(kept);
}

// True only when the final map is finished. False means either that more frames are needed or that
// the final map failed and the initialiser has restarted.
bool GenericInitializer::buildFromTrackedFrame(const KeyFrame& frame, bool useGivenPose) {
  if (trackedObservations_.size() < static_cast<std::size_t>(kMinTrackedPoints)) return false;
  // Negating >= also refuses a NaN ratio, such as 0 over a median depth of 0.
  if (!(baselineRatio(frame) >= kMinBaselineRatio)) return false;
  checkObservations(frame);

  std::vector<MapPoint> newPoints;
  std::vector<Observation> newObservations;
  createNewPoints(frame, newPoints, newObservations, useGivenPose);
  initResult_.secondKeyFrame = frame;

  const std::size_t tracked = trackedObservations_.size();
  const char branch = branchFor(tracked, newPoints.size(), useGivenPose);
  if (branch == 'A') {
    trialAdjustment(frame, newPoints, newObservations);
    return false;
  }
  if (branch != 'C') return false;

  const int32_t initialised = progressAdjustment(frame, newPoints, newObservations, useGivenPose);
  // The ratio is measured again because the adjustment may have moved the frame's pose.
  const bool accepted =
      initialised > kAcceptedPoints && baselineRatio(frame) > kAcceptedBaselineRatio;
  if (!accepted || !secondStage_) {
    // The frame leaves the map whether accepted or not, but map points it initialised keep their
    // mark for later frames.
    if (accepted) secondStage_ = true;
    MapWriter writer(*map());
    writer.removeKeyFrame(frame, 0);
    return false;
  }
  return buildFinalMap(frame, newPoints, newObservations, useGivenPose);
}

// Runs the adjustment to learn which two-view points reach more than 5 degrees. The positions are
// then written back and the frame and its new points leave, while maxParallax stays on the points.
void GenericInitializer::trialAdjustment(const KeyFrame& frame,
                                         const std::vector<MapPoint>& newPoints,
                                         const std::vector<Observation>& newObservations) {
  Map& current = *map();
  MapWriter writer(current);
  addFrameAndPoints(writer, frame, trackedObservations_, newPoints, newObservations);
  const auto positions = rememberPositions(writer.mapPoints());
  adjustTwoViewPoints(current, false);
  const std::vector<KeyFrame>& keyFrames = writer.keyFrames();
  for (const MapPoint& point : writer.mapPoints()) {
    const float parallax = pointParallax(keyFrames, point);
    if (parallax > kTrialParallax && !point->bad && observationCount(writer, point) == 2) {
      point->maxParallax = parallax;
    }
  }
  for (const auto& [point, position] : positions) point.setWorldPos(position);
  writer.removeKeyFrame(frame, 1);
  std::vector<MapPoint> leaving = newPoints;
  writer.removeMapPoints(leaving);
}

// Adjusted positions survive only for two-view points that are not bad and exceed 3 degrees. New
// points leave the map again, but their handles keep the mark, which buildFinalMap reads when it
// adds them back.
int32_t GenericInitializer::progressAdjustment(const KeyFrame& frame,
                                               const std::vector<MapPoint>& newPoints,
                                               const std::vector<Observation>& newObservations,
                                               bool useGivenPose) {
  Map& current = *map();
  MapWriter writer(current);
  addFrameAndPoints(writer, frame, trackedObservations_, newPoints, newObservations);
  const auto positions = rememberPositions(writer.mapPoints());
  adjustTwoViewPoints(current, useGivenPose);
  const std::vector<KeyFrame>& keyFrames = writer.keyFrames();
  const std::map<MapPoint, TooN::Vector<3, float>> remembered(positions.begin(), positions.end());
  for (const MapPoint& point : writer.mapPoints()) {
    const float parallax = pointParallax(keyFrames, point);
    if (parallax > kInitialisedParallax && !point->bad && observationCount(writer, point) == 2) {
      point->isInitialized = true;
      point->maxParallax = parallax;
    } else if (const auto it = remembered.find(point); it != remembered.end()) {
      // The mark is not cleared: a point initialised by an earlier frame keeps both it and its
      // earlier position.
      point.setWorldPos(it->second);
    }
  }
  std::vector<MapPoint> leaving = newPoints;
  writer.removeMapPoints(leaving);

  // Counted after the new points have left, so the total covers the map's remaining points,
  // including those earlier frames initialised.
  int32_t initialised = 0;
  for (const MapPoint& point : writer.mapPoints()) {
    point->bad = false;
    if (point->isInitialized) ++initialised;
  }
  initResult_.inlierCount = initialised;
  initResult_.value0 = progressPercent(initialised);
  return initialised;
}

// With 41 tracked, 21 new points give 'C' and 20 give 'A', or 'B' under a given pose; 40 tracked
// give 'B' whatever else holds.
char GenericInitializer::branchFor(std::size_t trackedObservations, std::size_t newPoints,
                                   bool useGivenPose) {
  if (trackedObservations <= kBranchTrackedLimit) return 'B';
  if (newPoints <= kBranchNewPointLimit) return useGivenPose ? 'B' : 'A';
  return 'C';
}

// Rounded down and capped: 150 points give 99.3, so 99, and 151 give 100.
int32_t GenericInitializer::progressPercent(int32_t initialisedPoints) {
  const double percent = std::floor(static_cast<double>(initialisedPoints) / 151.0 * 100.0);
  return static_cast<int32_t>(std::min(100.0, percent));
}

// Expects the frame and its tracked observations still in the map from progressAdjustment, which
// took out only newPoints. With a given pose the size and baseline checks are skipped and the
// result is true.
bool GenericInitializer::buildFinalMap(const KeyFrame& frame,
                                       const std::vector<MapPoint>& newPoints,
                                       const std::vector<Observation>& newObservations,
                                       bool useGivenPose) {
  Map& current = *map();
  const KeyFrame& first = initResult_.firstKeyFrame;
  {
    MapWriter writer(current);
    writer.addMapPoints(newPoints);
    writer.addObservations(newObservations);
    std::vector<MapPoint> unfinished;
    for (const MapPoint& point : writer.mapPoints()) {
      if (point->isInitialized) {
        point->bad = false;
      } else {
        point->bad = true;
        unfinished.push_back(point);
      }
    }
    writer.removeMapPoints(unfinished);
    first.setFixed(true);
    frame.setFixed(false);
    std::size_t twoViewPoints = 0;
    for (const MapPoint& point : writer.mapPoints()) {
      if (observationCount(writer, point) == 2) ++twoViewPoints;
    }
    // With 20 two-view points or fewer, the poses and positions stay as the progress stage left
    // them.
    if (twoViewPoints > kBranchNewPointLimit) adjustTwoViewPoints(current, useGivenPose);

    const std::vector<KeyFrame>& keyFrames = writer.keyFrames();
    const TooN::SE3<float> currentPose = frame.camFromWorld();
    std::vector<MapPoint> removal;
    for (const MapPoint& point : writer.mapPoints()) {
      const TooN::Vector<3, float>& world = point.worldPos();
      const std::size_t observations = observationCount(writer, point);
      // The negated comparison also removes a NaN angle. One observation is enough here, but not
      // under a given pose, where the test below asks for two.
      bool remove = point->bad || !(pointParallax(keyFrames, point) >= kInitialisedParallax) ||
                    (observations != 1 && observations != 2);
      for (std::size_t i = 0; i < 2 && i < keyFrames.size() && !remove; ++i) {
        remove = !((keyFrames[i].camFromWorld() * world)[2] >= kMinFinalDepth);
      }
      if (useGivenPose && !remove) {
        const TooN::Vector<3, float> inCamera = currentPose * world;
        remove = !(std::sqrt(inCamera * inCamera) >= kMinCameraDistance) || observations < 2;
      }
      if (remove) {
        point->bad = true;
        removal.push_back(point);
      } else {
        point->bad = false;
      }
    }
    writer.removeMapPoints(removal);
    if (!keyFrames.empty()) keyFrames.front().setFixed(true);
    if (keyFrames.size() > 1) keyFrames[1].setFixed(false);
    if (!useGivenPose) {
      const bool tooSmall = writer.mapPoints().size() < kMinFinalPoints;
      if (tooSmall || !(baselineRatio(initResult_.secondKeyFrame) >= kFinalBaselineRatio)) {
        // Emptied under the same guard, so no other thread sees the failed map.
        writer.clear();
        writer.resetForest();
        restart();
        return false;
      }
    }
  }
  // The state is not changed here: this frame still reports kRunning, and the next processFrame
  // reports kInitialized.
  mapFinished_ = true;
  return true;
}

}  // namespace velmar
