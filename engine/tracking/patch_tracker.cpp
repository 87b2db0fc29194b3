/*
 * Follows a flat or cylindrical image target from frame to frame, starting from a known pose. Each
 * frame predicts currentPose from the motion model or an external pose, searches points coarsely
 * and then finely, fits a pose to the found points and fills trackingResult. The flags coarseGood
 * and fineGood carry the outcome of the two stages into the later steps. When both fail, an
 * external pose can carry the target for a few frames, using an offset learned while both stages
 * were good. A target must be started before frames are processed, because prediction reads the
 * model.
 */
#include "engine/tracking/patch_tracker.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "engine/estimators/bundle_baal.h"
#include "engine/estimators/homography_pose_estimator.h"
#include "engine/estimators/m_estimator.h"
#include "engine/estimators/pose_layout.h"
#include "engine/foundation/logging/profiling_timer.h"

namespace velmar {

namespace {

constexpr int32_t kOffsetEstimatorSamples = 200;
// The median is taken when an eleventh sample arrives, after which the oldest is dropped and ten
// remain.
constexpr std::size_t kOffsetSampleWindow = 10;
constexpr double kOffsetMoveThreshold = 0.05;
// frameCount is raised before it is compared, so the sixth tracked frame after a start is the
// first to reach the callback.
constexpr int32_t kCallbackAfterFrames = 5;
constexpr int32_t kJustStartedFrames = 7;
// Limits bridged frames in a row; a further failure ends the bridge and sets externalPoseFrames
// back to 0.
constexpr int32_t kMaxBridgedFrames = 2;
constexpr std::size_t kMotionSampleCapacity = 120;  // a scan and its half-step refill

TooN::SE3<float> rotationAboutX(float angle) {
  return TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(angle, 0.0f, 0.0f)),
                          TooN::makeVector(0.0f, 0.0f, 0.0f));
}

TooN::SE3<float> translationAlongZ(float distance) {
  return TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, distance));
}

}  // namespace

PatchTracker::PatchTracker(int32_t trackerKind, int32_t datasetId, std::string trackerName,
                           int32_t uniqueId, int32_t datasetTarget,
                           const ImageTrackerConfiguration& configuration,
                           ExtendedTrackingCallback callback)
    : TrackerBase(trackerKind, datasetId),
      pointManager(configuration),
      datasetTargetId(datasetTarget),
      extendedTrackingCallback(std::move(callback)),
      config(configuration),
      offsetEstimator(kOffsetEstimatorSamples) {
  name = std::move(trackerName);
  trackingResult.trackerNumber = uniqueId;
  trackingResult.pointRatio = 1.0f;
  trackingResult.trackingState = -1;
  // A document may give any int: the banks and patches are bounded so none can overflow.
  bankSize_ = std::clamp(config.MAX_NUM_PATCHES, 1, kMaxPatchBankSize);
  patchSide_ = std::clamp(config.PATCH_SIZE_COARSE, 1, kMaxPatchSide);
  finePatchSide_ = std::clamp(config.PATCH_SIZE_FINE, 1, kMaxPatchSide);
  coarsePointCount = clampToBank(config.COARSEPOINTS);
  finePointCount = clampToBank(config.FINEPOINTS);
  coarseSearchRadius = clampRadius(config.COARSERADIUS);
  fineSearchRadius = clampRadius(config.FINERADIUS);
  for (std::vector<unsigned char>& bank : patchBanks_) {
    bank.assign(static_cast<std::size_t>(bankSize_) * patchSide_ * patchSide_, 0);
  }
  // Point selections never exceed the bank, so these lists keep their first buffers.
  coarsePoints.reserve(static_cast<std::size_t>(bankSize_));
  finePoints.reserve(static_cast<std::size_t>(bankSize_));
  foundScratch_.reserve(static_cast<std::size_t>(bankSize_));
  savedFound_.reserve(static_cast<std::size_t>(bankSize_));
  motionSamples_.samples.reserve(kMotionSampleCapacity);
  blendPair_.resize(2);
  if (config.POSE_ESTIMATOR_2D != 0) {
    poseEstimator = std::make_unique<BundleBaal>();
  } else {
    poseEstimator = std::make_unique<MEstimator>();
  }
  poseEstimator->iterations = config.POSE_ITERATIONS_2D;
  poseEstimator->robustLossKind = config.POSE_LOSS_FUNC_2D;
  poseEstimator->robustLossScale = config.POSE_LOSS_SIGMA_2D;
  // Stored squared, so a configured threshold of 3 becomes 9.
  poseEstimator->squaredOutlierThreshold =
      config.POSE_OUTLIER_THRESHOLD_2D * config.POSE_OUTLIER_THRESHOLD_2D;
  poseEstimator->setRobust(true);
  extendedTracking = static_cast<bool>(extendedTrackingCallback);
}

