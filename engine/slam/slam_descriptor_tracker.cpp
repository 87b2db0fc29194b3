/*
 * Runs the life cycle of a tracker around its per-frame steps: start sets the pose, builds the map
 * unless it was recognised, and picks the first candidates; postProcess then offers key frames to
 * the mapper, moves the sliding window and selects candidates for the next frame. The matcher and
 * the mapper share one sliding window, and the mapper's pool tasks carry ownerId, by which stop
 * and the destructor find them. stop only discards queued work, while the destructor also waits,
 * because a running task may still use the members.
 */
#include "engine/slam/slam_descriptor_tracker.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/estimators/planar_target_geometry.h"
#include "engine/estimators/pose_layout.h"
#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/pool_task_data.h"
#include "engine/foundation/compute/thread_pool.h"
#include "engine/foundation/logging/logging.h"
#include "engine/frame/debug_point_registry.h"
#include "engine/frame/status_text.h"
#include "engine/initialization/initialization_pose.h"
#include "engine/map/map_guards.h"

namespace velmar {
namespace {

// stop clears lanes 0 to 2; tasks of this owner on a further lane would stay queued unless this
// count grows with it.
constexpr unsigned kPoolLanes = 3;

// Called from the initialiser list so that a null map throws before the sliding window and the
// mapper are built on it.
Map* requireMap(Map* map) {
  if (map == nullptr) throw std::invalid_argument("SLAM descriptor tracker: no map");
  return map;
}

bool isThreeDimensionalStart(int status) {
  return status == kInitRecognition3d || status == kInitRecognition3dAlternative;
}

}  // namespace

// Members are built in the order of the class declaration. In the initialiser list map and ownerId
// mean the parameters, which matters for ownerId: the member of that name is declared after mapper
// and has no value yet when mapper is built. Because mapper is declared after slidingWindow, it is
// also destroyed first and its pointer to the window stays valid to the end.
SlamDescriptorTracker::SlamDescriptorTracker(int32_t kind, int32_t targetId, Map* map,
                                             bool synchronous, bool mapExtension,
                                             bool lowPowerMode, int32_t targetMode,
                                             int32_t ownerId, bool highResolution)
    : SlamTrackerBase(kind, targetId),
      motionModel(false),
      map(requireMap(map)),
      slidingWindow(map),
      matcher(&slidingWindow, mapExtension),
      mapper(map, &slidingWindow, synchronous, ownerId),
      targetMode(targetMode),
      ownerId(ownerId),
      configuration(highResolution),
      targetOffsetEstimator(200),
      highResolution(highResolution) {
  extendedTracking = mapExtension;
  lowPower = lowPowerMode;
  tracking = false;
  started = false;
  frameIndex = -1;
  slidingWindow.trackerMode = targetMode;
  {
    MapReader reader(*map);
    mapScales = reader.scales();
    mapName = reader.name();
  }
  if (mapName.empty()) mapName = "instant";
  // The owner number keeps trackers on the same map apart in the statistics: an unnamed map with
  // owner 7 gives "instant_7".
  name = mapName + "_" + std::to_string(ownerId);
  if (!mapExtension && targetMode == 11 && configuration.OBJECT_POSE_FILTER) {
    // Fits a cubic to nine poses and evaluates it at offset 4, the last of them, so smoothing does
    // not wait for later frames.
    poseFilter.configure(4, 4, 3, 0, 1.0);
    poseFilterActive = true;
  }
}

SlamDescriptorTracker::~SlamDescriptorTracker() {
  {
    std::lock_guard<std::mutex> lock(trackerMutex);
    tracking = false;
  }
  // Waits for a running task of this owner; the mapper's destructor does the same again.
  try {
    // Done while the members still exist, since the tasks work on the window and the map through
    // them. An exception leaving a destructor would end the program, so a failure is only logged.
    cmp::ComputeEngine::instance()->pool->cancel(ownerId);
  } catch (const std::exception& error) {
    logMessage(LogLevel::Error, LogCategory::Tracking, "SLAM tracker: cancelling its tasks failed: %s",
               error.what());
  }
}

void SlamDescriptorTracker::zeroCounters() {
  for (auto* counters : {&descInliersEstablished, &patchInliersEstablished, &descInliers,
                         &patchInliers, &descFound, &patchFound, &attempted}) {
    counters->fill(0);
  }
}

void SlamDescriptorTracker::dropTrackedFlags() {
  for (const auto& point : trackedPoints) {
    point->found = false;
    point->isInlier = false;
    point->confirmedInlier = false;
  }
}

// Takes a recognised map as it is and has the mapper build one for the other starts. The order
// matters: the pose must be final before candidates are selected with it, and the candidates must
// be there before tracking is switched on.
void SlamDescriptorTracker::start(const CameraModel_<float>& camera, const InitResult& init) {
  const int status = init.mode;
  // 1. The coverage grid and the matcher's camera.
  const int width = camera.cameraWidth;
  const int height = camera.cameraHeight;
  if (width > 0 && height > 0) {
    int cols = kCoverageCells;
    int rows = kCoverageCells;
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    if (width > height) {
      rows = static_cast<int>(std::ceil(static_cast<float>(kCoverageCells) * h / w));
    } else {
      cols = static_cast<int>(std::ceil(static_cast<float>(kCoverageCells) * w / h));
    }
    // The longer side gets 12 cells and the shorter one its share, rounded up: 1280 x 720 gives 12
    // x 7, since 12 * 720 / 1280 = 6.75. The scales turn pixels into cell numbers, here 12 / 1280
    // and 7 / 720.
    coverageGrid = Layer<int>(cols, rows);
    coverageScaleX = static_cast<float>(cols) / w;
    coverageScaleY = static_cast<float>(rows) / h;
  }
  matcher.setCameraModel(camera, 1.0f);

  // 2. The start pose.
  const bool secondViewStart = status == kInitTwoView || status == kInitGenericAfterCancel;
  pose = secondViewStart ? init.secondKeyFrame.camFromWorld() : init.pose;
  predictedPose = pose;

  // 3. The map.
  if (isThreeDimensionalStart(status)) {
    stableCount = 0;
    if (targetMode == 11) {
      selectionFlags = TakeWindowPoints | LevelQuotas | UpdateWindowPose;
    } else {
      selectionFlags = extendedTracking ? (UseAllKeyFrames | TakeWindowPoints)
                                        : (UseAllKeyFrames | LevelQuotas);
    }
  } else {
    if (status == kInitGenericAfterCancel) mapper.refreshMapInfo();
    // initializeMap changes the key frames it is given, so it gets a copy of the const init, and
    // the adjusted pose is read back from that copy.
    InitResult start = init;
    mapper.initializeMap(start);
    if (status == kInitExtendedImageTarget) MapWriter(*map).setName(init.model->info.name);
    stableCount = kStableFrames;
    // Building the map scales and turns the two-view start's key frames: the pose is the
    // second key frame's as the map holds it now.
    if (status == kInitTwoView) {
      pose = start.secondKeyFrame.camFromWorld();
      predictedPose = pose;
    }
    selectionFlags = targetMode == 11 ? (TakeWindowPoints | LevelQuotas | UpdateWindowPose)
                                      : UseAllKeyFrames;
  }

  // 4.-5. The first candidates; a running extended target restarted by the manager keeps its own.
  started = true;
  startKeyFrame = secondViewStart ? init.secondKeyFrame : init.firstKeyFrame;
  if (!(extendedTracking && isThreeDimensionalStart(status) && !init.buildMap)) {
    matcher.selectCandidates(pose, selectionFlags, true);
    trackedPoints = matcher.candidates();
  }
  if (status == kInitExtendedImageTarget) {
    targetWidth = init.extendedTargetWidth;
    targetHeight = init.extendedTargetHeight;
  }
  if (extendedTracking && status == kInitRecognition3d) {
    mapper.updateMapInfo();
    if (targetMode == 11) {
      mapper.refreshMapInfo();
      mapper.fixAllPoints();
    }
  }
  tracking = true;
  publishResult(startKeyFrame);
  // Motion learned before this start says nothing about the new pose and would spoil the first
  // prediction.
  motionModel.reset();
}

// Forgets the pose result, the candidates and the learned target offset; the map itself is emptied
// only with extension. trackerMutex stays held while mapper.reset waits for the mapper's running
// task, so such a task must never take this mutex.
void SlamDescriptorTracker::reset() {
  std::lock_guard<std::mutex> lock(trackerMutex);
  motionModel.reset();
  result_.valid = false;
  trackedPoints.clear();
  if (extendedTracking) mapper.reset();
  zeroCounters();
  targetOffsetKnown = false;
  // A negative scale stands for "not learned yet", together with targetOffsetKnown.
  targetScale = -1.0;
  offsetStableFrames = 0;
  targetOffsetEstimator.reset();
  tracking = false;
}

void SlamDescriptorTracker::stop() {
  {
    std::lock_guard<std::mutex> lock(trackerMutex);
    tracking = false;
  }
  // Queued tasks of this owner go; a running one finishes on its own.
  ThreadPool& pool = *cmp::ComputeEngine::instance()->pool;
  // The filter captures a copy of the number, so it does not depend on this tracker.
  const int owner = ownerId;
  for (unsigned lane = 0; lane < kPoolLanes; ++lane) {
    pool.removeQueuedTasks(lane, [owner](const PoolTaskData& task) { return task.ownerId == owner; });
  }
}

void SlamDescriptorTracker::setMapInfoCallback(std::function<void(CachedMapInfo&)> callback) {
  mapper.setMapInfoCallback(std::move(callback));
}

void SlamDescriptorTracker::pointCloud(std::vector<PointXYZ>& points) {
  std::vector<TooN::Vector<3, float>> positions;
  mapper.pointCloud(positions);
  points.clear();
  points.reserve(positions.size());
  for (const auto& p : positions) points.push_back(PointXYZ{p[0], p[1], p[2]});
}

std::array<int32_t, 4> SlamDescriptorTracker::boundingBox() {
  std::array<int32_t, 4> box{0, 0, 0, 0};
  // Until started is cleared, the pose belongs to the start key frame, and currentKeyFrame may
  // still be empty or come from an earlier run.
  const KeyFrame& frame = started ? startKeyFrame : currentKeyFrame;
  projectTargetBoundingBox(box, frame->cameraModel, pose, targetWidth, targetHeight);
  return box;
}

// Shows a given pose before tracking begins, for modes 2 and 10 only; a null matrix, one without a
// usable rotation, or a call during tracking changes nothing.
void SlamDescriptorTracker::setInitializationPose(const float m[16]) {
  if (m == nullptr || (targetMode != 2 && targetMode != 10) || tracking) return;
  if (!hasUsableRotation(m)) return;
  const TooN::SE3<float> given = startPoseFromMatrix(m);
  const KeyFrame& frame = started ? startKeyFrame : currentKeyFrame;
  if (frame.hasExternalPose()) {
    const TooN::SE3<float>& external = frame.externalPose();
    // With the external pose E and the given pose G, the target gets E^-1 * G and the camera E, so
    // camera times target is G again. The other branch keeps the same product with an identity
    // target.
    result_.targetPose = columnMajorFromSe3(external.inverse() * given);
    result_.cameraPose = columnMajorFromSe3(external);
  } else {
    result_.targetPose = columnMajorFromSe3(TooN::SE3<float>());
    result_.cameraPose = columnMajorFromSe3(given);
  }
}

// Prepares the next frame once the current one is done. The key-frame decision comes first because
// it stores pose, which the last line replaces by the prediction.
void SlamDescriptorTracker::postProcess(const Layer<unsigned char>&) {
  // start has already selected candidates for its first frame, and they must not be replaced here.
  if (started) return;
  if (!tracking) {
    dropTrackedFlags();
    return;
  }
  if (extendedTracking) {
    if (targetMode == 11) {
      ++framesSinceKeyFrame;
      // At the earliest the sixth frame after the last decision is considered. While the mapper is
      // busy the count keeps growing, so the decision falls on the first frame it is ready; the
      // count restarts even if no key frame was added.
      if (framesSinceKeyFrame > 5 && mapper.isReadyForKeyFrame()) {
        keyFrameDecision();
        framesSinceKeyFrame = 0;
      }
    } else if (mapper.isReadyForKeyFrame()) {
      keyFrameDecision();
    }
  }
  mapper.updateSlidingWindow(targetMode == 2 ? pose : predictedPose);
  // While externalPoseFrames is not zero the window still moves, but the candidates and the pose
  // stay as they are.
  if (externalPoseFrames != 0) return;
  int flags = 0;
  if (extendedTracking && targetMode != 11 && !configuration.INSTANT_SELECT_VIEW_ANGLE_FILTER) {
    flags |= SkipViewAngleTest;
  }
  if (!extendedTracking && targetMode == 11) {
    flags |= LevelQuotas;
    if (highResolution) flags |= SuppressCrowded;
  }
  const TooN::SE3<float> selectionPose = predictedPose;
  matcher.selectCandidates(selectionPose, flags, false);
  trackedPoints = matcher.candidates();
  pose = predictedPose;
}

// A cell counts once, however many features it holds, and only if coverageGrid has fewer than two
// points there. On a 12 x 7 grid 13 such cells give 13 / 84 = 0.155, just above the 0.15 that
// keyFrameDecision asks for, and 12 give 0.143.
double SlamDescriptorTracker::newAreaFraction(const KeyFrame& frame) const {
  const int cols = coverageGrid.width;
  const int rows = coverageGrid.height;
  if (cols <= 0 || rows <= 0) return 0.0;
  std::vector<int> counts(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows), 0);
  for (const InterestPoint& feature : frame->features) {
    const float fx = feature.coordsPixel[0] * coverageScaleX;
    const float fy = feature.coordsPixel[1] * coverageScaleY;
    // Converting NaN or infinity to int is undefined, so such features are dropped before the
    // cast; the clamp then keeps features on or past the border inside the grid.
    if (!std::isfinite(fx) || !std::isfinite(fy)) continue;
    const int x = std::clamp(static_cast<int>(fx), 0, cols - 1);
    const int y = std::clamp(static_cast<int>(fy), 0, rows - 1);
    if (coverageGrid.row(y)[x] < 2) ++counts[static_cast<std::size_t>(y * cols + x)];
  }
  const long covered = std::count_if(counts.begin(), counts.end(), [](int n) { return n > 0; });
  return static_cast<double>(covered) / static_cast<double>(cols * rows);
}

