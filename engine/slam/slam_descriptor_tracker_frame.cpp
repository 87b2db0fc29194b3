// The per-frame work of the SLAM descriptor tracker: point search, the two pose stages,
// the tracking decision, object pose smoothing, the external-pose bridge and the result.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/estimators/pose_layout.h"
#include "engine/foundation/logging/profiling_timer.h"
#include "engine/map/map_guards.h"
#include "engine/slam/map_point_refinding.h"
#include "engine/slam/slam_descriptor_tracker.h"

namespace velmar {
namespace {

// The per-level counters are indexed through this clamp, so a scene level outside the range is
// counted at the nearest end and cannot index past the arrays.
int levelIndex(int level) { return std::clamp(level, 0, SlamDescriptorTracker::kLevels - 1); }

// The data test must come first: a default-made key frame may hold no data, and the arrow accesses
// after it rely on that.
bool hasLevel0Image(const KeyFrame& frame) {
  return frame.data && !frame->levels.empty() && frame->levels[0].im.width > 0;
}

// A level the frame does not have gives factors of 1, so callers can divide by the result and the
// residual then stays in full-image pixels.
std::array<float, 2> levelFactors(const KeyFrame& frame, int level) {
  if (level < 0 || static_cast<std::size_t>(level) >= frame->levels.size()) return {1.0f, 1.0f};
  return frame->levels[static_cast<std::size_t>(level)].scaleFactors;
}

// Checks the translation and all nine rotation elements, because one NaN or infinity in the pose
// would spread to every point projected with it.
bool isFinitePose(const TooN::SE3<float>& pose) {
  const TooN::Matrix<3, 3, float> r = pose.get_rotation().get_matrix();
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(pose.get_translation()[i])) return false;
    for (int j = 0; j < 3; ++j) {
      if (!std::isfinite(r(i, j))) return false;
    }
  }
  return true;
}

// Scales a search radius given for scale 1 and drops the fraction: a radius of 15 at scale 1.5 is
// 22.5 and becomes 22.
int truncatedRadius(int radius, float scale) {
  return static_cast<int>(static_cast<float>(radius) * scale);
}

}  // namespace

// Runs one frame under trackerMutex: find the points, estimate the pose in two stages, decide on
// tracking, publish, then predict the next pose. Returns whether tracking goes on. A frame without
// a level-0 image returns true with pose, result and the started flag untouched, although the
// counters are already zero by then.
bool SlamDescriptorTracker::processFrame(const MultiFrame& frame) {
  ProfilingTimer timer;
  timer.restart();
  std::lock_guard<std::mutex> lock(trackerMutex);
  zeroCounters();
  if (frame.levels.empty() || !hasLevel0Image(frame.levels.front())) return true;
  const KeyFrame& current = frame.levels.front();
  // The scale never falls below 1, so the pixel thresholds and radii multiplied by it can grow
  // with a larger working image but never shrink.
  imageScale_ = std::max(1.0f, current->workingSizeFactor);
  matcher.setCameraModel(current->cameraModel, imageScale_);

  if (tracking) {
    // updateStatus sets externalPoseFrames to 1 on the frame where tracking is lost and bridged.
    // The next frame with an external pose therefore comes here and skips the patch search and
    // both pose stages until a re-acquisition sets the count back to 0.
    if (!lowPower && !started && current.hasExternalPose() && targetOffsetKnown &&
        externalPoseFrames != 0) {
      const bool kept = reacquireWithExternalPose(current);
      for (const auto& point : trackedPoints) point->publish();
      return kept;
    }
    // This holds for the first processed frame after a start; updateStatus clears the flag at its
    // end. With map extension the candidates are chosen afresh here, otherwise the points already
    // in trackedPoints are used.
    if (started) {
      current.setCamFromWorld(pose);
      if (extendedTracking) {
        matcher.selectCandidates(pose, TakeWindowPoints | LevelQuotas | UpdateWindowPose, false);
        trackedPoints = matcher.candidates();
      }
      matcher.buildSearchMask();
    }
    const TooN::SE3<float> framePose = pose;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point searchStart = Clock::now();
    trackPoints(current, framePose);
    std::vector<std::shared_ptr<SDTrackingPoint>> fine;
    std::vector<std::shared_ptr<SDTrackingPoint>> coarse;
    DescriptorMatcher::splitByPyramidLevel(trackedPoints, fine, coarse);
    // The split into fine and coarse points is still counted as search time; the stage time starts
    // here.
    const Clock::time_point stagesStart = Clock::now();
    twoStagePose(coarse, fine, current);
    pointSearchMs = std::chrono::duration<double, std::milli>(stagesStart - searchStart).count();
    poseStagesMs = std::chrono::duration<double, std::milli>(Clock::now() - stagesStart).count();
    // Must run before publishResult, which reads the tracking flag and status decided here and the
    // pose that may be smoothed or replaced by the external one.
    updateStatus(current);
  }
  publishResult(current);
  predictedPose = pose;
  // Without this step the prediction is simply the current pose. It is left out in low-power mode
  // and while the pose is carried by the external one.
  if (tracking && !started && !lowPower && externalPoseFrames == 0) {
    motionModel.estimateRotation(current);
    motionModel.predict(predictedPose, current->timestamp, current->timestampUnit);
  }
  // What the mapper's tasks may read of the points.
  for (const auto& point : trackedPoints) point->publish();
  runtimeMs = timer.elapsedMilliseconds();
  return tracking;
}