PatchTracker::~PatchTracker() = default;

int32_t PatchTracker::clampToBank(int32_t count) const { return std::clamp(count, 0, bankSize_); }

int32_t PatchTracker::clampRadius(int32_t radius) {
  return std::clamp(radius, 0, kMaxSearchRadius);
}

// Gives the camera that fits the pixel size of one pyramid level. If the level does not exist or
// its image is empty, the frame's own camera is used unscaled.
void PatchTracker::setScaledCamera(CameraModel_<float>& camera, const KeyFrame& frame,
                                   int32_t level) {
  if (level >= 0 && static_cast<std::size_t>(level) < frame->levels.size()) {
    const Layer<unsigned char>& image = frame.level(static_cast<std::size_t>(level)).im;
    if (image.width > 0 && image.height > 0) {
      camera.setScaled(image.width, image.height, frame->cameraModel);
      return;
    }
  }
  camera = frame->cameraModel;
}

// Builds the mapping in two steps: the pose gives the homography of the target plane, then the
// camera and the target size are composed with it.
Matrix3x3f PatchTracker::imageFromTarget(const TooN::SE3<float>& pose,
                                         const CameraModel_<float>& camera, int32_t targetWidth,
                                         int32_t targetHeight) {
  Matrix3x3f plane;
  HomographyPoseEstimator::planeHomographyFromPose(pose, plane);
  Matrix3x3f homography;
  HomographyPoseEstimator::composeCameraHomography(camera, targetWidth, targetHeight, plane,
                                                   homography);
  return homography;
}

void PatchTracker::start(const CameraModel_<float>& /*camera*/, const InitResult& init) {
  startWithTarget(init.model, init.pose);
  // Needs the model and currentPose that startWithTarget has just stored.
  templateOptimizer.setTemplate(model->image, model->mask, currentPose,
                                config.WHITE_AS_TRANSPARENT);
  coarseGood = true;
  fineGood = true;
}

// Puts the per-target state back to its beginning and loads the new target. It serves both a fresh
// start and the delayed restart in predictPose; the template optimizer and the two stage flags are
// left to start.
void PatchTracker::startWithTarget(const Model2d& targetModel, const TooN::SE3<float>& pose) {
  // Makes the next trackCoarseToFine call reinitialise at the given pose instead of searching for
  // points.
  started = true;
  frameCount = 0;
  secondPoseCount = 0;
  justStarted = true;
  // These lists hold raw pointers to points owned by the point manager, so they are emptied before
  // it is given another model.
  coarsePoints.clear();
  finePoints.clear();
  model = targetModel;
  pointManager.setModel(model);
  motionModel.reset();
  targetPyramid.build(model->image, 0.5f, kPyramidLevels);
  // Emptied first because a target without a mask skips the build below and would otherwise keep
  // the mask of the target before it.
  targetMaskPyramid.clear();
  targetMaskPyramid.images.clear();
  if (model->mask.width > 0 && model->mask.height > 0) {
    targetMaskPyramid.build(model->mask, 0.5f, kPyramidLevels);
  }
  currentPose = pose;
}

// Runs one frame in a fixed order: prediction sets frameCamera_ and the points, tracking settles
// the pose, and only then are the depth ratio and the result derived from them. A frame without
// image data returns true and leaves pose, counters and result as they were.
bool PatchTracker::processFrame(const MultiFrame& frame) {
  ProfilingTimer timer;
  if (frame.levels.empty()) return true;
  const KeyFrame& keyFrame = frame.levels.front();
  if (keyFrame->levels.empty() || keyFrame.level(0).im.width == 0) return true;
  currentFrame = keyFrame;
  predictPose(keyFrame);
  trackCoarseToFine(keyFrame);
  if (keyFrame->depthImage.width > 0) {
    // Non-owning handles: the points belong to the point manager.
    depthPoints_.clear();
    for (TrackingPoint* point : finePoints) {
      // Sharing from an empty shared_ptr gives a non-null pointer with no owner count, so clearing
      // the list deletes no point.
      depthPoints_.emplace_back(std::shared_ptr<TrackingPoint>(), point);
    }
    depthScale = keyFrame.computeTrackedPointRatio(depthPoints_);
  }
  writeResult(keyFrame);
  previousFrame = keyFrame;
  runtimeMs = timer.elapsedMilliseconds();
  if (frameCount > kCallbackAfterFrames && extendedTrackingCallback) {
    extendedTrackingCallback(datasetTargetId, uniqueId(), model, currentPose);
  }
  return isTracking();
}

