#include "engine/tracking/patch_tracker.h"

#include <algorithm>
#include <utility>

#include "engine/estimators/bundle_baal.h"
#include "engine/estimators/homography_pose_estimator.h"
#include "engine/estimators/m_estimator.h"

namespace velmar {

PatchTracker::PatchTracker(int32_t trackerKind, int32_t datasetId, std::string trackerName,
                           int32_t uniqueId, int32_t datasetTargetId_,
                           const ImageTrackerConfiguration& configuration,
                           ExtendedTrackingCallback callback)
    : TrackerBase(trackerKind, datasetId),
      pointManager(configuration),
      datasetTargetId(datasetTargetId_),
      extendedTrackingCallback(std::move(callback)),
      config(configuration),
      offsetEstimator(200) {
  name = std::move(trackerName);
  trackingResult.trackerNumber = uniqueId;
  trackingResult.pointRatio = 1.0f;
  trackingResult.trackingState = -1;
  bankSize_ = std::clamp(config.MAX_NUM_PATCHES, 1, kMaxPatchBankSize);
  patchSide_ = std::clamp(config.PATCH_SIZE_COARSE, 1, kMaxPatchSide);
  coarsePointCount = clampToBank(config.COARSEPOINTS);
  finePointCount = clampToBank(config.FINEPOINTS);
  coarseSearchRadius = config.COARSERADIUS;
  fineSearchRadius = config.FINERADIUS;
  for (auto& bank : patchBanks_) {
    bank.assign(static_cast<std::size_t>(bankSize_) * patchSide_ * patchSide_, 0);
  }
  if (config.POSE_ESTIMATOR_2D != 0) {
    poseEstimator = std::make_unique<BundleBaal>();
  } else {
    poseEstimator = std::make_unique<MEstimator>();
  }
  poseEstimator->iterations = config.POSE_ITERATIONS_2D;
  poseEstimator->robustLossKind = config.POSE_LOSS_FUNC_2D;
  poseEstimator->robustLossScale = config.POSE_LOSS_SIGMA_2D;
  poseEstimator->squaredOutlierThreshold =
      config.POSE_OUTLIER_THRESHOLD_2D * config.POSE_OUTLIER_THRESHOLD_2D;
  poseEstimator->setRobust(true);
  extendedTracking = static_cast<bool>(extendedTrackingCallback);
}

PatchTracker::~PatchTracker() = default;

int32_t PatchTracker::clampToBank(int32_t count) const { return std::clamp(count, 0, bankSize_); }

void PatchTracker::start(const CameraModel_<float>&, const InitResult&) {}
bool PatchTracker::processFrame(const MultiFrame&) { return isTracking(); }
void PatchTracker::reset() {}
void PatchTracker::writeStatistics(InternalStats::StatsCollection&) {}
void PatchTracker::stop() {
  coarseGood = false;
  fineGood = false;
}
std::array<int32_t, 4> PatchTracker::boundingBox() { return {0, 0, 0, 0}; }
void PatchTracker::postProcess(const Layer<unsigned char>&) {}
void PatchTracker::paintTrackingMask(const CameraModel_<float>&, BaseLayer<unsigned char>&,
                                     int32_t) {}
void PatchTracker::adaptToRuntime(float) {}
float PatchTracker::projectedTargetArea() { return targetArea; }

}  // namespace velmar