// Fills the found flags of trackedPoints in two passes. The patch search follows last frame's
// inliers, then descriptor matching tries every point the first pass did not find. With map
// extension the found points finally mark the coverage grid.
void SlamDescriptorTracker::trackPoints(const KeyFrame& frame, const TooN::SE3<float>& framePose) {
  coverageGrid.assign(coverageGrid.width, coverageGrid.height, nullptr, 0, coverageGrid.bufferType);
  // Only the last frame's inliers are followed by the patch search.
  std::vector<std::shared_ptr<SDTrackingPoint>> followed;
  for (const auto& point : trackedPoints) {
    // On the first frame nothing is followed, as there is no previous tracked frame to follow
    // from, and all points go to descriptor matching.
    const bool follow = !started && point->isInlier && point->sceneLevel <= 3;
    point->found = follow;
    point->kltFound = false;
    if (follow) followed.push_back(point);
  }
  // currentKeyFrame is still the previous frame here, because updateStatus replaces it only after
  // the pose stages. It supplies the image the patches are followed from.
  if (!started && !followed.empty() && hasLevel0Image(currentKeyFrame)) {
    PatchSearchOptions search;
    search.patchSize = 12;
    search.maxIterations = configuration.KLT_MAX_ITERATIONS;
    search.epsilon = configuration.KLT_EPSILON;
    search.minEigenvalueExponent = configuration.KLT_MIN_EIG_EXP;
    search.minDeterminantExponent = configuration.KLT_MIN_DET_EXP;
    search.stepSize = configuration.KLT_STEP_SIZE;
    search.selectStartLevel = (!extendedTracking && !lowPower) ? 1 : 0;
    search.searchRadius =
        extendedTracking ? -1 : truncatedRadius(configuration.KLT_RADIUS, imageScale_);
    search.marginBefore = 1;
    search.marginAfter = 3;
    search.estimateOffset = configuration.CALC_TARGET_OFFSET;
    patchSearch.searchPointsInPyramid(patchFound, followed, currentKeyFrame, frame, framePose,
                                      search);
    // An object target (mode 11) with map extension is verified whatever the extension setting
    // says; a fixed map follows its own setting alone. Low-power mode skips the check in both
    // cases.
    const bool verify = extendedTracking
                            ? (configuration.EXTEND_MAP_VERIFY_KLT_POINTS || targetMode == 11)
                            : configuration.FIXED_MAP_VERIFY_KLT_POINTS;
    if (verify && !lowPower) {
      PatchVerifyOptions options;
      options.minScore = targetMode == 11 ? 0.8 : 0.85;
      options.patchSize = 8;
      options.border = 1;
      patchSearch.verifyFoundPoints(patchFound, followed, frame, framePose, options);
    }
  } else {
    // The loop above marked these points as found in advance. With no search run, the mark must be
    // withdrawn, or they would enter the pose stage with an old pixel position.
    for (const auto& point : followed) point->found = false;
  }

  std::vector<std::shared_ptr<SDTrackingPoint>> refind;
  for (const auto& point : trackedPoints) {
    // Counts each point once before descriptor matching, found or not, so the rates in the status
    // text relate to all points tried.
    ++attempted[static_cast<std::size_t>(levelIndex(point->sceneLevel))];
    if (point->found && point->sceneLevel <= 3) {
      point->kltFound = true;
    } else {
      // Clearing kltFound tells the two sources apart later: a point found from here on with the
      // flag false came from a descriptor match. poseStage uses this for its loss scaling and its
      // counters.
      point->kltFound = false;
      point->found = false;
      refind.push_back(point);
    }
  }
  refindPoints(refind, frame);

  if (!extendedTracking || coverageGrid.width <= 0 || coverageGrid.height <= 0) return;
  const int cols = coverageGrid.width;
  const int rows = coverageGrid.height;
  for (const auto& point : trackedPoints) {
    if (!point->found) continue;
    const float fx = point->pixFound[0] * coverageScaleX;
    const float fy = point->pixFound[1] * coverageScaleY;
    // Must precede the casts below, since converting a non-finite float to int is undefined.
    if (!std::isfinite(fx) || !std::isfinite(fy)) continue;
    const int cx = std::clamp(static_cast<int>(fx), 0, cols - 1);
    const int cy = std::clamp(static_cast<int>(fy), 0, rows - 1);
    // One found point adds 1 to each cell of the 3 x 3 block around it, and the line after the
    // loops adds another 1 to the middle. Its own cell thus gets 2 and each neighbour 1;
    // neighbours beyond the border are skipped.
    for (int y = cy - 1; y <= cy + 1; ++y) {
      for (int x = cx - 1; x <= cx + 1; ++x) {
        if (x >= 0 && y >= 0 && x < cols && y < rows) ++coverageGrid.row(y)[x];
      }
    }
    ++coverageGrid.row(cy)[cx];
  }
}

