#include "engine/tracking/external_pose_tracker.h"

#include <utility>
#include <vector>

#include "engine/foundation/logging/profiling_timer.h"

namespace velmar {

namespace {

std::array<float, 16> columnMajor(const TooN::SE3<float>& pose) {
  std::array<float, 16> matrix{};
  const TooN::Matrix<3, 3, float> rotation = pose.get_rotation().get_matrix();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) matrix[static_cast<std::size_t>(4 * c + r)] = rotation(r, c);
    matrix[static_cast<std::size_t>(12 + r)] = pose.get_translation()[r];
  }
  matrix[15] = 1.0f;
  return matrix;
}

bool hasLevel0Image(const KeyFrame& keyFrame) {
  return !keyFrame->levels.empty() && keyFrame.level(0).im.width > 0;
}

}  // namespace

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
  tracking = true;
  const bool second = init.mode == kInitGenericAfterCancel || init.mode == kInitTwoView;
  const KeyFrame& keyFrame = second ? init.secondKeyFrame : init.firstKeyFrame;
  if (keyFrame.get() != nullptr && keyFrame.hasExternalPose()) pose_ = keyFrame.externalPose();
  currentKeyFrame_ = keyFrame;
  refreshResult();
}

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
  mappingBatch_.clear();
  mappingBatch_.push_back(first);
  for (const KeyFrame& keyFrame : frame.levels) {
    if (keyFrame.get() == first.get() || !keyFrame.hasExternalPose()) continue;
    keyFrame.setCamFromWorld(keyFrame.externalPose());
    mappingBatch_.push_back(keyFrame);
  }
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
  if (mapper_) mapper_->writeStatus(statistics);
}

void ExtPoseTracker::setMapInfoCallback(std::function<void(CachedMapInfo&)> callback) {
  if (mapper_) mapper_->setMapInfoCallback(std::move(callback));
}

void ExtPoseTracker::pointCloud(std::vector<TooN::Vector<3, float>>& points) {
  if (mapper_) mapper_->pointCloud(points);
}

void ExtPoseTracker::copyMapperState(MapScales& state) {
  if (mapper_) mapper_->copyState(state);
}

void ExtPoseTracker::refreshResult() {
  if (!tracking) {
    result_.trackingState = -1;
    result_.valid = false;
    return;
  }
  result_.targetPose = columnMajor(TooN::SE3<float>());
  result_.cameraPose = columnMajor(pose_);
  result_.valid = true;
  result_.trackingState = 2;
  result_.target.extended = 0;
  result_.target.name = "instant";
  result_.projectionMatrix = currentKeyFrame_->cameraModel.oglProjectionMatrix;
}

}  // namespace velmar
