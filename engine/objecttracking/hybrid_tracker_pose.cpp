// Feature-point tracking and the two-pass pose estimation of the hybrid tracker.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine/objecttracking/hybrid_tracker.h"
#include "engine/slam/map_point_refinding.h"

namespace velmar {

// Gives the feature points their image positions for this frame in two steps: the last inliers are
// followed from the previous image, then whatever is not found is searched for by descriptor. It
// has to run before estimatePose(), which hands the same points to the optimiser.
void HybridTracker::trackFeaturePoints(const KeyFrame& previous, const KeyFrame& current) {
  for (const auto& point : featurePoints) point->found = point->isInlier;

  std::vector<std::shared_ptr<SDTrackingPoint>> followed;
  // tracking still holds the previous frame's outcome here. It is false after verification frames
  // too, so those are followed by a descriptor search without KLT.
  if (tracking && hasPreviousKeyFrame_) {
    for (const auto& point : featurePoints) {
      if (point->isInlier) followed.push_back(point);
    }
    const PatchSearchOptions search{12,
                                    configuration.KLT_MAX_ITERATIONS,
                                    configuration.KLT_EPSILON,
                                    configuration.KLT_MIN_EIG_EXP,
                                    configuration.KLT_MIN_DET_EXP,
                                    configuration.KLT_STEP_SIZE,
                                    1,
                                    60,
                                    1,
                                    3,
                                    false};
    patchSearch_.searchPointsInPyramid(kltCounters, followed, previous, current, currentPose,
                                       search);
    const PatchVerifyOptions verify{static_cast<double>(configuration.KLT_VERI_THRES),
                                    templatePatchSize, 1};
    patchSearch_.verifyFoundPoints(kltCounters, followed, current, currentPose, verify);
  }

  // The rest are re-found by descriptor around their projection at the frame's start pose.
  const CameraModel_<float>& camera = current->cameraModel;
  std::vector<std::shared_ptr<SDTrackingPoint>> lost;
  for (const auto& point : featurePoints) {
    if (point->found) continue;
    // Points that do not project at the start pose are not searched for and stay marked as not
    // found.
    if (point->project(currentPose, camera)) lost.push_back(point);
  }
  if (lost.empty()) return;
  refindMapPointsInKeyFrame(matchCounters, current, lost, configuration.MATCHING_RADIUS,
                            configuration.MATCHING_THRESHOLD, configuration.MATCHING_RATIO,
                            configuration.MATCHING_FIXED_RANGE, true, nullptr);
}

// Scales how demanding the acceptance test is: passSettings() multiplies the required inlier ratio
// by it and divides the cost limit by it. A configured 1.0 becomes 1.3 in a fine pass under
// verification, which raises the ratio from 0.5 to 0.65.
float HybridTracker::strictness(bool coarse) const {
  float s = configuration.MODEL_BASED_ABORT_STRICTNESS;
  if (consecutiveFailures > 0 && coarse) s += 0.1f;
  if (alignmentMode && !coarse && verificationCount > 0 && verificationCount < verificationFrames) {
    s += 0.3f;
  }
  // The negated test also turns a NaN into 2.0. The clamp to 0.5 to 2 keeps the required inlier
  // ratio between 0.25 and 1.
  if (!(s < 2.0f)) s = 2.0f;
  if (s <= 0.5f) s = 0.5f;
  return s;
}

JointOptimizerSettings HybridTracker::passSettings(bool coarse, float levelOffset) const {
  const float s = strictness(coarse);
  const float f = levelOffset;
  JointOptimizerSettings settings;
  settings.featureKernel = 3;
  settings.featureScaleFactor = configuration.CHI_ADAPTIVE;
  // Each scale starts at twice its configured sigma plus the offset and ends at sigma plus the
  // offset: sigma 3 with offset 2 runs from 8 to 5.
  settings.featureScaleStart = 2.0f * configuration.FEATURE_SIGMA_FIXED + f;
  settings.featureScaleEnd = configuration.FEATURE_SIGMA_FIXED + f;
  settings.featureLowLevelsOnly = false;
  settings.edgeKernel = 3;
  settings.edgeScaleFactor = configuration.CHI_ADAPTIVE;
  settings.edgeScaleStart = 2.0f * configuration.EDGE_SIGMA_FIXED + f;
  settings.edgeScaleEnd = configuration.EDGE_SIGMA_FIXED + f;
  settings.edgeDirectionWeight = configuration.EDGE_LAMBDA;
  settings.edgeSearchRange = 30.0f;
  settings.edgeMaxOffset = configuration.SLIDING_EDGE_DIST;
  settings.edgeTermWeight = configuration.EDGE_TERM_WEIGHT;
  settings.edgeSearchLevel = coarse ? 1 : 0;
  settings.edgeSearchSteps = 4;
  settings.maxIterations = 20;
  settings.annealingSteps = 6;
  settings.jacobiScaling = true;
  settings.usePoseArgument = true;
  settings.annealScales = false;
  settings.checkValidity = true;
  settings.useInertia = false;
  settings.initialRadius = 10000.0f;
  settings.maxRejectedSteps = 0;
  settings.minPoints = 16;
  settings.minInlierRatio = 0.5f * s;
  settings.inlierCostFactor = 0.25f / s;
  settings.checkInlierGrid =
      alignmentMode && !coarse && verificationCount > 0 && verificationCount < verificationFrames;
  const float distance =
      modelScale.boundingSphereRadius * configuration.MODEL_BASED_MAX_TRACKING_DISTANCE;
  // An infinite or NaN product is passed as -1, the value refineWithInliers() uses too.
  settings.maxObjectDistance = std::isfinite(distance) ? distance : -1.0f;
  settings.forceDecoratedLog = false;
  return settings;
}

bool HybridTracker::runOptimizer(TooN::SE3<float>& pose, const JointOptimizerSettings& settings) {
  // Recorded before the run, so failed runs are listed as well.
  frameRunSettings.push_back(settings);
  return optimizer_.optimize(pose, settings);
}

// The coarse pass makes two runs, one with fixed scales and one annealed; the fine pass makes only
// the annealed one and then refines. Each run works on a copy of the pose, so a failure leaves
// currentPose as it was.
bool HybridTracker::estimatePose(bool coarse, const CameraModel_<float>& camera,
                                 const std::vector<EdgePyramidLevel>& levels) {
  optimizer_.setInput(featurePoints, &levels, edgePoints, camera);
  // The flag is cleared only after both passes, so on a first frame each pass initialises the
  // optimiser at the current pose.
  if (needsReinitialization) optimizer_.initialize(camera, currentPose);
  if (!optimizer_.ready) return false;
  if (levels.size() < 2 || levels[1].magnitude.width <= 0) return false;

  // Width ratio of the two levels, for example 640 / 320 = 2.
  const float e = static_cast<float>(levels[0].magnitude.width) /
                  static_cast<float>(levels[1].magnitude.width);
  const float f = coarse ? e : 0.0f;
  JointOptimizerSettings settings = passSettings(coarse, f);

  bool first = false;
  if (coarse) {
    TooN::SE3<float> pose = currentPose;
    first = runOptimizer(pose, settings);
    frameSigmaBegin = std::max(optimizer_.initialFeatureScale, optimizer_.initialEdgeScale);
    frameCostBegin = optimizer_.initialCost;
    frameIterations += optimizer_.iterations;
    if (first) {
      currentPose = pose;
      frameSigmaEnd = std::max(optimizer_.finalFeatureScale, optimizer_.finalEdgeScale);
    }
  }

  // The scale reached so far caps the next run. If the first run ended at 4, configured scales of
  // 8 to 5 become 4 to 4. If it failed, the cap is the largest float and the start widens by e to
  // 10. In the fine pass first is always false, so e is added there every time.
  const float a = frameSigmaEnd;
  settings.annealScales = true;
  settings.featureLowLevelsOnly = !coarse;
  settings.edgeScaleEnd = std::min(a, settings.edgeScaleEnd);
  settings.featureScaleEnd = std::min(a, settings.featureScaleEnd);
  settings.edgeScaleStart = std::min(a, settings.edgeScaleStart) + (first ? 0.0f : e);
  settings.featureScaleStart = std::min(a, settings.featureScaleStart) + (first ? 0.0f : e);
  TooN::SE3<float> pose = currentPose;
  const bool second = runOptimizer(pose, settings);
  frameIterations += optimizer_.iterations;
  if (second) {
    currentPose = pose;
    frameCostEnd = optimizer_.finalCost;
    frameAverageInlierCost = optimizer_.averageEdgeInlierCost;
    frameSigmaEnd =
        std::min(frameSigmaEnd, std::max(optimizer_.finalFeatureScale, optimizer_.finalEdgeScale));
    if (!coarse) {
      // The history receives the pose before refinement.
      optimizer_.addPoseToHistory(currentPose);
      refineWithInliers(camera, levels);
    }
  }
  // One successful run is enough; if the annealed run fails, the first run's pose stands.
  return first || second;
}

// Polishes the fine pose using only the points the last run marked as inliers. It cannot fail the
// frame: a rejected refinement just keeps the earlier pose, and its iterations are not added to
// the frame's count.
void HybridTracker::refineWithInliers(const CameraModel_<float>& camera,
                                      const std::vector<EdgePyramidLevel>& levels) {
  std::vector<std::shared_ptr<SDTrackingPoint>> features;
  std::vector<std::shared_ptr<EdgeTrackingPoint>> edges;
  for (const auto& point : featurePoints) {
    if (point->isInlier) features.push_back(point);
  }
  for (const auto& point : edgePoints) {
    if (point->isInlier) edges.push_back(point);
  }
  optimizer_.setInput(features, &levels, edges, camera);

  const float a = frameSigmaEnd;
  const float refine = configuration.REFINE_SIGMA;
  JointOptimizerSettings settings;
  settings.featureKernel = 3;
  settings.featureScaleFactor = 1.4826f;
  // The maximum keeps the start from falling below the end. With a refine sigma of 1.5, a = 3
  // starts at 2, while a = 2 starts at 1.5.
  settings.featureScaleStart = std::max(a - 1.0f, refine);
  settings.featureScaleEnd = refine;
  settings.featureLowLevelsOnly = true;
  settings.edgeKernel = 3;
  settings.edgeScaleFactor = 1.4826f;
  settings.edgeScaleStart = std::max(a - 1.0f, refine);
  settings.edgeScaleEnd = refine;
  settings.edgeDirectionWeight = configuration.EDGE_LAMBDA;
  settings.edgeSearchRange = 30.0f;
  settings.edgeMaxOffset = configuration.SLIDING_EDGE_DIST;
  settings.edgeTermWeight = configuration.EDGE_TERM_WEIGHT;
  settings.edgeSearchLevel = 0;
  settings.edgeSearchSteps = -1;
  settings.maxIterations = 10;
  settings.annealingSteps = 4;
  settings.jacobiScaling = true;
  settings.usePoseArgument = true;
  settings.annealScales = true;
  settings.checkValidity = false;
  settings.useInertia = true;
  settings.initialRadius = 10000.0f;
  settings.maxRejectedSteps = 0;
  settings.minPoints = 16;
  settings.minInlierRatio = 0.5f;
  settings.inlierCostFactor = 0.35f;
  settings.checkInlierGrid = false;
  settings.maxObjectDistance = -1.0f;
  settings.forceDecoratedLog = false;

  TooN::SE3<float> refined = currentPose;
  const bool ok = runOptimizer(refined, settings);
  if (!ok) return;
  // The first three components of the logarithm are translation, the last three rotation.
  // Translation change is measured relative to its length and rotation change in radians: 0.1 at a
  // distance of 2 together with 0.03 radians gives about 0.058, which is accepted.
  const TooN::Vector<6, float> before = currentPose.ln();
  const TooN::Vector<6, float> after = refined.ln();
  const float translationNorm = std::sqrt(before[0] * before[0] + before[1] * before[1] +
                                          before[2] * before[2]);
  float change = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const float d = (before[i] - after[i]) / translationNorm;
    change += d * d;
  }
  for (int i = 3; i < 6; ++i) {
    const float d = before[i] - after[i];
    change += d * d;
  }
  // A non-finite change (a pose at the origin) is discarded with the large ones.
  if (std::sqrt(change) <= 0.1f) currentPose = refined;
}

}  // namespace velmar