// Chooses the matching limits and runs the descriptor search for points the patch search did not
// deliver. Modes other than 11 keep the INSTANT values; mode 11 replaces them below.
void SlamDescriptorTracker::refindPoints(const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                                         const KeyFrame& frame) {
  if (points.empty()) return;
  int threshold = configuration.INSTANT_MATCHING_THRESHOLD;
  float ratio = configuration.INSTANT_MATCHING_RATIO;
  int radius = configuration.INSTANT_MATCHING_RADIUS;
  bool fixedRange = configuration.INSTANT_MATCHING_FIXED_RANGE;
  if (targetMode == 11) {
    // The extension limits apply only after the first frame. The first frame of an extended object
    // target takes the fixed-map limits in the other branch.
    if (extendedTracking && !started) {
      threshold = configuration.EXTEND_MAP_MATCHING_THRESHOLD;
      ratio = configuration.EXTEND_MAP_MATCHING_RATIO;
      radius = configuration.EXTEND_MAP_MATCHING_RADIUS;
      fixedRange = configuration.EXTEND_MAP_MATCHING_FIXED_RANGE;
    } else {
      threshold = configuration.FIXED_MAP_MATCHING_THRESHOLD;
      ratio = configuration.FIXED_MAP_MATCHING_RATIO;
      radius = truncatedRadius(configuration.FIXED_MAP_MATCHING_RADIUS, imageScale_);
      fixedRange = configuration.FIXED_MAP_MATCHING_FIXED_RANGE;
    }
    // A stall means the coarse stage worked but the fine one did not. The snap-back values then
    // replace threshold, ratio and radius, while fixedRange keeps the value chosen above.
    if (stallCounter > 0) {
      threshold = configuration.FIXED_MAP_MATCHING_SNAP_BACK_THRESHOLD;
      ratio = configuration.FIXED_MAP_MATCHING_SNAP_BACK_RATIO;
      radius = truncatedRadius(configuration.FIXED_MAP_MATCHING_SNAP_BACK_RADIUS, imageScale_);
    }
  }
  // The search mask serves a fixed map from its second frame on. The first frame and extended maps
  // search without one.
  const BaseLayer<unsigned char>* mask =
      (!started && !extendedTracking) ? &matcher.searchMask() : nullptr;
  if (targetMode == 11 && !extendedTracking && configuration.FIXED_MAP_ORIENTATION_OUTLIER_REMOVAL) {
    frame.setCamFromWorld(pose);
    refindMapPointsWithOrientation(descFound, frame, points, radius, threshold, ratio, fixedRange,
                                   true, mask);
  } else {
    refindMapPointsInKeyFrame(descFound, frame, points, radius, threshold, ratio, fixedRange, true,
                              mask);
  }
}

