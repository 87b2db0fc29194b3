#include "engine/tracking/motion_model.h"

#include <algorithm>
#include <cmath>

namespace velmar {

MotionModel::MotionModel(bool useUnitDepthReference)
    : referencePoint_(TooN::makeVector(0.0f, 0.0f, useUnitDepthReference ? 1.0f : 0.0f)) {}

void MotionModel::reset() {
  velocity_ = TooN::Zeros;
  velocityNorm_ = 0.0;
  motionMagnitude_ = 0.0;
  referenceDepth_ = 0.0;
  motionHistory_.fill(0.0);
  averageMotion_ = 0.0;
  historyIndex_ = 0;
  historyCount_ = 0;
  previousPose_ = TooN::SE3<float>();
}

void MotionModel::predict(TooN::SE3<float>& pose, int64_t /*timestamp*/, int32_t /*timeUnit*/) {
  previousPose_ = pose;
  pose = TooN::SE3<float>::exp(velocity_) * previousPose_;
  referenceDepth_ = (pose * referencePoint_)[2];
}

void MotionModel::update(const TooN::SE3<float>& pose) {
  const TooN::Vector<6, float> motion = (pose * previousPose_.inverse()).ln();
  if (historyCount_ > 0) {
    for (int i = 0; i < 6; ++i) velocity_[i] = 0.9f * (0.5f * velocity_[i] + 0.5f * motion[i]);
  }

  double squaredNorm = 0.0;
  double squaredMagnitude = 0.0;
  // A depth of 0 (a map's origin at the camera, the common case at map start) or a
  // non-finite one would make the magnitude infinite or NaN and poison the average for ten
  // frames; the translation then counts as it is.
  const bool depthUsable = referenceDepth_ != 0.0 && std::isfinite(referenceDepth_);
  for (int i = 0; i < 6; ++i) {
    const double component = velocity_[i];
    squaredNorm += component * component;
    const double scaled = (i < 3 && depthUsable) ? component / referenceDepth_ : component;
    squaredMagnitude += scaled * scaled;
  }
  velocityNorm_ = std::sqrt(squaredNorm);
  motionMagnitude_ = std::sqrt(squaredMagnitude);

  motionHistory_[static_cast<std::size_t>(historyIndex_)] = motionMagnitude_;
  historyIndex_ = (historyIndex_ + 1) % kHistorySize;
  historyCount_ = std::min(historyCount_ + 1, kHistorySize);
  double sum = 0.0;
  for (double magnitude : motionHistory_) sum += magnitude;
  averageMotion_ = sum / historyCount_;
}

void MotionModel::estimateRotation(const KeyFrame& /*frame*/) {}

}  // namespace velmar