void SlamDescriptorTracker::keyFrameDecision() {
  if (!currentKeyFrame.data) return;
  const double x = newAreaFraction(currentKeyFrame);
  // Levels 0-1 feed the fine pose and levels 2-3 the coarse one, so each pair is judged alone: 100
  // fine inliers do not make up for 29 coarse ones.
  const bool fewFine = descInliersEstablished[0] + descInliersEstablished[1] +
                           patchInliersEstablished[0] + patchInliersEstablished[1] <
                       30;
  const bool fewCoarse = descInliersEstablished[2] + descInliersEstablished[3] +
                             patchInliersEstablished[2] + patchInliersEstablished[3] <
                         30;
  const bool fewInstantKeyFrames = targetMode == 2 && mapper.info.nKeyFrames.load() < 2;
  const bool mapInitialized = mapper.info.mapInitialized.load();
  // Before the map is initialised only a frame with a found pose may go to the mapper.
  if (!mapInitialized && !poseFound) return;
  // Must come before the hand-over, because the mapper gets the pose with the key frame.
  currentKeyFrame.setCamFromWorld(pose);
  if (!mapInitialized && x > 0.1) mapper.addKeyFrame(currentKeyFrame);
  if (static_cast<float>(x) > 0.15f || fewFine || fewCoarse || fewInstantKeyFrames) {
    mapper.addKeyFrame(currentKeyFrame);
  }
}