void PatchTracker::predictPose(const KeyFrame& frame) {
  // reset only leaves a request; it is carried out here, at the next frame, with the last model
  // and pose.
  if (restartPending) {
    startWithTarget(model, currentPose);
    restartPending = false;
  }
  previousPose = currentPose;
  // The external pose leads the prediction only straight after a bridged frame; otherwise the
  // motion model does.
  if (frame.hasExternalPose() && targetOffsetValid && externalPoseFrames != 0) {
    const TooN::SE3<float> external = externalPrediction(frame);
    motionModel.estimateRotation(frame);
    // The motion model still sees the frame through the same two calls, but writes into a copy so
    // that the external prediction stands.
    TooN::SE3<float> discarded = currentPose;
    motionModel.predict(discarded, frame->timestamp, frame->timestampUnit);
    currentPose = external;
  } else {
    motionModel.estimateRotation(frame);
    motionModel.predict(currentPose, frame->timestamp, frame->timestampUnit);
  }
  // frameCamera_ must be set before the points are updated; the searches, the bounding box and the
  // projection matrix of this frame use it as well.
  setScaledCamera(frameCamera_, frame, 0);
  pointManager.update(
      currentPose,
      imageFromTarget(currentPose, frameCamera_, model->info.width, model->info.height), frame);
  if (isCylinder()) {
    renderCylinderAppearance(frameCamera_);
  } else {
    hideOccludedPoints();
  }
}

// Undoes the steps of updateTargetOffset and writeResult in reverse. The external pose times
// targetOffset gives the scaled reported pose, dividing by targetScale removes the scale, and for
// a flat target the turn and shift added for reporting are taken back. With a scale of 0.2, a
// translation of 0.5 becomes 2.5.
TooN::SE3<float> PatchTracker::externalPrediction(const KeyFrame& frame) const {
  TooN::SE3<float> prediction = frame.externalPose() * targetOffset;
  // A scale of -1 means that none is known yet, so the translation is left alone.
  if (targetScale > 0.0) {
    prediction.get_translation() /= static_cast<float>(targetScale);
  }
  if (!isCylinder()) {
    prediction = prediction * rotationAboutX(-std::numbers::pi_v<float>) * translationAlongZ(-1.0f);
  }
  return prediction;
}

namespace {

// Inliers as a share of every point the stage searched, found or not. The estimate sees only the
// found points, so its own ratio stays high when most of the target was not found at all (a
// prediction far off, the target mostly gone): a handful of chance matches then fits a pose.
double shareOfSelection(const EstimationResult& estimate,
                        const std::vector<TrackingPoint*>& selection) {
  // An empty selection counts as a failed stage and avoids a division by zero.
  if (selection.empty()) return 0.0;
  return static_cast<double>(estimate.inlierCount) / static_cast<double>(selection.size());
}

}  // namespace

// Both stages share foundScratch_, so each must finish with the list before the next call
// overwrites it. The input order is kept.
void PatchTracker::collectFound(const std::vector<TrackingPoint*>& points) {
  foundScratch_.clear();
  for (TrackingPoint* point : points) {
    if (point->found) foundScratch_.push_back(point);
  }
}