// Estimates a pose from the found points and adds the inliers to the per-level counters. The
// estimate runs on a copy, so stagePose changes only on success. The coarse flag selects the
// iteration count and nothing else; robustScale, if given, is written even when the stage fails.
bool SlamDescriptorTracker::poseStage(const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                                      const KeyFrame& frame, TooN::SE3<float>& stagePose,
                                      bool coarse, float* robustScale) {
  TooN::SE3<float> working = stagePose;
  std::vector<TrackingPoint*> active;
  active.reserve(points.size());
  const bool scaleLossByKind =
      targetMode == 11 || (extendedTracking && configuration.EXTEND_MAP_POSE_LOSS_SCALE_DESC);
  for (const auto& point : points) {
    if (point->found) active.push_back(point.get());
    point->levelScaleFactors = levelFactors(frame, point->sceneLevel);
    point->levelScaleLevel = point->sceneLevel;
    // Points matched by descriptor get the scaled loss and patch-tracked points do not. In modes
    // without this rule the flag keeps its earlier value.
    if (scaleLossByKind) point->lossScale = !point->kltFound;
  }

  // The settings are pixel distances at scale 1. At an image scale of 1.5 an outlier threshold of
  // 4 becomes 6, and the estimator receives its square, 36.
  const double s = static_cast<double>(imageScale_);
  double threshold = 0.0;
  poseEstimator.iterations = coarse ? kCoarseIterations : kFineIterations;
  if (targetMode == 11) {
    poseEstimator.setRobust(true);
    poseEstimator.robustLossKind = configuration.FIXED_MAP_POSE_LOSS_FUNC;
    poseEstimator.robustLossScale = s * configuration.FIXED_MAP_POSE_LOSS_SIGMA;
    threshold = s * configuration.FIXED_MAP_POSE_OUTLIER_THRESHOLD;
  } else {
    poseEstimator.setRobust(configuration.EXTEND_MAP_POSE_ADAPTIVE_SIGMA);
    poseEstimator.robustLossKind = configuration.EXTEND_MAP_POSE_LOSS_FUNC;
    poseEstimator.robustLossScale = s * configuration.EXTEND_MAP_POSE_LOSS_SIGMA;
    threshold = s * configuration.EXTEND_MAP_POSE_OUTLIER_THRESHOLD;
  }
  poseEstimator.squaredOutlierThreshold = threshold * threshold;
  poseEstimator.collectInliers = false;  // the stage reads counts only

  EstimationResult estimate;
  // With no found point the estimator is not called, and the default estimate fails the inlier
  // test below.
  if (!active.empty()) poseEstimator.estimatePose(frame, active, working, estimate);
  if (robustScale != nullptr) *robustScale = estimate.robustThreshold;

  // A non-finite estimate counts as a failed stage.
  const bool success = estimate.inlierCount > kMinStageInliers &&
                       estimate.inlierRatio > kMinStageInlierRatio && isFinitePose(working);
  if (success) {
    stagePose = working;
    refreshReferencePatches(points, frame, stagePose, 8);
  } else {
    // A failed stage clears the flags of all its points, found or not. They then add nothing to
    // the counters below and the next frame's patch search does not follow them.
    for (const auto& point : points) {
      point->kltFound = false;
      point->found = false;
      point->isInlier = false;
      point->confirmedInlier = false;
    }
  }
  // Read once before the loop, so that all points of this stage are counted under the same state
  // even if the mapper changes it meanwhile.
  const bool mapInitialized = mapper.initialized.load();
  for (const auto& point : points) {
    if (success) point->confirmedInlier = extendedTracking && point->isInlier;
    if (!point->isInlier) continue;
    const std::size_t level = static_cast<std::size_t>(levelIndex(point->sceneLevel));
    // Until the map is initialised every point counts as established; afterwards only points whose
    // own flag is set do.
    const bool established = point->mapPointInitialized || !mapInitialized;
    if (point->kltFound) {
      ++patchInliers[level];
      if (established) ++patchInliersEstablished[level];
    } else {
      ++descInliers[level];
      if (established) ++descInliersEstablished[level];
    }
  }
  return success;
}

