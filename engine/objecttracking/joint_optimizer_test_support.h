#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <TooN/so3.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/map/edge_tracking_point.h"
#include "engine/map/map_point.h"
#include "engine/map/sd_tracking_point.h"
#include "engine/objecttracking/edge_pyramid.h"
#include "engine/objecttracking/joint_feature_edge_optimizer.h"

// Runs of the joint feature-edge optimiser as the hybrid tracker makes them (a coarse pass on
// edge level 1, the first run estimating its scales and the second annealing them, then a fine
// pass on level 0), scenes for it and pose errors; shared by the optimiser's tests and benchmark.
namespace velmar::joint_optimizer_test {

using Pose = TooN::SE3<float>;
using Vector3 = TooN::Vector<3, float>;

// The tracker's built-in configuration values.
inline constexpr float kEdgeTermWeight = 40.0f;
inline constexpr float kEdgeLambda = 480.0f;
inline constexpr float kChiAdaptive = 5.991f;
inline constexpr float kFeatureSigmaFixed = 5.991f;
inline constexpr float kEdgeSigmaFixed = 6.1f;
inline constexpr float kSlidingEdgeDistance = 4.4477997f;

// The settings of one pass; levelOffset f is the level ratio on the coarse pass, else 0.
inline JointOptimizerSettings passSettings(bool coarse, float levelOffset) {
  JointOptimizerSettings s;
  s.featureKernel = 3;
  s.featureScaleFactor = kChiAdaptive;
  s.featureScaleStart = 2.0f * kFeatureSigmaFixed + levelOffset;
  s.featureScaleEnd = kFeatureSigmaFixed + levelOffset;
  s.featureLowLevelsOnly = false;
  s.edgeKernel = 3;
  s.edgeScaleFactor = kChiAdaptive;
  s.edgeScaleStart = 2.0f * kEdgeSigmaFixed + levelOffset;
  s.edgeScaleEnd = kEdgeSigmaFixed + levelOffset;
  s.edgeDirectionWeight = kEdgeLambda;
  s.edgeSearchRange = 30.0f;
  s.edgeMaxOffset = kSlidingEdgeDistance;
  s.edgeTermWeight = kEdgeTermWeight;
  s.edgeSearchLevel = coarse ? 1 : 0;
  s.edgeSearchSteps = 4;
  s.maxIterations = 20;
  s.annealingSteps = 6;
  s.jacobiScaling = true;
  s.usePoseArgument = true;
  s.annealScales = false;
  s.checkValidity = true;
  s.useInertia = false;
  s.initialRadius = 10000.0f;
  s.maxRejectedSteps = 0;
  s.minPoints = 16;
  s.minInlierRatio = 0.5f;
  s.inlierCostFactor = 0.25f;
  s.checkInlierGrid = false;
  s.maxObjectDistance = -1.0f;
  s.forceDecoratedLog = false;
  return s;
}

// One pass of the tracker's two-pass estimation (strictness 1, no failures before). sigmaEnd
// carries the smallest scale reached in the frame (FLT_MAX at its start).
inline bool estimatePass(JointFeatureEdgeOptimizer& optimizer, bool coarse, float levelRatio,
                         Pose& current, float& sigmaEnd) {
  const float f = coarse ? levelRatio : 0.0f;
  JointOptimizerSettings s = passSettings(coarse, f);
  bool first = false;
  if (coarse) {
    Pose pose = current;
    first = optimizer.optimize(pose, s);
    if (first) {
      current = pose;
      sigmaEnd = std::max(optimizer.finalFeatureScale, optimizer.finalEdgeScale);
    }
  }
  const float a = sigmaEnd;
  s.annealScales = true;
  s.featureLowLevelsOnly = !coarse;
  s.edgeScaleEnd = std::min(a, s.edgeScaleEnd);
  s.featureScaleEnd = std::min(a, s.featureScaleEnd);
  s.edgeScaleStart = std::min(a, s.edgeScaleStart) + (first ? 0.0f : levelRatio);
  s.featureScaleStart = std::min(a, s.featureScaleStart) + (first ? 0.0f : levelRatio);
  Pose pose = current;
  const bool second = optimizer.optimize(pose, s);
  if (second) {
    current = pose;
    sigmaEnd = std::min(sigmaEnd, std::max(optimizer.finalFeatureScale, optimizer.finalEdgeScale));
  }
  return first || second;
}

// Both passes of one frame; true when the fine pass succeeded.
inline bool trackFrame(JointFeatureEdgeOptimizer& optimizer,
                       const std::vector<EdgePyramidLevel>& levels, Pose& current) {
  const float levelRatio =
      static_cast<float>(levels[0].magnitude.width) / static_cast<float>(levels[1].magnitude.width);
  float sigmaEnd = FLT_MAX;
  estimatePass(optimizer, true, levelRatio, current, sigmaEnd);
  return estimatePass(optimizer, false, levelRatio, current, sigmaEnd);
}

// Rotation error (degrees) and camera-centre error relative to the true distance.
struct PoseError {
  double degrees = 0.0;
  double relativeDistance = 0.0;
};

inline PoseError poseError(const Pose& estimate, const Pose& truth) {
  const TooN::Vector<3, float> w = (estimate.get_rotation() * truth.get_rotation().inverse()).ln();
  const Vector3 c1 = estimate.inverse().get_translation();
  const Vector3 c0 = truth.inverse().get_translation();
  PoseError error;
  error.degrees = std::sqrt(w * w) * 180.0 / 3.14159265358979;
  error.relativeDistance = std::sqrt((c1 - c0) * (c1 - c0)) / std::sqrt(c0 * c0);
  return error;
}

// The pose turned by `degrees` about a random axis through the object origin and moved by
// `fraction` of its distance in a random direction.
inline Pose perturbedPose(const Pose& truth, double degrees, double fraction,
                          std::mt19937& random) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Vector3 axis = TooN::makeVector(normal(random), normal(random), normal(random));
  axis /= std::sqrt(axis * axis);
  Vector3 shift = TooN::makeVector(normal(random), normal(random), normal(random));
  shift /= std::sqrt(shift * shift);
  const float distance = std::sqrt(truth.get_translation() * truth.get_translation());
  const TooN::SO3<float> turn(axis * static_cast<float>(degrees * 3.14159265358979 / 180.0));
  return Pose(turn * truth.get_rotation(),
              truth.get_translation() + shift * static_cast<float>(fraction) * distance);
}

