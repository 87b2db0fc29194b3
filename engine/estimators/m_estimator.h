#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <vector>

#include "engine/estimators/estimator_interface.h"

namespace velmar {

// Pose refinement by robust M-estimation: a fixed number of iteratively reweighted,
// linearised steps. Each step projects the found points, weighs their level-weighted pixel
// errors by a robust loss against a scale (from the median error for the first six steps,
// 8 px^2 after that), solves the damped 6x6 normal equations (prior 100 I) and applies the
// increment on the left of the pose. Always classifies robustly: a point is an inlier when
// the last step weighed it. Loss kinds: 1 Huber, 2 Cauchy, 3 Tukey biweight (the default);
// inside estimatePose any other kind acts as Huber. The scale and weight functions are
// static so that other refinements (the planar homography refinement) can use them alone.
// One thread at a time per instance; the static functions are safe from any thread.
class MEstimator : public EstimatorInterface {
 public:
  // Steps that estimate their scale from the data; later steps use kFixedSquaredScale.
  static constexpr int kDataScaledIterations = 6;
  static constexpr double kFixedSquaredScale = 8.0;  // pixels^2
  static constexpr float kPriorWeight = 100.0f;      // damping of every step

  MEstimator();
  ~MEstimator() override;

  // iterate() with `iterations` steps, then robust classification. Always true.
  bool estimatePose(const KeyFrame& frame, const std::vector<TrackingPoint*>& points,
                    TooN::SE3<float>& pose, EstimationResult& result) override;

  // Exactly `count` steps (none for count <= 0), no convergence test.
  void iterate(const KeyFrame& frame, const std::vector<TrackingPoint*>& points,
               TooN::SE3<float>& pose, int count);

  // One step from the points' last projection (pixProjected, jacobian, isVisible): writes
  // covError, normCovError and isInlier of every point and returns the increment
  // (translation, rotation). A squared scale of 0 asks for the data scale. Found points that
  // are not visible, and points that are not found, are no inliers and add nothing. The zero
  // increment, with no isInlier changed, when no scale can be had: no visible found point, a
  // median error of 0, or a scale that is 0 or not a number.
  TooN::Vector<6, float> computeStep(const KeyFrame& frame,
                                     const std::vector<TrackingPoint*>& points,
                                     double squaredScale);

  // Squared robust scale of squared errors: (sqrt(median) * (1 + 5 / (2n - 6)) * 1.4826 * c)^2
  // with the upper median values[n / 2] and c = 1.345 (Huber) or 4.6851 (Cauchy, Tukey);
  // sorts `values` in place. 2n - 6 is an unsigned 64-bit count (tiny correction for n <= 2,
  // infinite scale for n = 3). Other kinds return the mean and leave `values` unsorted.
  // An empty list gives 0.
  static double robustSquaredScale(std::vector<double>& values, int kind);

  // Weight of a squared error r2 against the squared scale s2: Huber 1 when s2 > r2 else
  // sqrt(s2 / r2); Cauchy 1 / (r2 / s2 + 1); Tukey 0 when r2 > s2 else (1 - r2 / s2)^2;
  // any other kind 1. A zero error weighs 1 (also when s2 is 0).
  static double robustWeight(double r2, double s2, int kind);

 private:
  std::vector<double> squaredErrors_;  // scratch of computeStep, reused
};

}  // namespace velmar