// Runs the coarse and fine stages, then decides whether the frame is tracked, bridged by the
// external pose or lost. Each stage fits its own copy of the pose, and currentPose takes it over
// only if the fit passes the stage's limits.
bool PatchTracker::trackCoarseToFine(const KeyFrame& frame) {
  const bool externalAvailable = frame.hasExternalPose() && targetOffsetValid;
  coarseGood = false;
  bool updateMotionModel = true;
  const bool cylinder = isCylinder();

  if (started) {
    reinitialise(currentPose, frameCamera_);
    templatePose = currentPose;
  } else {
    if ((config.MATCHING_ALGO_COARSE & 1u) != 0) {
      coarseGood = searchCoarse();
      if (coarseGood) {
        coarsePose = currentPose;
        collectFound(coarsePoints);
        EstimationResult estimate;
        poseEstimator->estimatePose(frame, foundScratch_, coarsePose, estimate);
        // Both shares must exceed one half: of 80 searched points, 41 inliers pass the last share
        // test and 40 do not.
        coarseGood = estimate.inlierCount >= config.COARSE_MIN_INLIERS &&
                     estimate.inlierRatio > 0.5 && shareOfSelection(estimate, coarsePoints) > 0.5 &&
                     estimate.inlierMeanSquaredError < config.COARSE_MAX_REPR_ERROR;
        // A flat target starts the fine search from the coarse pose. A cylinder keeps the
        // predicted pose until the fine search is over and takes the coarse pose after it.
        if (!cylinder && coarseGood) currentPose = coarsePose;
      }
    }
    if ((config.MATCHING_ALGO_FINE & 1u) != 0) {
      searchFine();
      finePose = currentPose;
      collectFound(finePoints);
      EstimationResult estimate;
      poseEstimator->estimatePose(frame, foundScratch_, finePose, estimate);
      fineGood = estimate.inlierCount >= config.FINE_MIN_INLIERS &&
                 estimate.inlierRatio > config.FINE_INLIER_RATIO &&
                 shareOfSelection(estimate, finePoints) > config.FINE_INLIER_RATIO;
      if (cylinder && coarseGood) currentPose = coarsePose;
      // A good fine pose replaces the coarse one; if the fit fails, currentPose keeps what the
      // earlier steps gave it.
      if (fineGood) {
        currentPose = finePose;
        if (config.CALC_SECOND_POSE && !cylinder) {
          checkSecondPose(foundScratch_, estimate, updateMotionModel);
        }
      }
      // Bit 2 counts only inside the branch for bit 1: a value of 3 searches points and refines
      // with the template, while 2 alone does neither.
      if ((config.MATCHING_ALGO_FINE & 2u) != 0) refineWithTemplate(frame);
    }
  }

  ++frameCount;
  if (frameCount > kJustStartedFrames) justStarted = false;
  if (cylinder) templatePose = currentPose;

  // External-pose bridge: leaving a bridged stretch needs both stages.
  if (externalPoseFrames != 0 && !cylinder && !(coarseGood && fineGood)) {
    coarseGood = false;
    fineGood = false;
  }
  const bool bothFailed = !coarseGood && !fineGood;
  const bool bridge = bothFailed && externalAvailable && externalPoseFrames < kMaxBridgedFrames &&
                      (cylinder || templateUnsure);
  if (!bridge) {
    externalPoseFrames = 0;
  } else {
    const TooN::SE3<float> prediction = externalPrediction(frame);
    // One good flag keeps the target alive, while the missing second one stops updateTargetOffset
    // from learning from a pose that was itself derived from the offset.
    coarseGood = true;
    fineGood = false;
    currentPose = prediction;
    templatePose = prediction;
    ++externalPoseFrames;
  }

  if (updateMotionModel) motionModel.update(currentPose);
  started = false;
  targetCorners.clear();
  return coarseGood || fineGood;
}

// Learns the fixed transform between the external pose and the target. The scale is settled first,
// since the offset is built from the scaled translation; the offset itself changes only on frames
// where both stages were good.
void PatchTracker::updateTargetOffset(const KeyFrame& frame, const TooN::SE3<float>& reportedPose) {
  const bool bothGood = coarseGood && fineGood;
  const TooN::SE3<float> externalInverse = frame.externalPose().inverse();
  const int32_t physicalHeight = model->info.physicalHeight;
  // Without a physical height the scale is estimated from pairs of external and reported poses,
  // and adopted only when the estimator's update returns true. A known height of 200 gives 0.2
  // directly.
  if (physicalHeight == -1) {
    if (bothGood && externalPoseFrames == 0) {
      offsetEstimator.addSample(externalInverse, reportedPose);
      const double scale = offsetEstimator.estimate();
      if (offsetEstimator.update(1e-4, 1e-5, 1e-4)) targetScale = scale;
    }
    if (targetScale == -1.0) return;
  } else {
    targetScale = physicalHeight * 0.001;
  }

  TooN::SE3<float> scaled = reportedPose;
  scaled.get_translation() *= static_cast<float>(targetScale);
  const TooN::SE3<float> candidate = externalInverse * scaled;

  bool medianTaken = false;
  TooN::Vector<3, float> median = TooN::Zeros;
  if (bothGood && externalPoseFrames == 0) {
    offsetSamples.push_back(candidate.get_translation());
    if (offsetSamples.size() > kOffsetSampleWindow) {
      // Sorted as a copy because offsetSamples must stay in order of arrival for the oldest to be
      // dropped.
      sortedOffsets_ = offsetSamples;
      std::sort(sortedOffsets_.begin(), sortedOffsets_.end(),
                [](const TooN::Vector<3, float>& a, const TooN::Vector<3, float>& b) {
                  return TooN::norm_sq(a) > TooN::norm_sq(b);
                });
      // With eleven samples this is index 5, the sixth longest. The median is therefore one real
      // translation chosen by its length, not a mix of separate axes.
      median = sortedOffsets_[sortedOffsets_.size() / 2];
      medianTaken = true;
      offsetSamples.erase(offsetSamples.begin());
    }
  } else {
    // A weak frame breaks the run, so a median covers only consecutive good frames.
    offsetSamples.clear();
  }

  if (bothGood) {
    if (targetOffsetValid) {
      // The first good frame sets the offset at once. Later it moves only when the median lies at
      // least 0.05 away, so a drift of 0.03 changes nothing. After a move the samples start afresh
      // and eleven more are needed.
      if (medianTaken &&
          TooN::norm(targetOffset.get_translation() - median) >= kOffsetMoveThreshold) {
        targetOffset = TooN::SE3<float>(candidate.get_rotation(), median);
        offsetSamples.clear();
      }
    } else {
      targetOffset = candidate;
    }
    targetOffsetValid = true;
  }
}

