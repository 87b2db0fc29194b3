// Bundle adjustment of maps, the second job of BundleBaal: joint refinement of key-frame
// poses and map-point positions, write-back and the outlier checks.

#include <TooN/so3.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/estimators/bundle_baal.h"
#include "engine/estimators/key_frame_reprojection_error.h"
#include "engine/estimators/pseudo_se3_parameterization.h"
#include "engine/estimators/reprojection_error_3d_with_points.h"
#include "engine/map/map.h"
#include "engine/map/map_guards.h"
#include "engine/solvers/robust_loss.h"
#include "engine/solvers/solve_least_squares.h"

namespace velmar {

namespace {

constexpr float kAdjustmentTrustRegionRadius = 10000.0f;
constexpr int32_t kSchurComplementSolver = 1;
constexpr int32_t kLevenbergMarquardt = 0;
constexpr int32_t kPoseGroup = 1;
constexpr int32_t kPointGroup = 0;  // eliminated by the Schur complement
// Measurements come from stored maps; a level outside the pyramid is damage.
constexpr int32_t kMaxMeasurementLevel = 3;

// Everything the residual blocks of one key frame point into. Never moved once built.
struct KeyFrameSlot {
  KeyFrameSlot(const KeyFrame& keyFrame, bool fixedBit) : fixed(fixedBit) {
    const TooN::SE3<float>& camFromWorld = keyFrame.camFromWorld();
    const TooN::Vector<3, float>& t = camFromWorld.get_translation();
    const TooN::Vector<3, float> w = camFromWorld.get_rotation().ln();
    const TooN::Matrix<3, 3, float>& r = camFromWorld.get_rotation().get_matrix();
    for (int i = 0; i < 3; ++i) {
      pose[i] = t[i];
      pose[3 + i] = w[i];
      for (int j = 0; j < 3; ++j) rotation[3 * i + j] = r[i][j];
    }
    const CameraModel_<float>& source = keyFrame->cameraModel;
    focalLength[0] = source.focalLength[0];
    focalLength[1] = source.focalLength[1];
    principalPoint[0] = source.projCenter[0];
    principalPoint[1] = source.projCenter[1];
    camera.setIntrinsics(source.cameraWidth, source.cameraHeight, source.parameters,
                         source.distortionMode);
  }
  KeyFrameSlot(const KeyFrameSlot&) = delete;
  KeyFrameSlot& operator=(const KeyFrameSlot&) = delete;

  TooN::SE3<float> refinedPose() const {
    const TooN::Vector<3, float> w = TooN::makeVector(pose[3], pose[4], pose[5]);
    return TooN::SE3<float>(TooN::SO3<float>::exp(w), TooN::makeVector(pose[0], pose[1], pose[2]));
  }

  float pose[6];
  float rotation[9];
  float focalLength[2];
  float principalPoint[2];
  CameraModel_<float> camera;
  PseudoSE3Parameterization parameterization{rotation};
  bool fixed;
  bool attached = false;  // parameterization given to the problem
};

}  // namespace

// Working storage of one adjustment call.
struct BundleBaal::Adjustment {
  // A deque never moves its elements as it grows, so the blocks' pointers stay valid.
  std::deque<KeyFrameSlot> keyFrames;
  // Looked up once per observation, never iterated: hashed on the handle's address.
  std::unordered_map<KeyFrame, int32_t, Map::ObservationIndex::HandleHash> keyFrameIndex;
  std::vector<float> positions;  // 3 per point, sized once before collection
  // The residual blocks, made here rather than one by one on the heap; the problem only
  // borrows them. Never moved once built (deque).
  std::deque<ReprojectionError3DWithPoints> residualBlocks;
  LeastSquaresProblem problem;  // borrows the residual blocks and the update rules
  std::vector<float*> blockPointers{nullptr, nullptr};  // reused for every residual block
  std::vector<int32_t> blockSizes{6, 3};
  // Per point: whether its position block has been registered (set up once).
  std::vector<bool> positionRegistered;

