/*
 * Turns the tracker's requests into named, prioritised tasks and runs them on the shared pool, or
 * at once on the calling thread in synchronous mode. Requests go through queueTask(); where only
 * the newest of a kind matters, dropQueued() first removes this mapper's waiting one. Reset and
 * destruction both cancel the owner's tasks and wait, so the caller must not hold a map guard that
 * a running task needs. The statistics read cached counts rather than the map.
 */
#include "engine/slam/trevalon.h"

#include <exception>
#include <sstream>
#include <utility>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/pool_task_data.h"
#include "engine/foundation/compute/thread_pool.h"
#include "engine/foundation/logging/logging.h"
#include "engine/frame/status_text.h"
#include "engine/map/map_guards.h"

namespace velmar {

namespace {

ThreadPool& enginePool() { return *cmp::ComputeEngine::instance()->pool; }

// Covers priorities 4 to 6, that is bad points, local adjustment and insertion; window updates (3)
// and redundancy removal (2) do not hold up a key frame.
bool isInsertionOrAdjustment(const PoolTaskData& task) {
  return task.priority >= Trevalon::kHandleBadPointsPriority &&
         task.priority <= Trevalon::kAddKeyFramePriority;
}

}  // namespace

Trevalon::Trevalon(Map* map, SlidingWindow* window, bool synchronous, int ownerId)
    : synchronous(synchronous), map(map), window(window), config(), ownerId(ownerId) {
  bundleAdjuster.robustLossKind = config.INITIALIZED_BA_LOSS_FUNC;
  bundleAdjuster.robustLossScale = config.INITIALIZED_BA_LOSS_SIGMA;
  bundleAdjuster.squaredOutlierThreshold =
      config.INITIALIZED_BA_OUTLIER_THRESHOLD * config.INITIALIZED_BA_OUTLIER_THRESHOLD;
  avoidPointsRadius = static_cast<float>(config.MAPPING_AVOID_POINTS_RADIUS);
}

Trevalon::~Trevalon() {
  {
    // Released before the cancel, which waits for a running task that may itself need
    // callbackMutex_.
    std::lock_guard<std::mutex> lock(callbackMutex_);
    mapInfoCallback_ = nullptr;
  }
  try {
    enginePool().cancel(ownerId);
  } catch (const std::exception& error) {
    logMessage(LogLevel::Error, LogCategory::Mapping, "mapper %d: cancel failed: %s", ownerId,
               error.what());
  }
}

bool Trevalon::isReadyForKeyFrame() const {
  ThreadPool& pool = enginePool();
  // Queue first, then the running task: the other way round, a waiting task could start between
  // the two checks and be missed by both.
  return !pool.anyQueuedTask(kLane, isInsertionOrAdjustment) &&
         !pool.anyUnfinishedCurrentTask(kLane, isInsertionOrAdjustment);
}

void Trevalon::queueTask(std::function<void()> body, int priority, const char* name) {
  auto task = std::make_shared<PoolTaskData>();
  // A packaged_task would keep an exception in its future, so it is caught and logged here. The
  // name is held as a pointer and must outlive the task, as the class constants do.
  task->work = std::packaged_task<void()>([body = std::move(body), name, owner = ownerId]() {
    try {
      body();
    } catch (const std::exception& error) {
      logMessage(LogLevel::Error, LogCategory::Mapping, "mapper %d: task \"%s\" failed: %s", owner,
                 name, error.what());
    }
  });
  task->state = TaskState::Queued;
  task->queuedTimer.restart();
  task->priority = priority;
  task->name = name;
  task->ownerId = ownerId;
  // Inline, the body has finished when this returns, so callers must not hold a map guard that
  // conflicts with the body's own.
  if (synchronous) {
    task->runInline();
  } else {
    enginePool().enqueue(task, kLane);
  }
}

void Trevalon::dropQueued(int priority) {
  enginePool().removeQueuedTasks(kLane, [priority, owner = ownerId](const PoolTaskData& task) {
    return task.priority == priority && task.ownerId == owner;
  });
}

void Trevalon::addKeyFrame(const KeyFrame& keyFrame) {
  if (!isReadyForKeyFrame()) return;
  queueTask([this, keyFrame]() { insertKeyFrame(keyFrame); }, kAddKeyFramePriority,
            kAddKeyFrameName);
}

void Trevalon::updateSlidingWindow(const TooN::SE3<float>& camFromWorld) {
  // Only the newest pose matters; a window task that is already running is not affected.
  dropQueued(kUpdateSlidingWindowPriority);
  std::vector<MapPoint> inliers;
  if (window != nullptr) inliers = window->inlierMapPoints();
  queueTask([this, camFromWorld, inliers = std::move(inliers)]() {
    applyWindowPose(camFromWorld, inliers);
  },
            kUpdateSlidingWindowPriority, kUpdateSlidingWindowName);
}

void Trevalon::queueBundleAdjustLocal(const KeyFrame& keyFrame) {
  // Nothing is dropped first, since each request is for its own key frame.
  queueTask([this, keyFrame]() { bundleAdjustLocalWindow(keyFrame); },
            kBundleAdjustLocalPriority, kBundleAdjustLocalName);
}

void Trevalon::queueHandleBadPoints() {
  dropQueued(kHandleBadPointsPriority);
  queueTask([this]() { handleBadPoints(); }, kHandleBadPointsPriority, kHandleBadPointsName);
}

void Trevalon::queueRemoveRedundantKeyFrames() {
  dropQueued(kRemoveRedundantKeyFramesPriority);
  queueTask([this]() { removeRedundantKeyFrames(); }, kRemoveRedundantKeyFramesPriority,
            kRemoveRedundantKeyFramesName);
}

void Trevalon::applyWindowPose(const TooN::SE3<float>& camFromWorld) {
  if (window == nullptr) return;
  applyWindowPose(camFromWorld, window->inlierMapPoints());
}

void Trevalon::applyWindowPose(const TooN::SE3<float>& camFromWorld,
                               const std::vector<MapPoint>& inlierPoints) {
  if (window == nullptr) return;
  window->updateAround(camFromWorld, inlierPoints);
}

void Trevalon::reset() {
  // The stop request comes first so that a running adjustment can end early. The write hold is
  // released before cancel(), as the task being waited for may need the map to finish.
  bundleAdjuster.requestStop();
  {
    MapWriter writer(*map);
    writer.setEnabled(false);
  }
  enginePool().cancel(ownerId);
  // After the wait: an adjustment that finished during it may have set the flag.
  initialized = false;
  {
    MapWriter writer(*map);
    writer.clear();
    writer.resetForest();
    writer.setEnabled(true);
  }
  updateMapInfo();
}

void Trevalon::adjustWholeMap() {
  bool changed = false;
  {
    MapReader reader(*map);
    changed = bundleAdjuster.bundleAdjustGlobal(*map);
    // Set before the task is queued, because bad points are removed only when the map reports
    // changed points.
    if (changed) reader.setPointsChanged();
  }
  // Outside the read hold: in synchronous mode the bad-point task runs right here and needs to
  // write the map.
  if (changed) {
    queueHandleBadPoints();
  } else {
    updateMapInfo();
  }
}

void Trevalon::writeStatistics(InternalStats::StatsCollection& statistics) {
  const int keyFrameCount = info.nKeyFrames.load();
  const int pointCount = info.nPoints.load();
  // Without a frame record or a 3D target the counts are skipped, while the status text is still
  // set.
  if (!statistics.frameData.empty() && !statistics.frameData.back().targets3d.empty()) {
    InternalStats::TargetStats_3d& target = statistics.frameData.back().targets3d.back();
    target.numKeyFrames = keyFrameCount;
    target.numPoints = pointCount;
  }
  std::ostringstream text;
  text << "pts: " << pointCount << " kfs: " << keyFrameCount
       << " | Tasks: " << enginePool().queuedTaskCount(kLane)
       << " initialized: " << (initialized.load() ? 1 : 0)
       << " mean depth: " << info.medianSceneDepthMean.load();
  setMapStatusText(text.str());
}

void Trevalon::setMapInfoCallback(std::function<void(CachedMapInfo&)> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  mapInfoCallback_ = std::move(callback);
}

}  // namespace velmar
