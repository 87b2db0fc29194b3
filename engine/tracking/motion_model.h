#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <cstdint>

#include "engine/map/key_frame.h"

namespace velmar {

// Constant-velocity prediction of the next camera pose from the smoothed motion of the last
// frames, and a running measure of how fast the camera moves. Each tracker owns one and calls
// `predict` before and `update` after tracking a frame, on its own thread. Motions are SE3
// logarithms (translation first, rotation last) applied on the left of the pose; the velocity
// follows v := 0.9 (v + m) / 2 for the motion m of each frame, so a constant motion settles at
// 0.9 / 1.1 m. The motion magnitude divides the translation by the depth of a reference point,
// (0, 0, 1) in target coordinates for planar targets and the world origin for maps.
class MotionModel {
 public:
  static constexpr int32_t kHistorySize = 10;

  // useUnitDepthReference: true measures depth at (0, 0, 1), false at (0, 0, 0).
  explicit MotionModel(bool useUnitDepthReference = true);
  virtual ~MotionModel() = default;

  // Back to the constructed state (the reference point stays).
  void reset();
  // Replaces pose by exp(velocity) * pose and remembers the given pose; the frame time is not
  // used (constant per-frame motion).
  void predict(TooN::SE3<float>& pose, int64_t timestamp, int32_t timeUnit);
  // Takes the pose tracked in the frame of the last `predict`.
  void update(const TooN::SE3<float>& pose);
  // Has no effect; trackers call it before `predict`.
  void estimateRotation(const KeyFrame& frame);

  const TooN::Vector<6, float>& velocity() const { return velocity_; }
  double velocityNorm() const { return velocityNorm_; }
  double motionMagnitude() const { return motionMagnitude_; }
  const TooN::Vector<3, float>& referencePoint() const { return referencePoint_; }
  double referenceDepth() const { return referenceDepth_; }
  const std::array<double, kHistorySize>& motionHistory() const { return motionHistory_; }
  // Mean of the stored motion magnitudes; 0 after a reset.
  double averageMotion() const { return averageMotion_; }
  int32_t historyIndex() const { return historyIndex_; }  // next ring slot
  int32_t historyCount() const { return historyCount_; }  // stored magnitudes, at most 10

 private:
  TooN::Vector<6, float> velocity_ = TooN::Zeros;
  double velocityNorm_ = 0.0;
  double motionMagnitude_ = 0.0;
  TooN::SE3<float> previousPose_;
  TooN::Vector<3, float> referencePoint_;
  // z of the reference point under the last predicted pose; 0 before the first prediction.
  double referenceDepth_ = 0.0;
  std::array<double, kHistorySize> motionHistory_{};
  double averageMotion_ = 0.0;
  int32_t historyIndex_ = 0;
  int32_t historyCount_ = 0;
};

}  // namespace velmar