// Runs the coarse stage first and starts the fine stage from its result. If only the coarse stage
// succeeds, pose keeps the coarse estimate; if both fail, pose is unchanged.
void SlamDescriptorTracker::twoStagePose(
    const std::vector<std::shared_ptr<SDTrackingPoint>>& coarse,
    const std::vector<std::shared_ptr<SDTrackingPoint>>& fine, const KeyFrame& frame) {
  const bool objectWithoutExtension = !extendedTracking && targetMode == 11;
  std::vector<bool> mask;
  // The found flags are copied before the coarse stage because a failure there clears them, and
  // snapBack needs to know which coarse points had a measured position.
  if (objectWithoutExtension) {
    mask.reserve(coarse.size());
    for (const auto& point : coarse) mask.push_back(point->found);
  }
  TooN::SE3<float> coarsePose = pose;
  TooN::SE3<float> finePose = pose;
  coarsePoseFound = poseStage(coarse, frame, coarsePose, true, nullptr);
  if (coarsePoseFound) {
    pose = coarsePose;
    finePose = coarsePose;
  }
  // During a stall the patch-tracked fine points are dropped, so the fine stage rests on
  // descriptor matches alone and cannot be held by patches that follow a wrong position.
  if (stallCounter > 0) {
    for (const auto& point : fine) {
      if (!point->kltFound) continue;
      point->confirmedInlier = false;
      point->isInlier = false;
      point->kltFound = false;
      point->found = false;
    }
  }
  float r = 0.0f;
  poseFound = poseStage(fine, frame, finePose, false, &r);
  if (!poseFound) return;
  // r is the robust threshold of the fine stage. Zero means there is no radius to compare with, so
  // the coarse points are left as they are.
  if (r != 0.0f && objectWithoutExtension) snapBack(r, coarse, finePose, mask, frame);
  pose = finePose;
}

// Tests the coarse points again under the fine pose and turns those within r back into inliers, so
// the next frame's patch search can follow them. Points are only added, none is rejected. The
// flags change after the stages have counted, so the counters do not include them.
void SlamDescriptorTracker::snapBack(float r,
                                     const std::vector<std::shared_ptr<SDTrackingPoint>>& coarse,
                                     const TooN::SE3<float>& finePose, const std::vector<bool>& mask,
                                     const KeyFrame& frame) {
  const CameraModel_<float>& camera = frame->cameraModel;
  const std::size_t count = std::min(coarse.size(), mask.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (!mask[i]) continue;
    SDTrackingPoint& point = *coarse[i];
    const TooN::Vector<3, float> inCamera = finePose * point.worldPos;
    // Written as a negated comparison so that a NaN depth is skipped too, together with points
    // behind or too close to the camera.
    if (!(inCamera[2] >= TrackingPoint::kMinProjectionDepth)) continue;
    float u = 0.0f;
    float v = 0.0f;
    if (!camera.project(inCamera[0] / inCamera[2], inCamera[1] / inCamera[2], u, v)) continue;
    const std::array<float, 2> factors = levelFactors(frame, point.sceneLevel);
    // Dividing by the level factors gives the distance in pixels of the point's own level. With a
    // factor of 4, an offset of 3.6 pixels counts as 0.9 and passes r = 1, while 4.4 counts as 1.1
    // and does not.
    const float dx = (point.pixFound[0] - u) / factors[0];
    const float dy = (point.pixFound[1] - v) / factors[1];
    if (dx * dx + dy * dy < r * r) {
      point.isInlier = true;
      point.found = true;
    }
  }
}

