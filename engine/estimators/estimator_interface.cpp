/*
 * Judges tracking points against a camera pose in a single pass and condenses the outcome into
 * counts, a ratio and mean squared errors. Each point still marked found is moved into the camera
 * frame, projected, compared with its measured pixel and marked in place. Those marks carry over
 * between calls: a point that loses its found flag is skipped the next time, so a caller who wants
 * it judged again has to set the flag first.
 */
#include "engine/estimators/estimator_interface.h"

#include <cmath>

namespace velmar {

EstimatorInterface::~EstimatorInterface() = default;

// The base version drops the request and leaves the `robust` field as it was; an estimator that
// honours the switch overrides this.
void EstimatorInterface::setRobust(bool) {}

void EstimatorInterface::setLevelWeighting(bool enabled) { levelWeighting = enabled; }

bool EstimatorInterface::classifyInliers(const KeyFrame& frame,
                                         const std::vector<TrackingPoint*>& points,
                                         const TooN::SE3<float>& pose,
                                         EstimationResult& result) const {
  return classifyInliers(frame, points, pose, result, robust);
}

std::array<float, 2> EstimatorInterface::levelScaleFactors(const KeyFrame& frame, int32_t level) {
  if (frame.get() == nullptr || level < 0 ||
      static_cast<std::size_t>(level) >= frame->levels.size()) {
    // Factors of 1 turn the division in classifyInliers into a no-op, so the error stays in plain
    // pixels.
    return {1.0f, 1.0f};
  }
  return frame.level(static_cast<std::size_t>(level)).scaleFactors;
}

bool EstimatorInterface::classifyInliers(const KeyFrame& frame,
                                         const std::vector<TrackingPoint*>& points,
                                         const TooN::SE3<float>& pose, EstimationResult& result,
                                         bool robustClassification) const {
  result.inlierCount = 0;
  result.inlierRatio = 0.0;
  result.inlierMeanSquaredError = FLT_MAX;
  result.meanSquaredError = FLT_MAX;
  result.outlierMeanSquaredError = FLT_MAX;
  result.finalCost = FLT_MAX;
  result.inliers.clear();
  result.robustThreshold = 0.0f;

  const CameraModel_<float>& camera = frame->cameraModel;
  // Single-precision sums, each addition carried out in double.
  const auto accumulate = [](float& sum, float value) {
    sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(value));
  };
  float inlierSum = 0.0f;
  float outlierSum = 0.0f;
  float overallSum = 0.0f;
  // foundCount includes points that turn out to have no measurable error; measuredCount leaves
  // them out and is the divisor of the means.
  int32_t foundCount = 0;
  int32_t measuredCount = 0;
  int32_t measuredInliers = 0;
  for (TrackingPoint* point : points) {
    if (!point->found) {
      // Clears a mark left by an earlier pass, so an unfound point cannot pass for an inlier.
      point->isInlier = false;
      continue;
    }
    ++foundCount;
    const TooN::Vector<3, float> cameraPoint = pose * point->worldPos;
    // The negated comparison also catches a NaN depth, which would slip through a plain `<`.
    if (!(cameraPoint[2] >= TrackingPoint::kMinProjectionDepth)) {
      point->isInlier = false;
      point->found = false;
      continue;
    }
    float u = 0.0f;
    float v = 0.0f;
    camera.project(cameraPoint[0] / cameraPoint[2], cameraPoint[1] / cameraPoint[2], u, v);
    float du = std::abs(u - point->pixFound[0]);
    float dv = std::abs(v - point->pixFound[1]);
    // With a factor of 4, a 10 px error counts as 2.5; squared that is 6.25, within the default
    // threshold of 9.
    if (levelWeighting) {
      const std::array<float, 2> factors = levelScaleFactors(frame, point->sceneLevel);
      du /= factors[0];
      dv /= factors[1];
    }
    const float squaredError = du * du + dv * dv;
    if (std::isnan(squaredError)) {
      // A measurement without a pixel (NaN) has no error to judge: it drops out like a point
      // behind the camera instead of passing the threshold test.
      point->isInlier = false;
      point->found = false;
      continue;
    }
    // In robust mode the fit's mark is taken over unchanged. Otherwise an error equal to the
    // threshold still passes.
    const bool inlier = robustClassification
                            ? point->isInlier
                            : !(static_cast<double>(squaredError) > squaredOutlierThreshold);
    if (inlier) {
      point->isInlier = true;
      accumulate(inlierSum, squaredError);
      if (collectInliers) {
        auto copy = std::make_shared<TrackingPoint>();
        copy->worldPos = point->worldPos;
        copy->isInlier = true;
        result.inliers.push_back(std::move(copy));
      }
      ++result.inlierCount;
      ++measuredInliers;
    } else {
      point->isInlier = false;
      point->found = false;
      accumulate(outlierSum, squaredError);
    }
    accumulate(overallSum, squaredError);
    ++measuredCount;
  }
  // If points were found but none could be measured, the result is still true and the means stay
  // at FLT_MAX.
  if (foundCount == 0) return false;

  if (measuredCount > 0) {
    // An empty group divides 0 by 0 and gets a NaN mean, for instance the outlier mean when every
    // measured point is an inlier.
    result.inlierMeanSquaredError = inlierSum / static_cast<float>(measuredInliers);
    result.meanSquaredError = overallSum / static_cast<float>(measuredCount);
    result.outlierMeanSquaredError =
        outlierSum / static_cast<float>(measuredCount - measuredInliers);
  }
  result.inlierRatio = static_cast<double>(static_cast<float>(result.inlierCount) /
                                           static_cast<float>(points.size()));
  return true;
}

}  // namespace velmar
