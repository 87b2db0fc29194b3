/*
 * Takes posed key frames into a map, either by handing batches to a pool task or by seeding or
 * adopting a whole map, and publishes a summary of the result. A start normally empties the map,
 * leaves the initial key frames in the pending list and refreshes the summary; a loaded map is
 * kept and prepared instead. Later batches reach insertKeyFrames through addKeyFrames, one task at
 * a time. The map is reached through short reader and writer holds, and the summary has its own
 * mutexes, so other threads can copy it without holding the map.
 */
#include "engine/slam/ep_trevalon.h"

#include <algorithm>
#include <cstdlib>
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

// Goes by the priority alone, not by name or owner, so another kind of task queued with this
// priority on the lane would also hold back new key frames.
bool isAddKeyFrameTask(const PoolTaskData& task) {
  return task.priority == EPTrevalon::kAddKeyFramePriority;
}

// A key frame of an initialisation result as a pending partner for new points.
bool takeInitialKeyFrame(const KeyFrame& keyFrame, int frameId,
                         std::vector<KeyFrame>& pendingKeyFrames) {
  // Without a pose from the platform the key frame has no place in the map, since nothing here
  // estimates one; the pending list then stays as it was.
  if (keyFrame.get() == nullptr || !keyFrame.hasExternalPose()) return false;
  keyFrame.setCamFromWorld(keyFrame.externalPose());
  keyFrame->sharpness = keyFrameSharpness(keyFrame);
  keyFrame->frameId = frameId;
  pendingKeyFrames.push_back(keyFrame);
  return true;
}

}  // namespace

// Strong edges spread the Laplacian's values and raise the variance, while a flat image gives 0. A
// missing key frame, a missing image and a failed computation also give 0, so callers cannot tell
// these apart and simply rank them as least sharp.
float keyFrameSharpness(const KeyFrame& keyFrame) {
  if (keyFrame.get() == nullptr || keyFrame->levels.empty() || !hasPixels(keyFrame.level(0).im)) {
    return 0.0f;
  }
  float mean = 0.0f;
  float variance = 0.0f;
  if (!cmp::ComputeEngine::laplacianStatistics(keyFrame.level(0).im, nullptr, mean, variance)) {
    return 0.0f;
  }
  return variance;
}

EPTrevalon::EPTrevalon(Map* map, SlidingWindow* window, bool synchronous, int ownerId)
    : synchronous(synchronous), map(map), window(window), ownerId(ownerId) {}

EPTrevalon::~EPTrevalon() {
  {
    // Cleared before the wait below, so that a task still running finds no callback to copy; one
    // that has already copied it will finish its call.
    std::lock_guard<std::mutex> lock(callbackMutex_);
    mapInfoCallback_ = nullptr;
  }
  // Waits for a running task as well: the task holds this mapper.
  try {
    // Tasks capture a plain pointer to this object, so this has to finish before the members go
    // away. Errors are caught because an exception leaving a destructor ends the program.
    enginePool().cancel(ownerId);
  } catch (const std::exception& error) {
    logMessage(LogLevel::Error, LogCategory::Mapping, "mapper %d: cancel failed: %s", ownerId,
               error.what());
  }
}

bool EPTrevalon::isReadyForKeyFrames() {
  // The queue is asked first because a task moves from the queue to running: in the opposite order
  // one could start between the two calls and be missed by both.
  ThreadPool& pool = enginePool();
  return !pool.anyQueuedTask(kLane, isAddKeyFrameTask) &&
         !pool.anyUnfinishedCurrentTask(kLane, isAddKeyFrameTask);
}

void EPTrevalon::addKeyFrames(const std::vector<KeyFrame>& keyFrames) {
  if (!isReadyForKeyFrames()) return;
  auto task = std::make_shared<PoolTaskData>();
  // The batch is copied into the task, so the caller may reuse its vector at once; mutable allows
  // that copy to be moved on into insertKeyFrames.
  task->work = std::packaged_task<void()>([this, batch = keyFrames, owner = ownerId]() mutable {
    // An exception nobody would read ends here, with one line in the log.
    try {
      insertKeyFrames(std::move(batch));
    } catch (const std::exception& error) {
      logMessage(LogLevel::Error, LogCategory::Mapping, "mapper %d: task \"%s\" failed: %s",
                 owner, kAddKeyFrameName, error.what());
    }
  });
  // Everything is filled in before the hand-over, since a worker may pick the task up as soon as
  // it is enqueued.
  task->state = TaskState::Queued;
  task->queuedTimer.restart();
  task->priority = kAddKeyFramePriority;
  task->name = kAddKeyFrameName;
  task->ownerId = ownerId;
  if (synchronous) {
    // Runs on the calling thread, so the batch has been processed when addKeyFrames returns.
    task->runInline();
  } else {
    enginePool().enqueue(task, kLane);
  }
}

