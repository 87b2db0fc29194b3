#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "engine/estimators/estimator_interface.h"
#include "engine/estimators/reprojection_error_3d2d.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/map/map_point.h"
#include "engine/solvers/least_squares_problem.h"
#include "engine/solvers/solver_options.h"

namespace velmar {

class Map;

// Pose refinement by nonlinear least squares: one ReprojectionError3D2D per found tracking
// point over a single pose block (translation, rotation vector updated on the left),
// minimised by Levenberg-Marquardt or, in robust mode, by IRLS with one loss group
// (robustLossKind; robustLossScale is the scale factor of the reweighting phase, and
// 1.2 * robustLossScale the loss threshold of the closing phase). Residual blocks come from a
// pool that only grows, so a refinement allocates no blocks. Owned by one tracker or mapper
// and used on its thread.
//
// Its second job is the bundle adjustment of maps: key-frame poses and point positions
// refined together (one ReprojectionError3DWithPoints per observation, point blocks
// eliminated by the Schur complement), then outlier observations queued in the map and
// points left with at most one inlier observation flagged bad. The three switches
// initializedPointsFixed, keyFramesFixed and pointsFixed are read by the adjustments only.
// requestStop() may be called from any thread.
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

  // Adjusts the window's key frames and the given points of `map`. Key frames outside the
  // window that observe the points join as fixed anchors, unless windowObservationsOnly
  // drops their observations. Then, unless skipOutlierCheck, checks the points' observations
  // (only those in the window, with restrictOutlierCheck) or every map point's. The caller
  // holds the map's write hold. A point the map does not know throws std::out_of_range
  // before anything is written. False with skipOutlierCheck, else whether the check queued
  // an outlier or flagged a point.
  bool bundleAdjustLocal(const std::set<KeyFrame>& window, const std::set<MapPoint>& points,
                         Map& map, bool restrictOutlierCheck, bool windowObservationsOnly,
                         bool skipOutlierCheck);
  // Adjusts every key frame and point of `map` (no level weighting; points' own fixed and
  // initialised flags play no part), writes all back but fixed key frames, then checks every
  // map point. The caller holds a read hold; when the upgrade to a write hold meets another
  // upgrading thread, std::logic_error leaves the call with nothing written or queued.
  bool bundleAdjustGlobal(Map& map);
  // Ends a running adjustment's minimisation after its current iteration; the partial
  // result is written back and checked. Without a running solve it has no effect on later
  // ones.
  void requestStop();
  // True while an adjustment's minimisation runs (its minimiser exists, so a stop request
  // reaches it). Readable from any thread.
  bool isMinimizing() const { return solverOptions.isSolving(); }

  SolverOptions solverOptions;
  // Rebuilt by every refinement. Afterwards it still lists pool blocks, with
  // ownsCostFunctions off: clear it before switching ownership back on.
  LeastSquaresProblem problem;
  bool initializedPointsFixed = false;
  std::vector<ReprojectionError3D2D> residualBlocks;  // pool; never shrinks
  bool keyFramesFixed = false;
  bool pointsFixed = false;

 private:
  struct Adjustment;

  void solveAdjustment(Adjustment& adjustment);
  void writeBackWindow(const std::set<KeyFrame>& window, const std::set<MapPoint>& points,
                       Map& map, const Adjustment& adjustment);
  void writeBackMap(Map& map, const Adjustment& adjustment);
  bool flagWindowOutliers(const std::set<KeyFrame>& window, const std::set<MapPoint>& points,
                          Map& map);
  bool flagOutliers(Map& map);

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