  int32_t enter(const KeyFrame& keyFrame, bool fixedBit) {
    const auto index = static_cast<int32_t>(keyFrames.size());
    keyFrames.emplace_back(keyFrame, fixedBit);
    keyFrameIndex.emplace(keyFrame, index);
    return index;
  }

  // One residual block for the observation of point `pointIndex` (its position block at
  // `position`) by key frame `slot`. A block's update rule, constancy and group are the
  // same for all of its residual blocks, so they are set when the block is first seen.
  void addObservation(int32_t slot, std::size_t pointIndex, float* position, float weightX,
                      float weightY, const Measurement& measurement, bool poseConstant,
                      bool pointConstant, const BundleBaal& estimator) {
    KeyFrameSlot& keyFrame = keyFrames[static_cast<std::size_t>(slot)];
    ReprojectionError3DWithPoints& block = residualBlocks.emplace_back();
    block.camera = &keyFrame.camera;
    block.weightX = weightX;
    block.weightY = weightY;
    block.observedX = measurement.rootPos[0];
    block.observedY = measurement.rootPos[1];
    block.principalPoint = keyFrame.principalPoint;
    block.focalLength = keyFrame.focalLength;
    block.rotation = keyFrame.rotation;
    const auto lossScale = static_cast<float>(estimator.robustLossScale);
    // A scale that is not a positive finite number leaves the block without a robust loss.
    block.lossKind = std::isfinite(lossScale) && lossScale > 0.0f ? estimator.robustLossKind
                                                                  : kLossNone;
    block.lossScale = lossScale;
    block.lossScaleSquared = lossScale * lossScale;
    block.weight = 1.0f;
    blockPointers[0] = keyFrame.pose;
    blockPointers[1] = position;
    problem.addResidualBlock(&block, blockPointers, blockSizes);
    if (!keyFrame.attached) {
      problem.setParameterization(&keyFrame.parameterization, keyFrame.pose);
      if (poseConstant) problem.setParameterBlockConstant(keyFrame.pose);
      problem.setParameterBlockGroup(keyFrame.pose, kPoseGroup);
      keyFrame.attached = true;
    }
    if (!positionRegistered[pointIndex]) {
      if (pointConstant) problem.setParameterBlockConstant(position);
      problem.setParameterBlockGroup(position, kPointGroup);
      positionRegistered[pointIndex] = true;
    }
  }