void EPTrevalon::emptyMap() {
  // Asked for before the wait below, so that a refinement in progress can end early.
  bundleAdjuster.requestStop();
  {
    // This hold ends before the cancel: a running task may need the map to finish, and waiting for
    // it while holding the map would block both.
    MapWriter writer(*map);
    writer.setEnabled(false);
  }
  // Drops the queued tasks and waits for a running one, so that nothing below races a task.
  enginePool().cancel(ownerId);
  {
    MapWriter writer(*map);
    writer.clear();
    writer.resetForest();
    writer.setEnabled(true);
  }
  // Exported points survive the emptying, so with this count at 0 the update below calls the
  // callback again when two or more of them exist.
  lastNotifiedPointCount = 0;
  updateMapInfo();
}

void EPTrevalon::start(const InitResult& init) {
  // The loaded map already sits in the map object, so this path must not go through emptyMap,
  // which would delete it.
  if (init.mode == kInitGenericAfterCancel) {
    adoptLoadedMap(init);
    return;
  }
  emptyMap();
  addInitialKeyFrames(init);
}

void EPTrevalon::addInitialKeyFrames(const InitResult& init) {
  takeInitialKeyFrame(init.firstKeyFrame, 0, pendingKeyFrames);
  // The second key frame is taken only when it has features; the first needs no more than a pose.
  if (init.secondKeyFrame.get() != nullptr && !init.secondKeyFrame->features.empty()) {
    takeInitialKeyFrame(init.secondKeyFrame, 1, pendingKeyFrames);
  }
  updateMapInfo();
}

void EPTrevalon::adoptLoadedMap(const InitResult& init) {
  {
    // Map-owned fields: changed under the write hold.
    MapWriter writer(*map);
    for (const KeyFrame& keyFrame : writer.keyFrames()) {
      if (keyFrame.get() == nullptr) continue;
      for (Level& level : keyFrame->levels) {
        if (hasPixels(level.im)) level.im = Layer<unsigned char>(0, 0);
        // Done for levels without pixels too, since they may still carry a width.
        level.im.width = 0;
      }
      keyFrame.setFixed(false);
    }
    for (const MapPoint& point : writer.mapPoints()) {
      if (point.get() != nullptr) point->isFixed = false;
    }
    writer.setThumbnail(init.keyFrameImage);
    writer.setMapVersion(kMapVersion);
    writer.setUseUnifiedCoordSystem(true);
  }
  {
    // The map is enabled in a second hold, after the changes above are complete.
    MapWriter writer(*map);
    writer.setEnabled(true);
    writer.updateScales();
  }
  updateMapInfo();
  {
    MapWriter writer(*map);
    // Training tasks carry no owner: cancelling this mapper must not drop them.
    writer.buildForest(writer.mapPoints(), Map::kForestTrees, -1);
  }
}

void EPTrevalon::reset() { emptyMap(); }