// Turns the outcome of the two stages into the tracking flag. The order matters: the rule by mode,
// then the stall rule that can end tracking, then the external pose that can restore it.
void SlamDescriptorTracker::updateStatus(const KeyFrame& frame) {
  auto line = [this](int a, int b) {
    return formatLevelStats(attempted[a] + attempted[b], patchFound[a] + patchFound[b],
                            patchInliers[a] + patchInliers[b], descFound[a] + descFound[b],
                            descInliers[a] + descInliers[b]);
  };
  statusText = line(2, 3) + "\n" + line(0, 1);
  trackingStatus = poseFound ? 1 : (coarsePoseFound ? 0 : -1);
  // Smoothing changes pose itself, so the motion model and the published result below both see the
  // smoothed value. A coarse pose is not smoothed.
  if (poseFound) filterObjectPose();

  const bool objectWithoutExtension = targetMode == 11 && !extendedTracking;
  // The first frame needs a fine pose, except for an object target without extension, where a
  // coarse one is enough. Later an extended object target still needs the fine pose, and the
  // others accept either stage.
  if (started) {
    tracking = poseFound || (objectWithoutExtension && coarsePoseFound);
  } else if (targetMode == 11 && extendedTracking) {
    tracking = poseFound;
  } else {
    tracking = coarsePoseFound || poseFound;
  }

  // A fine stage that keeps failing while the camera hardly moves suggests the coarse pose is
  // wrong, since motion blur cannot explain it. After kStallFrames such frames in a row tracking
  // ends; any other outcome sets the count back to 0.
  if (coarsePoseFound && !poseFound && !extendedTracking &&
      motionModel.averageMotion() < kStallSpeed) {
    ++stallCounter;
    if (stallCounter >= kStallFrames) tracking = false;
  } else {
    stallCounter = 0;
  }

  // Needs a known target offset, without which the external pose cannot be turned into a target
  // pose. The raised count sends the next frame with an external pose to
  // reacquireWithExternalPose.
  if (!tracking && frame.hasExternalPose() && targetOffsetKnown) {
    pose = poseFromExternal(frame.externalPose());
    poseFound = false;
    coarsePoseFound = true;
    tracking = true;
    ++externalPoseFrames;
  } else {
    externalPoseFrames = 0;
  }
  currentKeyFrame = frame;
  if (!lowPower && !started) motionModel.update(pose);
  // Cleared last, because the tracking rule and the motion model update above still depend on it.
  started = false;
}

// Smooths the pose over a sliding window of raw samples. With nine weights, eight frames pass
// unchanged, the ninth is smoothed, and from then on each frame is. The history keeps the raw
// poses, so smoothed values are not fed back into the filter.
void SlamDescriptorTracker::filterObjectPose() {
  if (!poseFilterActive) {
    poseHistory.clear();
    return;
  }
  const TooN::Vector<3, float> translation = pose.get_translation();
  const TooN::Vector<3, float> rotation = pose.get_rotation().ln();
  SavitzkyGolayFilter::PoseRecord sample{translation[0], translation[1], translation[2],
                                         rotation[0],    rotation[1],    rotation[2],
                                         0.0f};
  if (!poseHistory.empty()) {
    const SavitzkyGolayFilter::PoseRecord& last = poseHistory.back();
    float squared = 0.0f;
    // Elements 3 to 5 are the rotation vector, so only a jump in rotation restarts the history; a
    // jump in translation does not.
    for (int i = 3; i < 6; ++i) squared += (sample[i] - last[i]) * (sample[i] - last[i]);
    if (std::sqrt(squared) > kPoseJump) poseHistory.clear();
  }
  poseHistory.push_back(sample);
  const std::size_t window = poseFilter.weights().size();
  if (poseHistory.size() == window) {
    std::array<float, 6> smoothed{};
    if (poseFilter.apply(poseHistory, smoothed)) {
      pose = TooN::SE3<float>(
          TooN::SO3<float>::exp(TooN::makeVector(smoothed[3], smoothed[4], smoothed[5])),
          TooN::makeVector(smoothed[0], smoothed[1], smoothed[2]));
    }
  }
  // Leaves one place free, so the next sample fills the window exactly. This also happens when the
  // filter gave no result.
  if (poseHistory.size() >= window) poseHistory.erase(poseHistory.begin());
}

