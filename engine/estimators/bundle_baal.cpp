/*
 * Refines one camera pose against tracked points by building a least-squares problem in reused
 * member storage and solving it. The pose is copied into a six-value block, each usable point gets
 * a pooled residual block that points into the member arrays, and the solved block is turned back
 * into a pose before the points are classified. Because the blocks hold raw pointers, the arrays
 * and the pool must reach their final size before the first block is set up.
 */
#include "engine/estimators/bundle_baal.h"

#include <TooN/so3.h>

#include <cmath>

#include "engine/estimators/pseudo_se3_parameterization.h"
#include "engine/solvers/solve_least_squares.h"

namespace velmar {

namespace {

constexpr float kInitialTrustRegionRadius = 10000.0f;
constexpr float kRobustTrustRegionRadius = 10.0f;
// The closing least-squares phase rejects beyond this multiple of the loss scale.
constexpr float kRobustThresholdFactor = 1.2f;
constexpr float kHalfWeight = 0.5f;

}  // namespace

BundleBaal::BundleBaal() : residualBlocks(kInitialPoolSize) {}

BundleBaal::~BundleBaal() = default;

void BundleBaal::setRobust(bool enabled) { robust = enabled; }

bool BundleBaal::estimatePose(const KeyFrame& frame, const std::vector<TrackingPoint*>& points,
                              TooN::SE3<float>& pose, EstimationResult& result) {
  const std::size_t n = points.size();
  if (n == 0) return false;
  // Grown before any block address goes to the problem, because a resize can move the whole pool.
  if (residualBlocks.size() < n) residualBlocks.resize(n);

  // Cleared under the ownership its last user left (another job of this object may have
  // left blocks of its own); from here on the pool owns the blocks, so the problem must
  // never delete them.
  problem.clear();
  problem.ownsCostFunctions = false;
  problem.costFunctions.reserve(n);
  problem.residualBlockIndices.reserve(n);
  problem.residualBlockOffsets.reserve(n);
  problem.residualBlockStructures.reserve(n);

  // A loss scale that is not a positive number would make the robust fit meaningless.
  const bool robustFit = robust && std::isfinite(robustLossScale) && robustLossScale > 0.0;
  solverOptions.maxIterations = iterations;
  solverOptions.initialTrustRegionRadius = kInitialTrustRegionRadius;
  solverOptions.linearSolverKind = 0;
  const float lossScale = static_cast<float>(robustLossScale);
  if (robustFit) {
    solverOptions.minimizerKind = 1;
    // Integer halving: 10 iterations give 5, and 1 gives 0.
    solverOptions.refinementIterations = iterations / 2;
    // A loss scale of 2 gives a threshold of 2.4, stored squared as 5.76.
    const float threshold = kRobustThresholdFactor * lossScale;
    // One entry in each group vector describes group 0, to which every block below belongs; its
    // block count is added after the loop.
    problem.residualGroupLossKinds.push_back(robustLossKind);
    problem.residualGroupScaleFactors.push_back(lossScale);
    problem.residualGroupSquaredScales.push_back(threshold * threshold);
    solverOptions.initialTrustRegionRadius = kRobustTrustRegionRadius;
  } else {
    solverOptions.minimizerKind = 0;
  }

  const CameraModel_<float>& frameCamera = frame->cameraModel;
  camera_.setIntrinsics(frameCamera.cameraWidth, frameCamera.cameraHeight, frameCamera.parameters,
                        frameCamera.distortionMode);
  // Taken from camera_ after setIntrinsics, so that these values and the camera the blocks use
  // agree.
  principalPoint_[0] = camera_.projCenter[0];
  principalPoint_[1] = camera_.projCenter[1];
  focalLength_[0] = camera_.focalLength[0];
  focalLength_[1] = camera_.focalLength[1];

  const TooN::Vector<3, float>& translation = pose.get_translation();
  const TooN::Vector<3, float> rotationVector = pose.get_rotation().ln();
  const TooN::Matrix<3, 3, float>& rotation = pose.get_rotation().get_matrix();
  // The rotation is kept twice: as a vector in poseBlock_ and as a row-major matrix in rotation_,
  // which the blocks and the parameterization share.
  for (int i = 0; i < 3; ++i) {
    poseBlock_[i] = translation[i];
    poseBlock_[3 + i] = rotationVector[i];
    for (int j = 0; j < 3; ++j) rotation_[3 * i + j] = rotation[i][j];
  }

  // Sized before any block points into them.
  observations_.resize(2 * n);
  worldPoints_.resize(3 * n);
  levelWeights_.resize(2 * n);
  blockPoints_.clear();
  blockPoints_.reserve(n);
  problem.scratchBlockPointers.assign(1, poseBlock_);
  problem.scratchBlockSizes.assign(1, 6);
  std::size_t blockCount = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const TrackingPoint& point = *points[i];
    if (!point.found) continue;
    // Decided once, at the start pose: a point at or behind the camera gets no block.
    if (!((pose * point.worldPos)[2] >= TrackingPoint::kMinProjectionDepth)) continue;
    // Skipped points use up no block, so j can lag behind i: with point 1 not found, block 1
    // serves point 2, and blockPoints_ records that. The negated depth test above also skips a NaN
    // depth.
    const std::size_t j = blockCount++;
    float* observation = &observations_[2 * j];
    float* worldPoint = &worldPoints_[3 * j];
    float* weights = &levelWeights_[2 * j];
    observation[0] = point.pixFound[0];
    observation[1] = point.pixFound[1];
    for (int k = 0; k < 3; ++k) worldPoint[k] = point.worldPos[k];
    if (levelWeighting) {
      const std::array<float, 2> factors = levelScaleFactors(frame, point.sceneLevel);
      // The weight is the inverse of the level's scale factor, so a factor of 2 gives 0.5.
      weights[0] = static_cast<float>(1.0 / static_cast<double>(factors[0]));
      weights[1] = static_cast<float>(1.0 / static_cast<double>(factors[1]));
    } else {
      weights[0] = weights[1] = 1.0f;
    }
    ReprojectionError3D2D& block = residualBlocks[j];
    block.camera = &camera_;
    block.levelWeights = weights;
    block.observation = observation;
    block.worldPoint = worldPoint;
    block.principalPoint = principalPoint_;
    block.focalLength = focalLength_;
    block.rotation = rotation_;
    block.lossKind = robustLossKind;
    block.lossScale = lossScale;
    block.lossScaleSquared = lossScale * lossScale;
    block.weight = point.lossScale ? kHalfWeight : 1.0f;
    problem.addResidualBlock(&block, problem.scratchBlockPointers, problem.scratchBlockSizes);
    block.residualGroup = 0;
    blockPoints_.push_back(i);
  }
  // Known only now, since the loop may have skipped points.
  if (robustFit) problem.residualGroupCounts.push_back(static_cast<int32_t>(blockCount));
  problem.setParameterization(new PseudoSE3Parameterization(rotation_), poseBlock_);

