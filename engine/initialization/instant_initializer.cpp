#include "engine/initialization/instant_initializer.h"

#include <algorithm>
#include <utility>

#include "engine/estimators/pose_layout.h"
#include "engine/initialization/initialization_pose.h"

namespace velmar {

void refreshInitializerResult(TrackingResult& result, const std::string& name, int32_t quality,
                              const TooN::SE3<float>& cameraPose) {
  result.valid = true;
  result.target.name = name;
  result.target.quality = quality;
  result.target.extended = 1;
  result.targetPose = columnMajorFromSe3(TooN::SE3<float>());
  result.cameraPose = columnMajorFromSe3(cameraPose);
}

void writeInterestPointStatistics(InternalStats::StatsCollection& statistics,
                                  const KeyFrame& frame) {
  if (statistics.frameData.empty()) return;
  const int32_t quality = interestPointQuality(frame);
  InternalStats::TargetStats_3d& record = statistics.frameData.back().targets3d.emplace_back();
  record.trackingQuality = quality;
  record.valid = quality != 0 ? 1 : 0;
}

InstantInitializer::InstantInitializer(int32_t datasetId, std::string name)
    : Initializer(datasetId), name_(std::move(name)) {
  initResult_.mode = kInitInstant;
}

void InstantInitializer::setInitializationPose(const float* pose) {
  if (pose == nullptr || state_ == kInitialized) return;
  state_ = kRunning;
  std::copy(pose, pose + 16, initializationPose_.begin());
}

int32_t InstantInitializer::processFrame(const KeyFrame& frame) {
  initResult_.firstKeyFrame = frame;
  if (frame.get() == nullptr) return state_;  // a handle without data holds nothing to start on
  if (state_ == kRunning) {
    const TooN::SE3<float> pose = startPoseFromMatrix(initializationPose_.data());
    initResult_.pose = pose;
    frame.setCamFromWorld(pose);
    state_ = interestPointQuality(frame) != 0 || frame.hasExternalPose() ? kInitialized : kFailed;
  }
  refreshInitializerResult(trackingResult_, name_, interestPointQuality(frame),
                           frame.camFromWorld());
  return state_;
}

void InstantInitializer::writeStatistics(InternalStats::StatsCollection& statistics) {
  writeInterestPointStatistics(statistics, initResult_.firstKeyFrame);
}

}  // namespace velmar
