/*
 * Tracks a camera whose pose arrives with each frame instead of being estimated from the image.
 * processFrame stores the delivered pose in the key frames, offers them to the mapper when it is
 * ready, and rebuilds the result from pose_ and currentKeyFrame_, which the statistics read as
 * well. The tracking flag is off until start() or reset() sets it; until then poses are taken over
 * but nothing is mapped and the result stays invalid. The mapper and the map may both be null.
 */
#include "engine/tracking/external_pose_tracker.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/estimators/pose_layout.h"
#include "engine/foundation/logging/profiling_timer.h"
#include "engine/frame/debug_point_registry.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/recognition_result.h"

namespace velmar {

namespace {

// The list is tested first because level(0) needs at least one level.
bool hasLevel0Image(const KeyFrame& keyFrame) {
  return !keyFrame->levels.empty() && keyFrame.level(0).im.width > 0;
}

}  // namespace

// The name joins map name and number; without a map, or with an unnamed one, number 2 gives
// "instant_2".
ExtPoseTracker::ExtPoseTracker(int32_t datasetId, Map* map, int32_t trackerNumber,
                               std::unique_ptr<ExternalPoseMapper> mapper)
    : TrackerBase(kExternalPoseTracker, datasetId),
      map_(map),
      mapper_(std::move(mapper)),
      number_(trackerNumber) {
  mapName_ = map_ != nullptr ? map_->name() : std::string();
  if (mapName_.empty()) mapName_ = "instant";
  name = mapName_ + "_" + std::to_string(number_);
  if (mapper_) mapper_->setEnabled(true);
  extendedTracking = true;
  tracking = false;
  started = false;
}

// The mapper goes first: its destructor cancels the tasks that still use the key frames.
ExtPoseTracker::~ExtPoseTracker() { mapper_.reset(); }

void ExtPoseTracker::start(const CameraModel_<float>& /*camera*/, const InitResult& init) {
  if (mapper_) mapper_->start(init);
  // Must be set before refreshResult(), which otherwise marks the result invalid.
  tracking = true;
  // These two modes continue from the second key frame, all others from the first. If the chosen
  // one has no external pose, pose_ keeps its value.
  const bool second = init.mode == kInitGenericAfterCancel || init.mode == kInitTwoView;
  const KeyFrame& keyFrame = second ? init.secondKeyFrame : init.firstKeyFrame;
  if (keyFrame.get() != nullptr && keyFrame.hasExternalPose()) pose_ = keyFrame.externalPose();
  currentKeyFrame_ = keyFrame;
  refreshResult();
}

// A return of true does not mean that the pose moved: frames without levels, image or pose also
// return true, even before tracking starts.
bool ExtPoseTracker::processFrame(const MultiFrame& frame) {
  if (!frame.pyramidBuilt) return false;
  if (frame.levels.empty()) return true;
  bool enoughPoints = false;
  for (const KeyFrame& keyFrame : frame.levels) {
    enoughPoints = enoughPoints || keyFrame->features.size() > kMinMappingInterestPoints;
  }
  const KeyFrame& first = frame.levels.front();
  // A frame without its pose changes nothing. One with its pose but too few points to map
  // from still moves the camera: dropping the delivered pose would freeze the result.
  if (!hasLevel0Image(first) || !first.hasExternalPose()) return true;

  ProfilingTimer timer;
  timer.restart();
  pose_ = first.externalPose();
  first.setCamFromWorld(pose_);
  currentKeyFrame_ = first;
  // The batch begins with the first key frame, and the loop skips that one when it meets it again.
  // Key frames without a pose of their own are left out.
  mappingBatch_.clear();
  mappingBatch_.push_back(first);
  for (const KeyFrame& keyFrame : frame.levels) {
    if (keyFrame.get() == first.get() || !keyFrame.hasExternalPose()) continue;
    keyFrame.setCamFromWorld(keyFrame.externalPose());
    mappingBatch_.push_back(keyFrame);
  }
  // While the mapper is busy the batch is not queued for later; the pose and the result still
  // follow the frame.
  if (enoughPoints && tracking && mapper_ && mapper_->readyForKeyFrame()) {
    mapper_->addKeyFrames(mappingBatch_);
  }
  refreshResult();
  runtimeMs = timer.elapsedMilliseconds();
  return tracking;
}

void ExtPoseTracker::reset() {
  if (mapper_) mapper_->reset();
  tracking = true;
}

void ExtPoseTracker::writeStatistics(InternalStats::StatsCollection& statistics) {
  if (statistics.frameData.empty()) statistics.frameData.emplace_back();
  {
    // The record is a reference into targets3d, and a later append may move the elements, so the
    // scope ends before the mapper gets the statistics.
    InternalStats::TargetStats_3d& record =
        statistics.frameData.back().targets3d.emplace_back(name, number_);
    record.trackerRuntime = 0.0;
    record.pose = sevenValuePose(pose_);
    record.trackingQuality = tracking ? 2 : 0;
    record.valid = tracking ? 1 : 0;
  }
  // After the record is complete: the mapper may append records of its own.
  if (mapper_) mapper_->writeStatus(statistics);
  if (map_ == nullptr) return;

  MapReader reader(*map_);
  {
    // The number is already part of the name and is appended again: "instant_2" uses the list
    // "instant_22".
    DebugPointRegistry::ListAccess points = debugPointListFor(name + std::to_string(number_));
    points->clear();
    const CameraModel_<float>& camera = currentKeyFrame_->cameraModel;
    const TooN::SE3<float>& camFromWorld = currentKeyFrame_.camFromWorld();
    // No cloud history is kept here: the points belong to the latest entry (-1 none).
    const int32_t cloudIndex = -1;
    for (const MapPoint& point : reader.mapPoints()) {
      const TooN::Vector<3, float> inCamera = camFromWorld * point.worldPos();
      // Drops points behind or almost at the camera before the division by depth.
      if (inCamera[2] < 0.001f) continue;
      float u = 0.0f;
      float v = 0.0f;
      if (!camera.project(inCamera[0] / inCamera[2], inCamera[1] / inCamera[2], u, v)) continue;
      // Written as a negated range test so that a NaN coordinate is dropped too. The upper bounds
      // are exclusive: at width 640, u = 640 is out.
      if (!(u >= 0.0f && v >= 0.0f && u < camera.cameraWidth && v < camera.cameraHeight)) continue;
      DebugPoint debugPoint;
      debugPoint.index = cloudIndex;
      debugPoint.x = u;
      debugPoint.y = v;
      debugPoint.found = true;
      debugPoint.inlier = true;
      points->push_back(debugPoint);
    }
  }
  // Other registrations may grow the list meanwhile: the entry is added and filled under its lock.
  const int keyFrames = static_cast<int>(reader.keyFrames().size());
  const int points = static_cast<int>(reader.mapPoints().size());
  statistics.addRefInfoEntry(name, [&](InternalStats::RefInfoEntry& entry) {
    entry.refInfo3d.nbOfKeyFrames = keyFrames;
    entry.refInfo3d.nbOfPoints = points;
  });
}

void ExtPoseTracker::setMapInfoCallback(std::function<void(CachedMapInfo&)> callback) {
  if (mapper_) mapper_->setMapInfoCallback(std::move(callback));
}

void ExtPoseTracker::pointCloud(std::vector<PointXYZ>& points) {
  if (mapper_) mapper_->pointCloud(points);
}

void ExtPoseTracker::copyMapperState(MapScales& state) {
  if (mapper_) mapper_->copyState(state);
}

// Without tracking only the state and the valid flag change; the poses and the projection matrix
// keep their last values. Otherwise currentKeyFrame_ must already be set, as its camera model is
// read.
void ExtPoseTracker::refreshResult() {
  if (!tracking) {
    result_.trackingState = -1;
    result_.valid = false;
    return;
  }
  // The target sits at the world origin, so all motion is carried by cameraPose.
  result_.targetPose = columnMajorFromSe3(TooN::SE3<float>());
  result_.cameraPose = columnMajorFromSe3(pose_);
  result_.valid = true;
  result_.trackingState = 2;
  result_.target.extended = 0;
  result_.target.name = "instant";
  result_.projectionMatrix = currentKeyFrame_->cameraModel.oglProjectionMatrix;
}

}  // namespace velmar