// Tries to find the target again around the pose carried by the external pose, with descriptor
// matching and one pose stage over all levels. Success returns the tracker to the normal path;
// failure keeps the carried pose until kMaxCarriedFrames is reached.
bool SlamDescriptorTracker::reacquireWithExternalPose(const KeyFrame& frame) {
  TooN::SE3<float> prior = poseFromExternal(frame.externalPose());
  // A count of 1 marks the first attempt after the loss; motion gathered before it must not push
  // the prior away.
  if (externalPoseFrames == 1) motionModel.reset();
  motionModel.estimateRotation(frame);
  motionModel.predict(prior, frame->timestamp, frame->timestampUnit);
  pose = prior;
  offsetStableFrames = 0;
  poseHistory.clear();

  matcher.selectCandidates(pose, TakeWindowPoints | LevelQuotas | UpdateWindowPose, false);
  trackedPoints = matcher.candidates();
  // The new candidates may carry flags from earlier frames. Clearing them lets only this frame's
  // matches into the stage.
  for (const auto& point : trackedPoints) {
    point->found = false;
    point->kltFound = false;
  }
  const BaseLayer<unsigned char>* mask =
      (!started && !extendedTracking) ? &matcher.searchMask() : nullptr;
  refindMapPointsInKeyFrame(descFound, frame, trackedPoints,
                            truncatedRadius(configuration.FIXED_MAP_MATCHING_RADIUS, imageScale_),
                            configuration.FIXED_MAP_MATCHING_THRESHOLD,
                            configuration.FIXED_MAP_MATCHING_RATIO,
                            configuration.FIXED_MAP_MATCHING_FIXED_RANGE, true, mask);

  TooN::SE3<float> stagePose = pose;
  poseFound = poseStage(trackedPoints, frame, stagePose, false, nullptr);
  if (poseFound) {
    pose = stagePose;
    predictedPose = stagePose;
    externalPoseFrames = 0;
    motionModel.update(pose);
  } else {
    ++externalPoseFrames;
    motionModel.reset();
  }
  publishResult(frame);
  // The count is 1 when the first attempt begins. With a limit of 3, one failure makes it 2 and
  // tracking goes on with the carried pose; a second makes it 3 and tracking ends.
  if (externalPoseFrames < kMaxCarriedFrames) {
    poseFound = true;
    coarsePoseFound = false;
    tracking = true;
    return true;
  }
  poseFound = false;
  coarsePoseFound = false;
  tracking = false;
  return false;
}

