/*
 * Runs the per-frame life of the hybrid tracker: each processFrame() turns the predicted pose into
 * a measured one, decides whether the target is held, bridged or lost, and fills the result.
 * postProcess() then predicts the next pose and selects the feature candidates the next frame will
 * search for. The two must alternate, because after start() no frame is tracked until
 * postProcess() has raised readyForFrame. predictedPose, currentPose, featurePoints and the
 * failure and verification counters carry the state between them, and the statistics are read from
 * the same members.
 */
#include "engine/objecttracking/hybrid_tracker.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/estimators/pose_layout.h"
#include "engine/foundation/logging/profiling_timer.h"
#include "engine/frame/debug_point_registry.h"
#include "engine/frame/point_cloud_statistics.h"
#include "engine/frame/status_text.h"
#include "engine/map/map_guards.h"

namespace velmar {
namespace {

// Runs inside the constructor's initialiser list, so a missing model throws before any member that
// dereferences the map is built.
std::shared_ptr<EdgeModel> requireEdgeModel(const Map* map) {
  if (map == nullptr || map->edgeModel() == nullptr) {
    throw std::invalid_argument("hybrid tracker: the map has no edge model");
  }
  return map->edgeModel();
}

bool hasLevel0Image(const KeyFrame& frame) {
  return !frame->levels.empty() && frame->levels[0].im.width > 0;
}

// Null entries are skipped, and both outputs are overwritten, not added to.
template <typename Point>
void countPoints(const std::vector<std::shared_ptr<Point>>& points, int& found, int& inliers) {
  found = 0;
  inliers = 0;
  for (const auto& point : points) {
    if (point == nullptr) continue;
    found += point->found ? 1 : 0;
    inliers += point->isInlier ? 1 : 0;
  }
}

}  // namespace

HybridTracker::HybridTracker(int32_t datasetId, Map* map, bool synchronousMapping,
                             int32_t trackerNumber, bool mapExtension)
    : TrackerBase(kHybridTracker, datasetId),
      edgeVisibility(requireEdgeModel(map)),
      map_(map),
      trackerNumber_(trackerNumber),
      slidingWindow_(map),
      descriptorMatcher_(&slidingWindow_, mapExtension),
      mapper_(map, &slidingWindow_, synchronousMapping, trackerNumber),
      edgePyramid_(kEdgeGradientThreshold),
      motionModel_(false),
      targetOffsetEstimator_(200) {
  frameIndex = -1;
  {
    MapReader reader(*map_);
    mapName_ = reader.name();
  }
  if (mapName_.empty()) mapName_ = "hybrid";
  name = mapName_ + "_" + std::to_string(trackerNumber_);
  // The mapper's point list backs pointCloud; no map-information callable is kept.
  mapper_.updateMapInfo();
  needsReinitialization = true;
  resetAlignment();
  motionModel_.reset();
}

HybridTracker::~HybridTracker() = default;

void HybridTracker::start(const CameraModel_<float>& camera, const InitResult& init) {
  descriptorMatcher_.setCameraModel(camera, 1.0f);
  edgeVisibility.setup(camera.cameraWidth, camera.cameraHeight, camera);
  // Every mode except 3D recognition waits at a given pose. That pose goes to initializationPose
  // and reaches predictedPose in postProcess(), while a recognised pose is used as the first
  // prediction directly.
  alignmentMode = init.mode != kInitRecognition3d;
  if (alignmentMode) {
    initializationPose = init.pose;
  } else {
    predictedPose = init.pose;
  }
  tracking = false;
  needsReinitialization = true;
  readyForFrame = false;
  alive = true;
  started = true;
  trackedBothPasses = false;
  consecutiveFailures = 0;
  trackedFrames = 0;
  verificationCount = 0;
  verificationResults.clear();
  {
    MapReader reader(*map_);
    modelScale = edgeVisibility.model->scale();
  }
  // With tracking false this publishes an invalid result with state -1, but it already reads the
  // projection matrix, so init must carry a key frame.
  fillResult(init.firstKeyFrame);
}

// Undoes updateExternalAlignment(), which multiplies the translation by metricScale before storing
// worldFromObject. With a scale of 0.5, a translation of 1.0 becomes 2.0 map units. Callers must
// have checked that metricScale is positive.
TooN::SE3<float> HybridTracker::poseFromExternal(const TooN::SE3<float>& external) const {
  TooN::SE3<float> pose = external * worldFromObject;
  pose.get_translation() /= static_cast<float>(metricScale);
  return pose;
}

bool HybridTracker::processFrame(const MultiFrame& frame) {
  if (!started) return false;
  // Without prepared candidates the frame is skipped and counts neither as tracked nor as failed.
  if (!readyForFrame) return alive;

  ProfilingTimer timer;
  timer.restart();
  kltCounters.fill(0);
  matchCounters.fill(0);
  frameIterations = 0;
  frameCostBegin = 0.0f;
  frameCostEnd = 0.0f;
  frameSigmaBegin = 0.0f;
  frameAverageInlierCost = 0.0f;
  // The largest float makes the std::min calls in estimatePose() keep the configured scales until
  // an optimiser run has succeeded.
  frameSigmaEnd = FLT_MAX;
  frameRunSettings.clear();
  runtimeMs = 0.0;
  stageMs.fill(0.0);
  double lapStart = 0.0;
  // Stores the time since the previous lap, so the calls must follow the stage order.
  const auto lap = [&](Stage stage) {
    const double now = timer.millisecondsSinceStart();
    stageMs[stage] = now - lapStart;
    lapStart = now;
  };

  // A frame without an image returns before the pose, the failure counter and the result change.
  if (frame.levels.empty()) return true;
  const KeyFrame current = frame.levels.front();
  if (!hasLevel0Image(current)) return true;
  const CameraModel_<float>& camera = current->cameraModel;

  descriptorMatcher_.setCameraModel(camera, 1.0f);
  edgeVisibility.camera = camera;

  const bool useExternalPose =
      current.hasExternalPose() && externalAlignmentValid && metricScale > 0.0;
  // consecutiveFailures survives into a new frame only when the last one was bridged, since an
  // unbridged loss clears it. So the external pose replaces the motion model's prediction only
  // while bridging.
  if (consecutiveFailures > 0 && useExternalPose) {
    predictedPose = poseFromExternal(current.externalPose());
  }
  currentPose = predictedPose;

  lapStart = timer.millisecondsSinceStart();
  trackFeaturePoints(previousKeyFrame_, current);
  lap(kFeatureStage);

  levels_ = edgePyramid_.build(current);
  lap(kPyramidStage);

  edgeVisibility.updateVisibility(currentPose);
  edgeVisibility.selectTrackingEdges();
  edgePoints = edgeVisibility.selectedEdges;
  lap(kSelectionStage);

  const bool coarseTracked = estimatePose(true, camera, levels_);
  if (coarseTracked) {
    // The edges were placed at the start pose. Reprojecting them lets the fine pass begin from the
    // coarse result.
    for (const auto& edge : edgePoints) edge->project(currentPose, camera);
  }
  lap(kCoarseStage);
  bool fineTracked = estimatePose(false, camera, levels_);
  lap(kFineStage);
  // The fine pass alone decides; a failed coarse pass only keeps the frame from teaching the
  // external alignment.
  tracking = fineTracked;
  trackedBothPasses = coarseTracked && fineTracked;
  consecutiveFailures = fineTracked ? 0 : consecutiveFailures + 1;

  // Bridging needs at least six tracked frames since the last loss. Failures one to five take the
  // external pose, and the sixth is a loss. The counter was raised before fineTracked is set here,
  // so a bridged frame still counts as a failure.
  if (trackedFrames > kMinTrackedFramesForBridging && !fineTracked &&
      consecutiveFailures <= kMaxBridgedFrames && useExternalPose) {
    currentPose = poseFromExternal(current.externalPose());
    tracking = true;
    fineTracked = true;
    if (consecutiveFailures == 1) motionModel_.reset();
  }

  // In recognition mode a lost frame ends tracking here, while alignment mode stays alive and
  // waits.
  alive = fineTracked || alignmentMode;

  if (alive && fineTracked) {
    refreshReferencePatches(featurePoints, current, currentPose, templatePatchSize);
    mapper_.updateSlidingWindow(currentPose);
    ++trackedFrames;
    // The first pose after a reinitialisation and the first bridged pose are withheld from the
    // motion model, which was reset just before them. needsReinitialization must therefore be
    // cleared after this test.
    if (!needsReinitialization && !(useExternalPose && consecutiveFailures == 1)) {
      motionModel_.update(currentPose);
    }
    needsReinitialization = false;
  }
  // Only alignment mode gets here. Clearing verificationCount sends postProcess() back to the
  // alignment pose and makes the next match pass verification from the beginning.
  if (alive && !fineTracked) {
    motionModel_.reset();
    verificationCount = 0;
    verificationResults.clear();
    resetAlignment();
  }
  if (!alive) reset();

  // Matches stay unreported while they are being verified, though alive and currentPose still hold
  // them. With five frames, three passes give 0.6 and end the verification; two give 0.4, so the
  // count drops back to four and the next frame is judged with the latest five results.
  if (tracking && alignmentMode && verificationCount < verificationFrames) {
    ++verificationCount;
    tracking = false;
    verificationResults.push_back(verifyAlignment(current, currentPose));
    if (static_cast<int32_t>(verificationResults.size()) > verificationFrames) {
      verificationResults.erase(verificationResults.begin());
    }
    int passed = 0;
    for (bool value : verificationResults) passed += value ? 1 : 0;
    const float ratio = static_cast<float>(passed) / static_cast<float>(verificationFrames);
    if (verificationCount == verificationFrames && ratio < kVerificationPassRatio) {
      verificationCount = verificationFrames - 1;
    }
  }

  // Must follow the verification, which may have withdrawn tracking. The call also updates the
  // external alignment.
  fillResult(current);
  previousKeyFrame_ = current;
  hasPreviousKeyFrame_ = true;
  runtimeMs = timer.elapsedMilliseconds();
  return alive;
}

void HybridTracker::fillResult(const KeyFrame& frame) {
  result_.valid = tracking;
  result_.confirmed = tracking;
  result_.target.name = mapName_;
  result_.trackerNumber = trackerNumber_;
  result_.projectionMatrix = frame->cameraModel.oglProjectionMatrix;
  // The poses of the last valid result stay in place, so a reader has to look at valid or the
  // state first.
  if (!tracking) {
    result_.trackingState = -1;
    return;
  }
  if (frame.hasExternalPose()) {
    updateExternalAlignment(frame);
    const TooN::SE3<float>& external = frame.externalPose();
    // In both branches cameraPose times targetPose gives currentPose; without an external pose the
    // camera sits at the identity.
    result_.targetPose = columnMajorFromSe3(external.inverse() * currentPose);
    result_.cameraPose = columnMajorFromSe3(external);
  } else {
    result_.targetPose = columnMajorFromSe3(currentPose);
    result_.cameraPose = columnMajorFromSe3(TooN::SE3<float>());
  }
  result_.trackingState = 2;
}

void HybridTracker::postProcess(const Layer<unsigned char>&) {
  if (!started) return;
  ProfilingTimer timer;
  timer.restart();
  if (alive) {
    bool prepare = true;
    // Verification clears tracking, so its counter is tested as well; otherwise the prediction
    // would jump back to the alignment pose between verified frames.
    if (tracking || verificationCount > 0) {
      predictedPose = currentPose;
      motionModel_.predict(predictedPose, 0, 1);
    } else {
      needsReinitialization = true;
      if (alignmentMode) {
        // NaN components compare unequal, so a NaN alignment pose is always taken afresh.
        const TooN::Vector<6, float> waiting = predictedPose.ln();
        const TooN::Vector<6, float> target = initializationPose.ln();
        // While the tracker waits at an unchanged pose the earlier candidates are kept, which
        // saves rendering and selecting again. A new pose from setAlignmentPose() differs in some
        // component and forces both.
        bool unchanged = readyForFrame;
        for (int i = 0; i < 6 && unchanged; ++i) unchanged = waiting[i] == target[i];
        predictedPose = initializationPose;
        prepare = !unchanged;
      }
    }
    if (prepare) {
      edgeVisibility.renderVisibility(predictedPose);
      if (needsReinitialization) {
        descriptorMatcher_.selectCandidates(predictedPose, 38, true);
      } else {
        descriptorMatcher_.selectCandidates(predictedPose, 4, false);
      }
      featurePoints = descriptorMatcher_.candidates();
      readyForFrame = true;
    }
  }
  // Replaces the total that processFrame() stored, so from here on runtimeMs covers only this
  // step.
  runtimeMs = timer.elapsedMilliseconds();
  stageMs[kPostStage] = runtimeMs;
}

// Leaves the tracker not alive, so postProcess() prepares nothing more until start() is called
// again. The initialisation pose and the last result are left alone.
void HybridTracker::reset() {
  currentPose = TooN::SE3<float>();
  tracking = false;
  needsReinitialization = true;
  alive = false;
  trackedBothPasses = false;
  resetAlignment();
  motionModel_.reset();
}

void HybridTracker::resetAlignment() {
  consecutiveFailures = 0;
  trackedFrames = 0;
  externalAlignmentValid = false;
  // -1 marks both scales as unset, and updateExternalAlignment() compares with exactly this value.
  metricScale = -1.0;
  estimatedScale = -1.0;
  targetOffsetEstimator_.reset();
  alignmentSamples.clear();
}

std::array<int32_t, 4> HybridTracker::boundingBox() {
  const auto& rect = descriptorMatcher_.searchRect();
  return {rect.x, rect.y, rect.width, rect.height};
}

void HybridTracker::pointCloud(std::vector<PointXYZ>& points) {
  std::vector<TooN::Vector<3, float>> positions;
  mapper_.pointCloud(positions);
  points.clear();
  points.reserve(positions.size());
  for (const auto& p : positions) points.push_back(PointXYZ{p[0], p[1], p[2]});
}

void HybridTracker::writeStatistics(InternalStats::StatsCollection& statistics) {
  if (statistics.frameData.empty()) statistics.frameData.emplace_back();
  InternalStats::TargetStats_Hybrid& record =
      statistics.frameData.back().targetsHybrid.emplace_back(name, trackerNumber_);
  // The constructor already put the number into name, so it appears twice in the key: map "box"
  // with tracker 2 has the name box_2 and the list box_22.
  DebugPointRegistry::ListAccess debugPoints =
      debugPointListFor(name + std::to_string(trackerNumber_));
  debugPoints->clear();

  int foundFeature = 0;
  int inlierFeature = 0;
  int foundEdge = 0;
  int inlierEdge = 0;
  countPoints(featurePoints, foundFeature, inlierFeature);
  countPoints(edgePoints, foundEdge, inlierEdge);
  record.pose = sevenValuePose(currentPose);
  record.valid = tracking ? 1 : 0;
  record.trackerRuntime = runtimeMs;
  record.iterations = frameIterations;
  record.sigmaBegin = frameSigmaBegin;
  record.sigmaEnd = frameSigmaEnd;
  record.costBegin = frameCostBegin;
  record.costEnd = frameCostEnd;
  record.avgInlierCost = frameAverageInlierCost;
  record.attemptedFeature = static_cast<int>(featurePoints.size());
  record.attemptedEdge = static_cast<int>(edgePoints.size());
  record.attempted = record.attemptedFeature + record.attemptedEdge;
  record.foundFeature = foundFeature;
  record.inlierFeature = inlierFeature;
  record.foundEdge = foundEdge;
  record.inlierEdge = inlierEdge;
  record.found = foundFeature + foundEdge;
  record.inlier = inlierFeature + inlierEdge;
  record.imageScale = 1.0f;
  // The inverse is recorded, so a frame stored at scale 0.5 gives 2.0. With no frame yet or a
  // scale of zero, 1.0 stands.
  if (hasPreviousKeyFrame_ && previousKeyFrame_->imageScale > 0.0f) {
    record.imageScale = 1.0f / previousKeyFrame_->imageScale;
  }

  // The returned reference must be used before the next append, which may move the list's
  // elements.
  auto appendPoint = [&](const TrackingPoint& point, int32_t kind) -> DebugPoint& {
    DebugPoint& debugPoint = debugPoints->emplace_back();
    // A point that was not found is drawn where it was expected.
    const TooN::Vector<2, float>& pixel = point.found ? point.pixFound : point.pixProjected;
    debugPoint.x = pixel[0];
    debugPoint.y = pixel[1];
    debugPoint.level = point.sceneLevel;
    debugPoint.found = point.found;
    debugPoint.inlier = point.isInlier;
    debugPoint.kind = kind;
    return debugPoint;
  };
  for (const auto& point : featurePoints) {
    if (point != nullptr) appendPoint(*point, 2);
  }
  for (const auto& point : edgePoints) {
    if (point == nullptr) continue;
    DebugPoint& debugPoint = appendPoint(*point, 3);
    debugPoint.normalX = point->imageNormal[0];
    debugPoint.normalY = point->imageNormal[1];
  }

  if (tracking) {
    setTrackingStatusText("Tracking inl:" + std::to_string(inlierFeature) + " FPts, " +
                          std::to_string(inlierEdge) + " EPts");
  } else {
    setTrackingStatusText("Target lost.\n");
  }

  if (started) {
    edgeVisibility.registerStatistics(statistics, name);
    // The point cloud is collected only while the list is empty. The entry is tied to the newest
    // frame, index 2 when three are stored, and the inner check covers a collector that added
    // nothing.
    if (statistics.pointCloudEvolution.empty()) {
      MapReader reader(*map_);
      PointCloudStatisticsCollector collector(*map_, statistics, {});
      if (!statistics.pointCloudEvolution.empty()) {
        statistics.pointCloudEvolution.back().frameSyncIndex =
            static_cast<int>(statistics.frameData.size()) - 1;
      }
    }
  }
}

}  // namespace velmar