  explicit Adjustment(std::size_t pointCount)
      : positions(3 * pointCount), positionRegistered(pointCount, false) {
    problem.ownsCostFunctions = false;
    problem.ownsParameterizations = false;
  }
};

bool BundleBaal::bundleAdjustLocal(const std::set<KeyFrame>& window,
                                   const std::set<MapPoint>& points, Map& map,
                                   bool restrictOutlierCheck, bool windowObservationsOnly,
                                   bool skipOutlierCheck) {
  Adjustment adjustment(points.size());
  {
    MapReader reader(map);
    const std::vector<KeyFrame>& mapKeyFrames = reader.keyFrames();
    const std::unordered_set<KeyFrame, Map::ObservationIndex::HandleHash> known(
        mapKeyFrames.begin(), mapKeyFrames.end());
    for (const KeyFrame& keyFrame : window) adjustment.enter(keyFrame, keyFrame.isFixed());
    // The points' observation lists, found once: their summed length bounds the residual
    // blocks, so the problem's lists are sized before the blocks go in.
    std::vector<const Map::PointObservations*> observationLists;
    observationLists.reserve(points.size());
    std::size_t observationCount = 0;
    for (const MapPoint& point : points) {
      observationLists.push_back(&reader.observationsOfPoint(point));
      observationCount += observationLists.back()->size();
    }
    const std::size_t keyFrameBound =
        windowObservationsOnly ? window.size() : std::max(window.size(), mapKeyFrames.size());
    adjustment.problem.reserve(observationCount, points.size() + keyFrameBound,
                               3 * points.size() + 6 * keyFrameBound);
    std::size_t pointIndex = 0;
    for (const MapPoint& point : points) {
      const Map::PointObservations& observations = *observationLists[pointIndex];
      float* position = &adjustment.positions[3 * pointIndex++];
      for (int i = 0; i < 3; ++i) position[i] = point.worldPos()[i];
      const bool pointCountsFixed =
          initializedPointsFixed ? point->isInitialized : point->isFixed;
      for (const auto& [keyFrame, measurement] : observations) {
        if (measurement.level < 0 || measurement.level > kMaxMeasurementLevel ||
            static_cast<std::size_t>(measurement.level) >= keyFrame->levels.size()) {
          continue;
        }
        int32_t slot = 0;
        const auto found = adjustment.keyFrameIndex.find(keyFrame);
        if (found != adjustment.keyFrameIndex.end()) {
          slot = found->second;
        } else {
          if (windowObservationsOnly || known.count(keyFrame) == 0) continue;
          slot = adjustment.enter(keyFrame, true);
        }
        const bool poseConstant =
            adjustment.keyFrames[static_cast<std::size_t>(slot)].fixed || keyFramesFixed;
        if (pointCountsFixed && poseConstant) continue;
        const std::array<float, 2>& factors =
            keyFrame.level(static_cast<std::size_t>(measurement.level)).scaleFactors;
        adjustment.addObservation(slot, pointIndex - 1, position, 1.0f / factors[0],
                                  1.0f / factors[1], measurement, poseConstant,
                                  pointsFixed || pointCountsFixed, *this);
      }
    }
    adjustment.keyFrameIndex.clear();
  }

  solveAdjustment(adjustment);
  writeBackWindow(window, points, map, adjustment);
  if (skipOutlierCheck) return false;
  return restrictOutlierCheck ? flagWindowOutliers(window, points, map) : flagOutliers(map);
}

bool BundleBaal::bundleAdjustGlobal(Map& map) {
  std::size_t pointCount = 0;
  {
    MapReader reader(map);
    pointCount = reader.mapPoints().size();
  }
  Adjustment adjustment(pointCount);
  {
    MapReader reader(map);
    for (const KeyFrame& keyFrame : reader.keyFrames()) {
      adjustment.enter(keyFrame, keyFrame.isFixed());
    }
    const std::vector<MapPoint>& mapPoints = reader.mapPoints();
    // The caller's read hold keeps the list as counted; a longer one is not collected past
    // the storage.
    const std::size_t collected = std::min(pointCount, mapPoints.size());
    for (std::size_t i = 0; i < collected; ++i) {
      const MapPoint& point = mapPoints[i];
      float* position = &adjustment.positions[3 * i];
      for (int k = 0; k < 3; ++k) position[k] = point.worldPos()[k];
      for (const auto& [keyFrame, measurement] : reader.observationsOfPoint(point)) {
        const auto found = adjustment.keyFrameIndex.find(keyFrame);
        if (found == adjustment.keyFrameIndex.end()) continue;
        const int32_t slot = found->second;
        const bool poseConstant =
            adjustment.keyFrames[static_cast<std::size_t>(slot)].fixed || keyFramesFixed;
        adjustment.addObservation(slot, i, position, 1.0f, 1.0f, measurement, poseConstant,
                                  pointsFixed, *this);
      }
    }
    adjustment.keyFrameIndex.clear();
  }

  solveAdjustment(adjustment);
  writeBackMap(map, adjustment);
  return flagOutliers(map);
}

void BundleBaal::requestStop() { solverOptions.requestStop(); }

void BundleBaal::solveAdjustment(Adjustment& adjustment) {
  solverOptions.maxIterations = iterations;
  solverOptions.initialTrustRegionRadius = kAdjustmentTrustRegionRadius;
  solverOptions.linearSolverKind = kSchurComplementSolver;
  solverOptions.minimizerKind = kLevenbergMarquardt;
  solveLeastSquares(solverOptions, adjustment.problem);
}

void BundleBaal::writeBackWindow(const std::set<KeyFrame>& window,
                                 const std::set<MapPoint>& points, Map& map,
                                 const Adjustment& adjustment) {
  MapWriter writer(map);
  std::size_t index = 0;
  for (const KeyFrame& keyFrame : window) {
    const KeyFrameSlot& slot = adjustment.keyFrames[index++];
    if (!keyFrame.isFixed()) keyFrame.setCamFromWorld(slot.refinedPose());
  }
  index = 0;
  for (const MapPoint& point : points) {
    const float* position = &adjustment.positions[3 * index++];
    if (!point->isFixed) point.setWorldPos(TooN::makeVector(position[0], position[1], position[2]));
  }
}

void BundleBaal::writeBackMap(Map& map, const Adjustment& adjustment) {
  MapWriter writer(map);
  const std::vector<KeyFrame>& keyFrames = writer.keyFrames();
  for (std::size_t i = 0; i < keyFrames.size() && i < adjustment.keyFrames.size(); ++i) {
    if (!keyFrames[i].isFixed()) keyFrames[i].setCamFromWorld(adjustment.keyFrames[i].refinedPose());
  }
  const std::vector<MapPoint>& mapPoints = writer.mapPoints();
  const std::size_t written = std::min(mapPoints.size(), adjustment.positions.size() / 3);
  for (std::size_t i = 0; i < written; ++i) {
    const float* position = &adjustment.positions[3 * i];
    mapPoints[i].setWorldPos(TooN::makeVector(position[0], position[1], position[2]));
  }
}

namespace {

bool isOutlier(const MapPoint& point, const KeyFrame& keyFrame, const Measurement& measurement,
               double squaredThreshold) {
  const std::array<float, 2> error = keyFrameReprojectionError(point, keyFrame, measurement);
  const float squaredError = error[0] * error[0] + error[1] * error[1];
  return static_cast<double>(squaredError) > squaredThreshold;
}

}  // namespace

bool BundleBaal::flagOutliers(Map& map) {
  MapWriter writer(map);
  bool changed = false;
  for (const MapPoint& point : writer.mapPoints()) {
    if (point->isFixed || (initializedPointsFixed && point->isInitialized)) continue;
    // Read in place: queuing outliers and flagging points leave the observations as they are.
    const Map::PointObservations& observations = map.observationsOfPoint(point);
    const std::size_t n = observations.size();
    std::size_t outliers = 0;
    for (const auto& [keyFrame, measurement] : observations) {
      if (!isOutlier(point, keyFrame, measurement, squaredOutlierThreshold)) continue;
      writer.addOutlierObservation(keyFrame, point);
      ++outliers;
    }
    changed = changed || outliers > 0;
    // A point seen once, consistently, is kept: it may gain observations later.
    if (n - outliers <= 1 && !(n == 1 && outliers == 0)) {
      point->bad = true;
      changed = true;
    }
  }
  return changed;
}

bool BundleBaal::flagWindowOutliers(const std::set<KeyFrame>& window,
                                    const std::set<MapPoint>& points, Map& map) {
  MapWriter writer(map);
  bool changed = false;
  for (const MapPoint& point : points) {
    if (initializedPointsFixed && point->isInitialized) continue;
    // Read in place: queuing outliers and flagging points leave the observations as they are.
    const Map::PointObservations& observations = map.observationsOfPoint(point);
    const std::size_t n = observations.size();
    std::size_t outliers = 0;
    for (const auto& [keyFrame, measurement] : observations) {
      if (window.count(keyFrame) == 0) continue;
      if (!isOutlier(point, keyFrame, measurement, squaredOutlierThreshold)) continue;
      writer.addOutlierObservation(keyFrame, point);
      ++outliers;
    }
    changed = changed || outliers > 0;
    if (n - outliers <= 1) {
      point->bad = true;
      changed = true;
    }
  }
  return changed;
}

}  // namespace velmar
