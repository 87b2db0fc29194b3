#pragma once

#include <cstdint>
#include <vector>

#include "engine/estimators/estimator_interface.h"
#include "engine/estimators/reprojection_error_3d2d.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/solvers/least_squares_problem.h"
#include "engine/solvers/solver_options.h"

namespace velmar {

// Pose refinement by nonlinear least squares: one ReprojectionError3D2D per found tracking
// point over a single pose block (translation, rotation vector updated on the left),
// minimised by Levenberg-Marquardt or, in robust mode, by IRLS with one loss group
// (robustLossKind; robustLossScale is the scale factor of the reweighting phase, and
// 1.2 * robustLossScale the loss threshold of the closing phase). Residual blocks come from a
// pool that only grows, so a refinement allocates no blocks. Owned by one tracker or mapper
// and used on its thread.
class BundleBaal : public EstimatorInterface {
 public:
  // Blocks made ready at construction, enough for every tracker's per-frame point budget.
  static constexpr std::size_t kInitialPoolSize = 10000;

  BundleBaal();
  ~BundleBaal() override;
  BundleBaal(const BundleBaal&) = delete;
  BundleBaal& operator=(const BundleBaal&) = delete;

  void setRobust(bool enabled) override;

  // Refines `pose` from the found points that lie in front of the camera at the start pose
  // (depth at least TrackingPoint::kMinProjectionDepth); block j serves the j-th of them. A
  // point with its `lossScale` flag set weighs half. In robust mode each such point's
  // isInlier is set from the robust fit (a found point without a block is no inlier); a
  // robustLossScale that is not a positive number turns robust mode off for the call.
  // False at once for an empty vector, with nothing changed; otherwise the result of
  // classifyInliers. The solve's status stays in solverOptions.summary.
  bool estimatePose(const KeyFrame& frame, const std::vector<TrackingPoint*>& points,
                    TooN::SE3<float>& pose, EstimationResult& result) override;

  SolverOptions solverOptions;
  // Rebuilt by every refinement. Afterwards it still lists pool blocks, with
  // ownsCostFunctions off: clear it before switching ownership back on.
  LeastSquaresProblem problem;
  bool initializedPointsFixed = false;
  std::vector<ReprojectionError3D2D> residualBlocks;  // pool; never shrinks
  bool keyFramesFixed = false;
  bool pointsFixed = false;

 private:
  // Per-refinement data the residual blocks point into; reused across calls.
  CameraModel_<float> camera_;
  std::vector<float> observations_;       // 2 per block
  std::vector<float> worldPoints_;        // 3 per block
  std::vector<float> levelWeights_;       // 2 per block
  std::vector<std::size_t> blockPoints_;  // index of the point each block serves
  float principalPoint_[2] = {0.0f, 0.0f};
  float focalLength_[2] = {0.0f, 0.0f};
  float poseBlock_[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  float rotation_[9] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
};

}  // namespace velmar
