#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/tracking/initializer.h"

namespace velmar {

// Starts instant tracking on a plane from a pose the application gives: the next frame
// after setInitializationPose gets that pose (or the default start pose when the matrix
// holds no usable rotation) and the start succeeds when the frame has an external pose or
// at least 25 interest points that the pose places on the plane z = 0 (within 15 units in
// front of the camera). Created idle; setInitializationPose makes it run.
//
// While it waits its result is not valid. A start waiting for an orientation reading says so
// once (log and tracking status line); after kFramesWithoutReading frames without one (a
// device without an orientation sensor) it starts from defaultStartPose(): the camera tilted
// 45 degrees towards the plane at a height of 1. A pose that places too few points (the device
// held level, the plane behind the camera) does not start: it says why once and waits for the
// next reading.
class InstantInitializer : public Initializer {
 public:
  static constexpr int kFramesWithoutReading = 30;

  InstantInitializer(int32_t datasetId, std::string name);

  void cancel() override;
  int32_t processFrame(const KeyFrame& frame) override;
  void restart() override;
  // Ignored for a null pointer or once initialised; otherwise stores the 16 floats (row i
  // of the rigid transform in elements 4i .. 4i + 3) and runs.
  void setInitializationPose(const float* pose) override;
  void writeStatistics(InternalStats::StatsCollection& statistics) override;
  TrackingResult* trackingResult() override { return &trackingResult_; }
  const std::string& name() const override { return name_; }

  const std::array<float, 16>& initializationPose() const { return initializationPose_; }

 private:
  std::array<float, 16> initializationPose_{};
  bool poseGiven_ = false;
  int framesWaiting_ = 0;
  bool waitReported_ = false;
  bool placementReported_ = false;
  std::string name_;
  TrackingResult trackingResult_;
};

// Refreshes an initialiser's tracking result for one frame: tracked, the name, the quality
// value, extended, the identity target pose and `cameraPose` as the second matrix.
void refreshInitializerResult(TrackingResult& result, const std::string& name, int32_t quality,
                              const TooN::SE3<float>& cameraPose);

// Appends one default statistics record to the last frame entry, rated by the interest-point
// quality of `frame`.
void writeInterestPointStatistics(InternalStats::StatsCollection& statistics,
                                  const KeyFrame& frame);

}  // namespace velmar
