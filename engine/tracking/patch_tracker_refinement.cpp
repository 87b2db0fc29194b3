// Mirror-pose check and dense template refinement of PatchTracker, run after the fine stage.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "engine/tracking/patch_tracker.h"

namespace velmar {

namespace {

// Limits for |wx| and |wy| in radians: a component passes between 0.05 and 0.8, or between about
// 2.34 and 3.09, which is pi minus the same two values.
constexpr float kAngleBandLow = 0.05f;
constexpr float kAngleBandWide = 0.8f;
// Scales the angle between two six-component pose vectors, so the angle limits below count in 1/80
// radian, not degrees: 2.0 means 0.025 rad and 1.2 means 0.015 rad.
constexpr double kAngleFactor = 80.0;
constexpr double kMaxAngle = 6.0;
constexpr double kMinAngle = 0.1;
constexpr double kUnsureAngle = 2.0;
constexpr double kUnsureRotationDistance = 2.0;
constexpr double kStableAngle = 1.2;
constexpr int32_t kStableFrames = 3;
constexpr double kAngleHistoryReset = 1.5;
constexpr std::size_t kAngleHistorySize = 4;
constexpr double kBlendSwitchAngle = 3.0;
constexpr double kBlendSigmaBase = 6.1;
constexpr double kPoseHistoryJump = 2.0;
constexpr std::size_t kPoseHistorySize = 5;
// An alignment vouches for a pose whose fine stage failed only when it lands this close to it
// (rotation vectors, radians); tracked poses differ from their alignment by about 0.01.
constexpr float kConfirmingRotationDistance = 0.05f;

using PoseVector = TooN::Vector<6, float>;

// Translation fills slots 0 to 2 and the rotation logarithm slots 3 to 5; poseFromVector relies on
// this order. Norms over the vector mix length units with radians, so they depend on the scale of
// the translation.
PoseVector poseVector(const TooN::SE3<float>& pose) {
  const TooN::Vector<3, float> rotation = pose.get_rotation().ln();
  const TooN::Vector<3, float>& t = pose.get_translation();
  return TooN::makeVector(t[0], t[1], t[2], rotation[0], rotation[1], rotation[2]);
}

// The seventh element is a filler zero; smoothPoseHistory reads the first six.
std::array<float, 7> poseRecord(const PoseVector& vector) {
  return {vector[0], vector[1], vector[2], vector[3], vector[4], vector[5], 0.0f};
}

TooN::SE3<float> poseFromVector(const PoseVector& vector) {
  return TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(vector[3], vector[4], vector[5])),
                          TooN::makeVector(vector[0], vector[1], vector[2]));
}

// Both |wx| and |wy| of the rotation vector lie near 0 or near pi, but not at them.
bool inAngleBands(const TooN::SE3<float>& pose) {
  const TooN::Vector<3, float> rotation = pose.get_rotation().ln();
  const float pi = std::numbers::pi_v<float>;
  for (int axis = 0; axis < 2; ++axis) {
    const float value = std::abs(rotation[axis]);
    // The negated form also turns away a NaN component.
    if (!(value < kAngleBandWide || value > pi - kAngleBandWide)) return false;
    if (!(value > kAngleBandLow && value < pi - kAngleBandLow)) return false;
  }
  return true;
}

}  // namespace

// Reflects the first two rotation columns through the plane perpendicular to the translation and
// keeps the translation. With t = (0, 0, 2) the reflection is diag(1, 1, -1), which turns a tilt
// of +a about x into a tilt of -a.
TooN::SE3<float> PatchTracker::mirrorPose(const TooN::SE3<float>& pose) {
  const TooN::Vector<3, float>& t = pose.get_translation();
  const float lengthSquared = TooN::norm_sq(t);
  if (!(lengthSquared > 0.0f)) return pose;
  const TooN::Matrix<3, 3, float> reflection =
      TooN::Identity - (2.0f / lengthSquared) * (t.as_col() * t.as_row());
  const TooN::Matrix<3, 3, float>& rotation = pose.get_rotation().get_matrix();
  const TooN::Vector<3, float> first = reflection * rotation.T()[0];
  const TooN::Vector<3, float> second = reflection * rotation.T()[1];
  // A reflection alone would give determinant -1; rebuilding the third axis as a cross product
  // keeps the matrix a proper rotation.
  const TooN::Vector<3, float> third = first ^ second;
  TooN::Matrix<3, 3, float> mirrored;
  mirrored.T()[0] = first;
  mirrored.T()[1] = second;
  mirrored.T()[2] = third;
  return TooN::SE3<float>(TooN::SO3<float>(mirrored), t);
}