  solveLeastSquares(solverOptions, problem);

  // With no blocks the caller's pose is left exactly as it was, without a pass through ln and exp.
  if (blockCount > 0) {
    TooN::Vector<6, float> refined;
    for (int i = 0; i < 6; ++i) refined[i] = poseBlock_[i];
    pose.get_translation() = refined.slice<0, 3>();
    pose.get_rotation() = TooN::SO3<float>::exp(refined.slice<3, 3>());
  }

  // Cleared first so that a found point without a block, or without a flag from the solver, comes
  // out of this step as no inlier; points not found keep their old value here.
  if (robustFit) {
    for (TrackingPoint* point : points) {
      if (point->found) point->isInlier = false;
    }
    const std::vector<bool>& outlierFlags = problem.outlierFlags;
    for (std::size_t j = 0; j < blockCount && j < outlierFlags.size(); ++j) {
      points[blockPoints_[j]]->isInlier = !outlierFlags[j];
    }
  }

  // Has to follow the pose update, since it is given the refined pose.
  const bool anyFound = classifyInliers(frame, points, pose, result, robustFit);
  // Switching level weighting off lasts for one refinement; the early return for an empty vector
  // leaves the switch as it was.
  levelWeighting = true;
  result.robustThreshold = kRobustThresholdFactor * lossScale;
  result.finalCost = solverOptions.summary.finalCost;
  return anyFound;
}

}  // namespace velmar
