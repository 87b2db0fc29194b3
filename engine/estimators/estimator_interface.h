#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <cfloat>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/map/key_frame.h"
#include "engine/map/tracking_point.h"

namespace velmar {

// What a pose estimation reports: inlier count and ratio, mean squared reprojection errors
// of the inliers, of all found points and of the outliers (pixels^2, level-weighted), and a
// fresh tracking point per inlier. Callers start from the defaults (statistics at FLT_MAX,
// no inliers, identity pose) and copy the refined pose into `pose` when they keep it.
struct EstimationResult {
  int32_t inlierCount = 0;
  double inlierRatio = 0.0;  // inliers over all entries of the point vector
  float inlierMeanSquaredError = FLT_MAX;
  float meanSquaredError = FLT_MAX;
  float outlierMeanSquaredError = FLT_MAX;
  float finalCost = FLT_MAX;  // of the least-squares solve; FLT_MAX when there was none
  std::vector<std::shared_ptr<TrackingPoint>> inliers;  // copies: worldPos and isInlier (collectInliers)
  TooN::SE3<float> pose;                                // not written by the estimators
  float robustThreshold = 0.0f;
};

// A camera-pose estimator: refines a world-to-camera pose in place from tracking points with
// known worldPos and the pixel where each was found (pixFound, at pyramid level sceneLevel of
// the key frame), then marks every point inlier or outlier. BundleBaal solves by nonlinear
// least squares, MEstimator by reweighted linearised steps. One thread at a time per
// instance; the points are borrowed and written in place.
class EstimatorInterface {
 public:
  virtual ~EstimatorInterface();

  // Refines `pose` from the found points and fills `result` through classifyInliers.
  virtual bool estimatePose(const KeyFrame& frame, const std::vector<TrackingPoint*>& points,
                            TooN::SE3<float>& pose, EstimationResult& result) = 0;
  // Robust classification on or off; ignored by estimators that are always robust.
  virtual void setRobust(bool robust);
  // Level weighting for the next estimation only: every estimation ends with it on again.
  void setLevelWeighting(bool levelWeighting);

  // Measures each found point's reprojection error at `pose` and marks it: with `robust`, the
  // points whose isInlier the robust fit left set are inliers; otherwise those whose squared
  // error is at most squaredOutlierThreshold. An outlier loses `found`. A found point at or
  // behind the camera (depth below TrackingPoint::kMinProjectionDepth) is an outlier whose
  // error cannot be measured and enters no mean. Resets and fills `result` (not its pose);
  // true when at least one point is found.
  bool classifyInliers(const KeyFrame& frame, const std::vector<TrackingPoint*>& points,
                       const TooN::SE3<float>& pose, EstimationResult& result) const;

  bool robust = false;
  double squaredOutlierThreshold = 9.0;  // pixels^2 after level weighting
  bool levelWeighting = true;            // divide errors by the scale factors of the point's level
  int32_t iterations = 50;
  int32_t robustLossKind = 0;    // meaning per estimator
  double robustLossScale = 0.0;  // meaning per estimator
  // Whether classifyInliers fills EstimationResult::inliers; callers that never read the
  // copies switch it off to save an allocation per inlier.
  bool collectInliers = true;

 protected:
  // classifyInliers with the classification mode given explicitly.
  bool classifyInliers(const KeyFrame& frame, const std::vector<TrackingPoint*>& points,
                       const TooN::SE3<float>& pose, EstimationResult& result,
                       bool robustClassification) const;
  // Scale factors (x, y) of a level of the key frame's pyramid; (1, 1) for a level the
  // pyramid does not have.
  static std::array<float, 2> levelScaleFactors(const KeyFrame& frame, int32_t level);
};

}  // namespace velmar