// Estimates a pose from the mirrored start and switches to it after two successive calls in which
// it fits clearly better than the fine pose. A single call that fails the test restarts the count.
void PatchTracker::checkSecondPose(const std::vector<TrackingPoint*>& points,
                                   const EstimationResult& fineEstimate, bool& updateMotionModel) {
  // The estimator works on the same points, so their found flags are kept here, index for index,
  // and put back unless the mirrored pose is adopted.
  savedFound_.clear();
  for (const TrackingPoint* point : points) savedFound_.push_back(point->found ? 1 : 0);

  TooN::SE3<float> mirrored = mirrorPose(finePose);
  EstimationResult estimate;
  poseEstimator->estimatePose(currentFrame, points, mirrored, estimate);
  // An estimate with too few inliers gets the largest float as its error, which drives the ratio
  // below to almost zero and rules out a switch.
  const float mirroredError = estimate.inlierCount >= config.FINE_MIN_INLIERS &&
                                      estimate.inlierRatio > config.FINE_INLIER_RATIO
                                  ? estimate.inlierMeanSquaredError
                                  : FLT_MAX;
  const float fineError = fineEstimate.inlierMeanSquaredError;
  const bool anglesOk = inAngleBands(finePose) && inAngleBands(mirrored);
  // The more of the template was occluded, the stronger the evidence must be: the fine error must
  // be 1.1 times the mirrored one at occlusion 0, and 2.1 times at 0.5.
  if (fineError / mirroredError >= 2.0f * templateOcclusion + 1.1f && anglesOk) {
    ++secondPoseCount;
    if (secondPoseCount > 1) {
      secondPoseCount = 0;
      currentPose = mirrored;
      // The pose jumps here, so the motion model is cleared and not fed this frame; templateUnsure
      // makes refineWithTemplate start from the new currentPose instead of templatePose.
      updateMotionModel = false;
      motionModel.reset();
      templateUnsure = true;
      return;
    }
  } else {
    secondPoseCount = 0;
  }
  for (std::size_t i = 0; i < points.size(); ++i) points[i]->found = savedFound_[i] != 0;
}

// Returns the raw angle until five values are stored, then their mean, dropping the oldest: 0.4,
// 0.6, 0.5, 0.5, 1.0 gives 0.6. An angle above 1.5 empties the history and is returned as it is.
double PatchTracker::recordCorrectionAngle(double angle) {
  templateAngleHistory.push_back(angle);
  if (angle > kAngleHistoryReset) templateAngleHistory.clear();
  if (templateAngleHistory.size() <= kAngleHistorySize) return angle;
  double sum = 0.0;
  for (double value : templateAngleHistory) sum += value;
  const double mean = sum / static_cast<double>(templateAngleHistory.size());
  templateAngleHistory.erase(templateAngleHistory.begin());
  return mean;
}

// Averages up to n of the newest entries with Gaussian weights by age, the last entry of the list
// weighing most. Sigma must not be zero; an empty list yields the zero vector.
TooN::Vector<6, float> PatchTracker::smoothPoseHistory(
    int32_t n, double sigma, const std::vector<std::array<float, 7>>& list) {
  const int32_t count = std::min<int32_t>(n, static_cast<int32_t>(list.size()));
  std::array<double, kPoseHistorySize + 1> weights{};
  double sum = 0.0;
  for (int32_t i = 0; i < count && i < static_cast<int32_t>(weights.size()); ++i) {
    const float weight = static_cast<float>(std::exp(-0.5 * i * i / (sigma * sigma)) /
                                            std::sqrt(2.0 * std::numbers::pi * sigma * sigma));
    weights[static_cast<std::size_t>(i)] = weight;
    sum += weight;
  }
  TooN::Vector<6, double> result = TooN::Zeros;
  for (int32_t i = 0; i < count && i < static_cast<int32_t>(weights.size()); ++i) {
    const std::array<float, 7>& vector = list[list.size() - 1 - static_cast<std::size_t>(i)];
    // Dividing by the sum makes the weights add up to 1 even when the list is shorter than n.
    const double weight = weights[static_cast<std::size_t>(i)] / sum;
    for (int j = 0; j < 6; ++j) result[j] += weight * vector[static_cast<std::size_t>(j)];
  }
  TooN::Vector<6, float> out;
  for (int j = 0; j < 6; ++j) out[j] = static_cast<float>(result[j]);
  return out;
}

