/*
 * Applies a fixed start pose to each key frame until one has at least 25 interest points, then
 * reports itself initialized. The outcome collects in `initResult_`, from which `writeStatistics`
 * takes the stored frame to rate it.
 */
#include "engine/tracking/initializer.h"

#include <utility>

namespace velmar {

int32_t interestPointQuality(const KeyFrame& frame) {
  const std::size_t points = frame.get() != nullptr ? frame->features.size() : 0;
  if (points < ExtendedInitializer::kMinInterestPoints) return 0;
  return points < ExtendedInitializer::kGoodInterestPoints ? 1 : 2;
}

ExtendedInitializer::ExtendedInitializer(int32_t datasetId, std::string targetName,
                                         const TooN::SE3<float>& pose, int32_t trackerNumber)
    : Initializer(datasetId), startPose_(pose), name_(std::move(targetName)) {
  state_ = kRunning;
  initResult_.mode = kInitExtendedImageTarget;
  initResult_.extendedTrackerNumber = trackerNumber;
}

int32_t ExtendedInitializer::processFrame(const KeyFrame& frame) {
  // Stored before the state check, so a frame passed after completion still replaces the key frame
  // that `writeStatistics` rates.
  initResult_.firstKeyFrame = frame;
  if (state_ != kRunning) return state_;
  initResult_.pose = startPose_;
  frame.setCamFromWorld(startPose_);
  initResult_.model->info.name = name_;
  if (frame->features.size() >= kMinInterestPoints) state_ = kInitialized;
  return state_;
}

void ExtendedInitializer::writeStatistics(InternalStats::StatsCollection& statistics) {
  // The record goes into the newest frame's entry, so without any entry there is nothing to append
  // to.
  if (statistics.frameData.empty()) return;
  const int quality = interestPointQuality(initResult_.firstKeyFrame);
  InternalStats::TargetStats_3d& record = statistics.frameData.back().targets3d.emplace_back();
  record.trackingQuality = quality;
  record.valid = quality != 0 ? 1 : 0;
}

}  // namespace velmar
