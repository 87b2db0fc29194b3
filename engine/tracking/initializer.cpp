#include "engine/tracking/initializer.h"

#include <utility>

namespace velmar {

ExtendedInitializer::ExtendedInitializer(int32_t datasetId, std::string targetName,
                                         const TooN::SE3<float>& pose, int32_t trackerNumber)
    : Initializer(datasetId), startPose_(pose), name_(std::move(targetName)) {
  state_ = kRunning;
  initResult_.mode = kInitExtendedImageTarget;
  initResult_.extendedTrackerNumber = trackerNumber;
}

int32_t ExtendedInitializer::processFrame(const KeyFrame& frame) {
  initResult_.firstKeyFrame = frame;
  if (state_ != kRunning) return state_;
  initResult_.pose = startPose_;
  frame.setCamFromWorld(startPose_);
  initResult_.model->info.name = name_;
  if (frame->features.size() >= kMinInterestPoints) state_ = kInitialized;
  return state_;
}

void ExtendedInitializer::writeStatistics(InternalStats::StatsCollection& /*statistics*/) {}

}  // namespace velmar