// A feature point at `world` found at `pixel` on level 0.
inline std::shared_ptr<SDTrackingPoint> foundFeature(const Vector3& world,
                                                     const TooN::Vector<2, float>& pixel) {
  auto point = std::make_shared<SDTrackingPoint>(MapPoint());
  point->worldPos = world;
  point->pixFound = pixel;
  point->found = true;
  return point;
}

inline TooN::Vector<2, float> project(const CameraModel_<float>& camera, const Pose& pose,
                                      const Vector3& world) {
  const Vector3 c = pose * world;
  float u = 0.0f;
  float v = 0.0f;
  camera.project(c[0] / c[2], c[1] / c[2], u, v);
  return TooN::makeVector(u, v);
}

// An edge pyramid (level 0 and its quarter) with the given 3D segments drawn as one-pixel
// lines at the pose: magnitude 1000, direction the segment's image normal.
inline std::vector<EdgePyramidLevel> drawnEdges(
    const CameraModel_<float>& camera, const Pose& pose,
    const std::vector<std::array<Vector3, 2>>& segments) {
  EdgePyramid pyramid(100.0f);
  const int width = camera.cameraWidth;
  const int height = camera.cameraHeight;
  pyramid.setLevelSizes({{width, height}, {width / 4, height / 4}});
  for (const auto& segment : segments) {
    const TooN::Vector<2, float> a = project(camera, pose, segment[0]);
    const TooN::Vector<2, float> b = project(camera, pose, segment[1]);
    const TooN::Vector<2, float> d = b - a;
    const float length = std::sqrt(d * d);
    if (!(length > 0.0f)) continue;
    const float nx = d[1] / length;
    const float ny = -d[0] / length;
    const int steps = static_cast<int>(length * 2.0f) + 1;
    for (int i = 0; i <= steps; ++i) {
      const TooN::Vector<2, float> p = a + d * (static_cast<float>(i) / steps);
      for (int level = 0; level < 2; ++level) {
        const float scale = level == 0 ? 1.0f : 0.25f;
        EdgePyramidLevel& target = pyramid.levels[static_cast<std::size_t>(level)];
        const int x = static_cast<int>(level == 0 ? std::lround(p[0]) : std::floor(p[0] * scale));
        const int y = static_cast<int>(level == 0 ? std::lround(p[1]) : std::floor(p[1] * scale));
        if (x < 0 || y < 0 || x >= target.magnitude.width || y >= target.magnitude.height) continue;
        target.magnitude.row(y)[x] = 1000.0f;
        target.directionX.row(y)[x] = nx;
        target.directionY.row(y)[x] = ny;
      }
    }
  }
  return pyramid.levels;
}

}  // namespace velmar::joint_optimizer_test
