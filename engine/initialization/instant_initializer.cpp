/*
 * Runs the start of instant tracking as a state machine that advances by one step per frame. A
 * given pose, a restart or a long enough wait sets it running; processFrame then turns the stored
 * matrix into a pose, writes that to the frame and ends in initialised, failed or idle again. The
 * tracking result is refreshed for each frame that holds data, whatever the state. The two free
 * functions work from their arguments alone.
 */
#include "engine/initialization/instant_initializer.h"

#include <algorithm>
#include <utility>

#include "engine/estimators/pose_layout.h"
#include "engine/foundation/logging/logging.h"
#include "engine/frame/status_text.h"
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
  // back() on an empty list is undefined behaviour, so without a frame entry no record is written.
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

// The stored matrix survives, so a later restart() uses it again. Clearing the two report flags
// lets each message appear once more.
void InstantInitializer::cancel() {
  state_ = kIdle;
  poseGiven_ = false;
  framesWaiting_ = 0;
  waitReported_ = false;
  placementReported_ = false;
}

void InstantInitializer::restart() {
  state_ = kRunning;
  poseGiven_ = true;  // a restart starts from the stored pose (the default pose without one)
}

void InstantInitializer::setInitializationPose(const float* pose) {
  // A failed start still accepts a pose and runs again; success shuts poses out until cancel() or
  // restart() changes the state.
  if (pose == nullptr || state_ == kInitialized) return;
  state_ = kRunning;
  poseGiven_ = true;
  std::copy(pose, pose + 16, initializationPose_.begin());
}

int32_t InstantInitializer::processFrame(const KeyFrame& frame) {
  initResult_.firstKeyFrame = frame;
  if (frame.get() == nullptr) return state_;  // a handle without data holds nothing to start on
  // poseGiven_ stays true after a pose that placed too few points, so that kind of idling does not
  // count towards the fallback.
  if (state_ == kIdle && !poseGiven_) {
    ++framesWaiting_;
    // The first frame after a start may only precede its reading (or a working-size change
    // cancelled the start): said from the second frame on.
    if (!waitReported_ && framesWaiting_ >= 2) {
      waitReported_ = true;
      const char* text = "Instant tracking is waiting for a device orientation reading";
      logMessage(LogLevel::Info, LogCategory::Tracking, "%s", text);
      setTrackingStatusText(text);
    }
    if (framesWaiting_ >= kFramesWithoutReading) {
      logMessage(LogLevel::Warning, LogCategory::Tracking,
                 "No device orientation reading in %d frames: instant tracking starts from the "
                 "default pose (camera 45 degrees towards the plane, height 1)",
                 kFramesWithoutReading);
      state_ = kRunning;
      poseGiven_ = true;
    }
  }
  // A separate test and not an else, so the 30th waiting frame, which sets the state to running
  // above, is itself the one that starts.
  if (state_ == kRunning) {
    const TooN::SE3<float> pose = startPoseFromMatrix(initializationPose_.data());
    initResult_.pose = pose;
    frame.setCamFromWorld(pose);
    // The external pose is tested first because it is enough by itself: a frame with 24 points and
    // an external pose still starts.
    if (frame.hasExternalPose()) {
      state_ = kInitialized;
    } else if (interestPointQuality(frame) == 0) {
      state_ = kFailed;
    } else if (planeStartPointCount(frame, pose, 0.0f) < ExtendedInitializer::kMinInterestPoints) {
      // Nothing to track from this pose: wait for the next reading.
      state_ = kIdle;
      if (!placementReported_) {
        placementReported_ = true;
        const char* text =
            "Instant tracking cannot start: the start plane lies along or behind the camera's "
            "view (device held level?); waiting for a reading that tilts the camera towards it";
        logMessage(LogLevel::Warning, LogCategory::Tracking, "%s", text);
        setTrackingStatusText(text);
      }
    } else {
      state_ = kInitialized;
    }
  }
  // This call sets valid to true, so the assignment that corrects it has to come afterwards. The
  // pose is read from the frame, which lets frames after the start report their own.
  refreshInitializerResult(trackingResult_, name_, interestPointQuality(frame),
                           frame.camFromWorld());
  // Nothing tracks before the start: no pose to report.
  trackingResult_.valid = state_ == kInitialized;
  return state_;
}

void InstantInitializer::writeStatistics(InternalStats::StatsCollection& statistics) {
  writeInterestPointStatistics(statistics, initResult_.firstKeyFrame);
}

}  // namespace velmar