void EPTrevalon::updateMapInfo() {
  MapScales robust;
  // Depths are gathered here under the read hold and stored in the key frames later, under the
  // write hold.
  std::vector<std::pair<KeyFrame, float>> keyFrameDepths;
  {
    MapReader reader(*map);
    const std::vector<KeyFrame>& keyFrames = reader.keyFrames();
    double sum = 0.0;
    std::vector<float> depths;
    for (const KeyFrame& keyFrame : keyFrames) {
      if (keyFrame.get() == nullptr || !reader.hasKeyFrame(keyFrame)) continue;
      const Map::KeyFrameObservations& observations = reader.observationsInKeyFrame(keyFrame);
      if (observations.empty()) continue;
      const TooN::SE3<float>& pose = keyFrame.camFromWorld();
      depths.clear();
      for (const auto& [point, measurement] : observations) {
        if (point.get() != nullptr) depths.push_back((pose * point.worldPos())[2]);
      }
      if (depths.empty()) continue;
      std::sort(depths.begin(), depths.end());
      // The upper median for an even count: depths 1, 2, 3 and 10 give index 2, which is 3.
      const float depth = depths[depths.size() / 2];
      keyFrameDepths.emplace_back(keyFrame, depth);
      sum += depth;
    }
    // Divides by the number of all key frames, so one without observations counts as depth 0:
    // medians 2 and 4 among four key frames give 1.5.
    const float meanDepth =
        keyFrames.empty() ? 0.0f : static_cast<float>(sum / static_cast<double>(keyFrames.size()));
    robust = reader.robustScales();
    {
      std::lock_guard<std::mutex> lock(info.infoMutex);
      info.scales = robust;
    }
    {
      // The four vectors run in parallel, entry i of each describing the same exported point, so
      // they are cleared and refilled under one lock.
      std::lock_guard<std::mutex> lock(info.cloudMutex);
      const std::size_t room = reader.mapPoints().size();
      info.mapPoints.clear();
      info.nMeasurements.clear();
      info.pointInitialized.clear();
      info.maxParallax.clear();
      info.mapPoints.reserve(room);
      info.nMeasurements.reserve(room);
      info.pointInitialized.reserve(room);
      info.maxParallax.reserve(room);
      info.pendingKeyFrames = pendingKeyFrames;
      for (const ExportedPoint& point : exportedPoints) {
        info.mapPoints.push_back(TooN::makeVector(point.x, point.y, point.z));
        info.nMeasurements.push_back(point.observationCount);
        info.pointInitialized.push_back(true);
        info.maxParallax.push_back(point.parallax);
      }
      info.nPoints = static_cast<int>(info.mapPoints.size());
    }
    info.nKeyFrames = static_cast<int>(keyFrames.size());
    info.medianSceneDepthMean = meanDepth;
    info.mapRevision = reader.revision();
    info.mapInitialized = true;
    info.ownerId = ownerId;
  }
  {
    MapWriter writer(*map);
    for (const auto& [keyFrame, depth] : keyFrameDepths) keyFrame->sceneDepthMedian = depth;
    writer.setScales(robust);
  }
  const int pointCount = info.nPoints.load();
  // The last notified count stays unchanged when nothing is sent, so small steps add up: after a
  // call at 10, a count of 11 is silent and 12 triggers the next one.
  if (std::abs(lastNotifiedPointCount.load() - pointCount) < 2) return;
  lastNotifiedPointCount = pointCount;
  std::function<void(CachedMapInfo&)> callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    // Copied so that the call happens without the lock: the callback may then replace itself
    // without deadlocking. It gets the live summary with neither summary mutex held.
    callback = mapInfoCallback_;
  }
  if (callback) callback(info);
}

// The qualification is needed: the plain name would find this member function, which hides the
// free one.
void EPTrevalon::copyMapInfo(CachedMapInfo& destination) { velmar::copyMapInfo(info, destination); }

void EPTrevalon::copyScales(MapScales& scales) const {
  std::lock_guard<std::mutex> lock(info.infoMutex);
  scales = info.scales;
}

void EPTrevalon::pointCloud(std::vector<PointXYZ>& points) const {
  points.clear();
  std::lock_guard<std::mutex> lock(info.cloudMutex);
  points.reserve(info.mapPoints.size());
  for (const TooN::Vector<3, float>& position : info.mapPoints) {
    points.push_back(PointXYZ{position[0], position[1], position[2]});
  }
}

void EPTrevalon::writeStatistics(InternalStats::StatsCollection& statistics) {
  const int keyFrameCount = info.nKeyFrames.load();
  const int pointCount = info.nPoints.load();
  // Calling back on an empty vector is undefined, so both levels are checked; the status text
  // below is set either way.
  if (!statistics.frameData.empty() && !statistics.frameData.back().targets3d.empty()) {
    InternalStats::TargetStats_3d& target = statistics.frameData.back().targets3d.back();
    target.numKeyFrames = keyFrameCount;
    target.numPoints = pointCount;
  }
  std::ostringstream text;
  text << "pts: " << pointCount << " kfs: " << keyFrameCount
       << " | Tasks: " << enginePool().queuedTaskCount(kLane)
       << " mean depth: " << info.medianSceneDepthMean.load();
  setMapStatusText(text.str());
}

void EPTrevalon::setMapInfoCallback(std::function<void(CachedMapInfo&)> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  // An empty function switches notifications off, since updateMapInfo tests its copy before
  // calling it.
  mapInfoCallback_ = std::move(callback);
}

}  // namespace velmar