// Only the translation is scaled: (2, 0, 4) with scale 2 becomes (1, 0, 2). The scale must have
// been learned, as its start value of -1 would flip the translation.
TooN::SE3<float> SlamDescriptorTracker::poseFromExternal(const TooN::SE3<float>& external) const {
  TooN::SE3<float> carried = external * targetOffset;
  carried.get_translation() /= static_cast<float>(targetScale);
  return carried;
}

void SlamDescriptorTracker::writeStatistics(InternalStats::StatsCollection& statistics) {
  // The calls of back() below need at least one frame entry.
  if (statistics.frameData.empty()) statistics.frameData.emplace_back();
  {
    // The reference lives only in this block, because the mapper writes to the same statistics
    // next and a growing vector would invalidate it. It is fetched again further down through
    // back(), so the mapper must leave this record the last one.
    InternalStats::TargetStats_3d& record =
        statistics.frameData.back().targets3d.emplace_back(name, ownerId);
    record.trackerRuntime = runtimeMs;
    record.pose = sevenValuePose(pose);
    record.mappingRuntime = 0.0;
  }
  int cloudIndex = -1;
  if (!statistics.pointCloudEvolution.empty()) {
    statistics.pointCloudEvolution.back().runtime = 0.0;
    cloudIndex = static_cast<int>(statistics.pointCloudEvolution.size()) - 1;
  }
  mapper.writeStatistics(statistics);

  int foundPoints = 0;
  {
    DebugPointRegistry::ListAccess debugPoints =
        debugPointListFor(std::to_string(ownerId) + name);
    debugPoints->clear();
    for (const auto& point : trackedPoints) {
      DebugPoint& debugPoint = debugPoints->emplace_back();
      // A found point is shown where it was measured, any other where it was predicted.
      const TooN::Vector<2, float>& pixel = point->found ? point->pixFound : point->pixProjected;
      debugPoint.index = cloudIndex;
      debugPoint.x = pixel[0];
      debugPoint.y = pixel[1];
      debugPoint.level = point->sceneLevel;
      debugPoint.found = point->found;
      debugPoint.inlier = point->isInlier;
      foundPoints += point->found ? 1 : 0;
    }
  }
  InternalStats::TargetStats_3d& record = statistics.frameData.back().targets3d.back();
  for (int level = 0; level < kLevels; ++level) {
    record.attemptedLvl[level] = attempted[level];
    record.foundLvl[level] = descFound[level] + patchFound[level];
    record.inlierLvl[level] = descInliers[level] + patchInliers[level];
  }
  setTrackingStatusText(tracking ? statusText : std::string("Tracking lost"));
  // Quality is 0 when tracking is lost, 1 with up to 20 found points and 2 from 21 on.
  record.trackingQuality = !tracking ? 0 : (foundPoints <= 20 ? 1 : 2);
  record.valid = tracking ? 1 : 0;

  int keyFrames = 0;
  int points = 0;
  {
    // The sizes are copied under the read guard, which is released before the statistics callback
    // runs.
    MapReader reader(*map);
    keyFrames = static_cast<int>(reader.keyFrames().size());
    points = static_cast<int>(reader.mapPoints().size());
  }
  statistics.addRefInfoEntry(name, [&](InternalStats::RefInfoEntry& entry) {
    entry.refInfo3d.nbOfKeyFrames = keyFrames;
    entry.refInfo3d.nbOfPoints = points;
  });
}

}  // namespace velmar