// Copies the settled pose into trackingResult. A frame that is not tracking returns first, so the
// fields keep the values of the last tracked frame.
void PatchTracker::writeResult(const KeyFrame& frame) {
  if (!isTracking()) return;
  trackingResult.valid = true;
  trackingResult.confirmed = true;
  if (depthScale > 1.0f) trackingResult.pointRatio = depthScale;
  trackingResult.target = model->info;
  trackingResult.trackingState = extendedTracking ? -1 : 1;

  std::array<int32_t, 4> box = boundingBox();
  if (frame->imageScale != 1.0f && frame->imageScale > 0.0f) {
    // Takes the box from frame pixels back to camera pixels: an imageScale of 0.5 doubles the
    // values, and fractions are cut off.
    const float toCamera = 1.0f / frame->imageScale;
    for (int32_t& value : box) value = static_cast<int32_t>(static_cast<float>(value) * toCamera);
  }
  trackingResult.target.boxMin = {static_cast<float>(box[0]), static_cast<float>(box[1]), 0.0f};
  // The box holds a corner and a size, so a left edge of 10 and a width of 30 give a maximum of
  // 40.
  trackingResult.target.boxMax = {static_cast<float>(box[0] + box[2]),
                                  static_cast<float>(box[1] + box[3]), 0.0f};

  // A flat target is reported after a shift of 1 along z and a half turn about x.
  // externalPrediction reverses exactly this, so the two must change together.
  const TooN::SE3<float> reported = isCylinder() ? currentPose
                                                 : currentPose * translationAlongZ(1.0f) *
                                                       rotationAboutX(std::numbers::pi_v<float>);
  if (frame.hasExternalPose()) {
    updateTargetOffset(frame, reported);
    // With an external pose the target is expressed relative to it; without one the camera pose is
    // the identity and the reported pose is used as it is.
    trackingResult.targetPose = columnMajorFromSe3(frame.externalPose().inverse() * reported);
    trackingResult.cameraPose = columnMajorFromSe3(frame.externalPose());
  } else {
    trackingResult.targetPose = columnMajorFromSe3(reported);
    trackingResult.cameraPose = columnMajorFromSe3(TooN::SE3<float>());
  }
  trackingResult.projectionMatrix = frameCamera_.oglProjectionMatrix;
}

// Forgets the offset and scale at once but delays the restart to the next predictPose. No bridge
// is possible until a frame with both stages good has set the offset again.
void PatchTracker::reset() {
  restartPending = true;
  motionModel.reset();
  targetOffsetValid = false;
  targetScale = -1.0;
  offsetEstimator.reset();
}

// Only the stage flags drop; model and pose stay in place.
void PatchTracker::stop() {
  coarseGood = false;
  fineGood = false;
}

// Relies on frameCamera_, which predictPose sets, so the box belongs to the most recently
// predicted frame.
std::array<int32_t, 4> PatchTracker::boundingBox() {
  std::array<int32_t, 4> box{};
  projectTargetBoundingBox(box, frameCamera_, currentPose, model->info.width, model->info.height);
  return box;
}

}  // namespace velmar