// Learns the fixed transform between the external pose and the target: the inverse external pose
// times the tracked pose, its translation scaled by targetScale. poseFromExternal uses it the
// other way round. A scale of -1 means not known yet, and then no offset is computed.
void SlamDescriptorTracker::updateTargetOffset(const KeyFrame& frame) {
  const TooN::SE3<float>& external = frame.externalPose();
  bool scaleFound = targetScale != -1.0;
  {
    MapReader reader(*map);
    const double physicalSize = reader.physicalSize();
    // A physical size stored with the map takes precedence. Otherwise the scale is estimated from
    // pairs of external and tracked poses, sampled only on frames with a fine pose that was not
    // carried over.
    if (physicalSize != -1.0) {
      targetScale = physicalSize;
      scaleFound = true;
    } else if (poseFound && externalPoseFrames == 0) {
      targetOffsetEstimator.addSample(external.inverse(), pose);
      targetOffsetEstimator.estimate();
      if (targetOffsetEstimator.update(1e-4, 1e-5, 1e-4)) {
        targetScale = targetOffsetEstimator.scale();
        scaleFound = true;
      }
    }
  }
  if (!scaleFound) return;
  TooN::SE3<float> scaled = pose;
  scaled.get_translation() *= static_cast<float>(targetScale);
  const TooN::SE3<float> offset = external.inverse() * scaled;
  if (poseFound && externalPoseFrames == 0) {
    // before holds the good frames up to the last one. With a limit of 10 the eleventh good frame
    // in a row sets the offset, and each further one renews it.
    const int before = offsetStableFrames++;
    if (before >= kOffsetStableFrames) {
      targetOffset = offset;
      targetOffsetKnown = true;
    }
  } else {
    // Only the count restarts; an offset that is already known stays in use.
    offsetStableFrames = 0;
  }
}

// Writes the result for the current pose. When tracking is lost only the state, the valid flag and
// the count change, so the last matrices and the confirmed flag remain readable.
void SlamDescriptorTracker::publishResult(const KeyFrame& frame) {
  if (!tracking) {
    stableCount = 0;
    result_.trackingState = -1;
    result_.valid = false;
    return;
  }
  if (stableCount < kStableFrames) ++stableCount;
  result_.valid = stableCount >= kStableFrames;
  result_.confirmed = result_.valid;
  result_.target.name = mapName;
  result_.trackingState = trackingStatus;
  result_.trackerNumber = ownerId;
  if (frame.data) result_.projectionMatrix = frame->cameraModel.oglProjectionMatrix;

  // Object targets report the copied extents, which do not grow with the map; other modes ask the
  // mapper for the present ones.
  const MapScales scales = targetMode == 11 ? mapScales : mapper.mapScales();
  result_.target.boxMin = {static_cast<float>(scales.xMin), static_cast<float>(scales.yMin),
                           static_cast<float>(scales.zMin)};
  result_.target.boxMax = {static_cast<float>(scales.xMax), static_cast<float>(scales.yMax),
                           static_cast<float>(scales.zMax)};
  if (extendedTracking) {
    result_.target.width = targetWidth;
    result_.target.height = targetHeight;
  }
  result_.target.extended = extendedTracking ? 1 : 0;

  const bool external = frame.data && frame.hasExternalPose();
  const TooN::SE3<float> identity;
  // Mode 15 moves the pose by one unit along the target's own z axis and then turns it half a turn
  // about x. Both factors stand on the right, so they act in target coordinates.
  if (targetMode == 15) {
    const TooN::SE3<float> shifted =
        pose * TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 1.0f)) *
        TooN::SE3<float>(TooN::SO3<float>::exp(TooN::makeVector(3.1415927f, 0.0f, 0.0f)),
                         TooN::makeVector(0.0f, 0.0f, 0.0f));
    if (external) {
      result_.targetPose = columnMajorFromSe3(frame.externalPose().inverse() * shifted);
      result_.cameraPose = columnMajorFromSe3(frame.externalPose());
    } else {
      result_.targetPose = columnMajorFromSe3(shifted);
      result_.cameraPose = columnMajorFromSe3(identity);
    }
  } else if (external) {
    if (targetMode == 11) updateTargetOffset(frame);
    result_.targetPose = columnMajorFromSe3(frame.externalPose().inverse() * pose);
    result_.cameraPose = columnMajorFromSe3(frame.externalPose());
  } else if (targetMode == 2 || targetMode == 10) {
    result_.targetPose = columnMajorFromSe3(identity);
    result_.cameraPose = columnMajorFromSe3(pose);
  } else {
    result_.targetPose = columnMajorFromSe3(pose);
    result_.cameraPose = columnMajorFromSe3(identity);
  }
}

}  // namespace velmar