void PatchTracker::refineWithTemplate(const KeyFrame& frame) {
  TooN::SE3<float> aligned;
  // A trusted template pose starts the alignment with a small initial radius; otherwise it starts
  // from currentPose with a radius a hundred times larger.
  if (fineGood && !templateUnsure) {
    aligned = templatePose;
    templateOptimizer.initialRadius = 100.0;
    templateOptimizer.occlusionThreshold = 0.8f;
  } else {
    aligned = currentPose;
    templateOptimizer.initialRadius = 10000.0;
    templateOptimizer.occlusionThreshold = 1.1f;
  }
  templateOptimizer.lossKind = 3;
  templateOptimizer.scaleFactor = 1.0f;
  templateOptimizer.maxIterations = 10;
  templateOptimizer.globalNccThreshold = 0.7;
  templateOptimizer.cellNccThreshold = 0.7;
  templateOptimizer.sameCamera = false;
  templateOptimizer.useTrackingLevels = model->info.texturePass != 0;

  bool ok = false;
  if (frame->levels.size() > 1) {
    const Layer<unsigned char>* level = &frame.level(1).im;
    if (templateOptimizer.useTrackingLevels && frame->trackingLevels.size() > 1 &&
        frame.trackingLevel(1).im.width > 0) {
      level = &frame.trackingLevel(1).im;
    }
    ok = templateOptimizer.align(*level, frame->cameraModel, aligned, 1);
  }

  // Chosen by the flag as it stood on entry, since templateUnsure may still change below.
  const TooN::SE3<float>& reference = templateUnsure ? templatePose : currentPose;
  const PoseVector alignedVector = poseVector(aligned);
  const PoseVector referenceVector = poseVector(reference);
  const double lengths =
      static_cast<double>(TooN::norm(alignedVector)) * TooN::norm(referenceVector);
  double cosine = lengths > 0.0 ? (alignedVector * referenceVector) / lengths : 1.0;
  // Rounding can push the cosine of two nearly equal vectors just past 1, where acos would return
  // NaN.
  cosine = std::clamp(cosine, -1.0, 1.0);
  double angle = kAngleFactor * std::acos(cosine);
  if (angle >= kMaxAngle) angle = kMaxAngle;
  // The lower limit also keeps the angle usable as a sigma and as a divisor further down.
  if (angle <= kMinAngle) angle = kMinAngle;

  const float rotationDistance =
      TooN::norm(aligned.get_rotation().ln() - currentPose.get_rotation().ln());
  // An alignment this far off is discarded in favour of currentPose, and the template counts as
  // unsure.
  if (rotationDistance > kUnsureRotationDistance || angle > kUnsureAngle) {
    templateUnsure = true;
    aligned = currentPose;
  }
  templateOcclusion = templateOptimizer.occludedFraction;

  if (ok) {
    if (angle < kStableAngle && templateUnsure) {
      // Leaving the unsure state takes a count of four: each successful alignment below 1.2 adds
      // one, and other successful ones take one away.
      ++templateStableCount;
      if (templateStableCount > kStableFrames) {
        templateUnsure = false;
        templateOptimizer.reset();
        templateStableCount = 0;
      }
    } else {
      templateStableCount = std::max(0, templateStableCount - 1);
    }
    if (!fineGood || templateUnsure) {
      templateAngleHistory.clear();
      // The alignment succeeded for its own pose; one that turned far from the current pose
      // (the prediction, when both stages failed) says nothing for the pose reported.
      if (rotationDistance <= kConfirmingRotationDistance) fineGood = true;
      templatePose = currentPose;
      // Old entries belong to a pose track that has been abandoned, and averaging them in would
      // drag later poses back.
      templatePoseHistory.clear();
    } else {
      angle = recordCorrectionAngle(angle);
      const PoseVector alignedNow = poseVector(aligned);
      const PoseVector current = poseVector(currentPose);
      blendPair_[0] = poseRecord(angle >= kBlendSwitchAngle ? alignedNow : current);
      blendPair_[1] = poseRecord(angle >= kBlendSwitchAngle ? current : alignedNow);
      // A small sigma leaves nearly all weight on the second entry of the pair. With angle 0.5
      // that is the aligned pose at about 0.88 against 0.12; with angle 1.0 it is 0.62 against
      // 0.38.
      const double sigma = angle >= kBlendSwitchAngle ? kBlendSigmaBase - angle : angle;
      templatePose = poseFromVector(smoothPoseHistory(2, sigma, blendPair_));
      currentPose = templatePose;

      const PoseVector latest = poseVector(templatePose);
      if (!templatePoseHistory.empty()) {
        const std::array<float, 7>& newest = templatePoseHistory.back();
        TooN::Vector<6, float> difference;
        for (int j = 0; j < 6; ++j) difference[j] = newest[static_cast<std::size_t>(j)] - latest[j];
        if (TooN::norm(difference) > kPoseHistoryJump) templatePoseHistory.clear();
      }
      templatePoseHistory.push_back(poseRecord(latest));
      // Runs once a sixth entry is in: the newest five are averaged and the oldest is dropped. The
      // average is not written back, so the history holds only poses from before this step.
      if (templatePoseHistory.size() > kPoseHistorySize) {
        // Larger corrections shorten the memory: angle 2.0 gives sigma 0.5, which follows the
        // newest pose closely, while angles up to 1.0 give sigma 1.0.
        const double historySigma = std::clamp(1.0 / angle, 0.1, 1.0);
        templatePose = poseFromVector(smoothPoseHistory(static_cast<int32_t>(kPoseHistorySize),
                                                        historySigma, templatePoseHistory));
        currentPose = templatePose;
        templatePoseHistory.erase(templatePoseHistory.begin());
      }
    }
  } else {
    // After a failed alignment both histories and the optimizer start afresh, and the next call
    // begins from currentPose with the wide radius.
    templateAngleHistory.clear();
    templatePoseHistory.clear();
    templateOptimizer.reset();
    templatePose = currentPose;
    templateUnsure = true;
  }
  fineTemplateSteps = templateOptimizer.acceptedSteps;
  fineTemplateCost = ok ? templateOptimizer.finalCost : 0.0f;
}

}  // namespace velmar
