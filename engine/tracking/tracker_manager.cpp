/*
 * Runs a set of trackers over each camera frame and turns recognised targets into new ones.
 * Recognition callbacks never touch the live list: they read a snapshot of it and queue trackers
 * in the pending list, both guarded by the mutex, and activatePendingTrackers moves the queue into
 * the live list. processFrame then extracts features, runs the trackers within the time budget,
 * drops the lost ones, advances the initializer that may turn into a tracker, and publishes a new
 * snapshot. collectResults must follow processFrame, because it reports trackers stamped with that
 * frame's id. The live list, the initializer and the target modes are used without the mutex, so
 * their callers must not overlap.
 */
#include "engine/tracking/tracker_manager.h"

#include <TooN/TooN.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <stdexcept>
#include <utility>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/pool_task_data.h"
#include "engine/foundation/compute/thread_pool.h"
#include "engine/foundation/image/sub_image.h"
#include "engine/foundation/logging/logging.h"
#include "engine/frame/shared_tracking_image.h"
#include "engine/tracking/external_pose_tracker.h"
#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/slam_tracker_base.h"

namespace velmar {

namespace {

constexpr int kDefaultFeatureThreshold = 4;
constexpr std::size_t kThresholdLevels = 4;
// Fraction of a target's side that its corners may lie apart, on average, for two patch trackers
// to count as one. It is squared before use because the comparison is between squared lengths.
constexpr float kDuplicateCornerFraction = 0.15f;
// This limit and the two below are compared with squared norms, so 0.1 here means a pose
// difference of about 0.32, 0.25 a distance of 0.5, and 0.5 a difference of about 0.71.
constexpr double kDuplicateSlamDistance = 0.1;
constexpr double kDuplicatePositionSquared = 0.25;
constexpr double kDuplicateMapPoseSquared = 0.5;

// Guards the static_casts to SlamTrackerBase below. A kind may be added here only if its trackers
// derive from that class.
bool isSlamDescriptorKind(int32_t kind) {
  return kind == kSlamDescriptorTracker || kind == kSlamTrackerAfterInitialization;
}

// A column-major 4x4 rigid transform; the rotation re-orthonormalised (Gram-Schmidt on rows).
TooN::SE3<float> rigidFromColumnMajor(const std::array<float, 16>& m) {
  TooN::Matrix<3, 3, float> rotation;
  TooN::Vector<3, float> translation;
  for (int r = 0; r < 3; ++r) {
    // Column-major storage puts row r of column c at 4 * c + r, so row 0 of column 2 is element 8,
    // and the translation fills elements 12 to 14.
    for (int c = 0; c < 3; ++c) rotation(r, c) = m[static_cast<std::size_t>(4 * c + r)];
    translation[r] = m[static_cast<std::size_t>(12 + r)];
  }
  return TooN::SE3<float>(TooN::SO3<float>(rotation), translation);
}

// Translation of a * b for column-major 4x4 matrices.
TooN::Vector<3, float> productTranslation(const std::array<float, 16>& a,
                                          const std::array<float, 16>& b) {
  // Rotates the translation of b by a and adds the translation of a. The bottom row of b is taken
  // as 0 0 0 1, and its rotation has no influence on the result.
  TooN::Vector<3, float> t;
  for (int r = 0; r < 3; ++r) {
    t[r] = a[static_cast<std::size_t>(r)] * b[12] + a[static_cast<std::size_t>(4 + r)] * b[13] +
           a[static_cast<std::size_t>(8 + r)] * b[14] + a[static_cast<std::size_t>(12 + r)];
  }
  return t;
}

// The name up to its last "_" (the whole name without one).
std::string_view namePrefix(const std::string& name) {
  // Tracker names carry a suffix after the target name: "big_box_2" gives "big_box", as only the
  // last underscore counts. The returned view points into the argument, so the string must outlive
  // it.
  const std::size_t cut = name.rfind('_');
  return cut == std::string::npos ? std::string_view(name) : std::string_view(name).substr(0, cut);
}

}  // namespace

TrackerManager::TrackerManager(FrameTimer& budget, ServiceSettings& settings,
                               std::shared_ptr<MapManager>& mapManager,
                               std::shared_ptr<RecognizerService>& recognizer,
                               std::shared_ptr<ReconstructionFeed>& reconstruction)
    : budget(budget),
      settings(settings),
      mapManager(mapManager),
      recognizer(recognizer),
      reconstruction(reconstruction),
      factory(settings, mapManager, reconstruction) {}

TrackerManager::~TrackerManager() = default;

std::size_t TrackerManager::pendingCount() {
  std::lock_guard<std::mutex> guard(mutex);
  return pending.size();
}

// Applies the queued recognitions to the live list. The queue is swapped out under the lock and
// worked on without it, because publishSnapshot locks the same non-recursive mutex and would
// deadlock if it were still held.
void TrackerManager::activatePendingTrackers() {
  std::vector<PendingTracker> taken;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (pending.empty()) return;
    taken.swap(pending);
  }
  const std::map<int, std::shared_ptr<DatasetBase>> active =
      mapManager ? mapManager->activeDatasets() : std::map<int, std::shared_ptr<DatasetBase>>();
  std::vector<std::shared_ptr<TrackerBase>> removed;
  for (PendingTracker& entry : taken) {
    // The dataset may have been deactivated between recognition and now. Its tracker is then
    // released instead of joining the list; an entry that asks for reuse carries no tracker.
    if (active.find(entry.targetId) == active.end()) {
      if (entry.tracker) removed.push_back(std::move(entry.tracker));
      continue;
    }
    // A negative mode means that the entry has no say, and the mode already stored for the dataset
    // stays.
    if (entry.mode >= 0) targetModes[entry.targetId] = entry.mode;
    if (!entry.reuseTracker) {
      trackers.push_back(std::move(entry.tracker));
      continue;
    }
    // Restart the dataset's first tracker and let it stand alone for the dataset.
    std::shared_ptr<TrackerBase> reused;
    // With trackers of datasets A, B, A and an entry for A, the first A is taken out for reuse,
    // the second goes to the removed ones, and the list ends as B, A.
    for (auto it = trackers.begin(); it != trackers.end();) {
      if ((*it)->targetId != entry.targetId) {
        ++it;
        continue;
      }
      if (reused == nullptr) {
        reused = *it;
      } else {
        removed.push_back(*it);
      }
      it = trackers.erase(it);
    }
    if (reused == nullptr) continue;  // the dataset's trackers were stopped meanwhile
    reused->start(entry.camera, entry.init);
    trackers.push_back(std::move(reused));
  }
  if (!removed.empty()) dispose(std::move(removed));
  publishSnapshot();
}

// Sets active to true when a tracker reports success or when one had to be skipped for lack of
// time. A frame without levels changes nothing else, not even the snapshot.
void TrackerManager::processFrame(const TooN::SE3<float>& alignmentPose, bool& active,
                                  bool hybridPresent) {
  active = false;
  if (frame.levels.empty()) return;
  // Must come before the mask is cleared: feature extraction still uses the mask painted at the
  // end of the previous frame, and retireLostTrackers paints the new one afterwards.
  prepareFrame(hybridPresent);
  {
    const KeyFrame& first = frame.levels.front();
    const int w = first->levels.empty() ? 0 : first.level(0).im.width;
    const int h = first->levels.empty() ? 0 : first.level(0).im.height;
    SharedTrackingImage& shared = sharedTrackingImage();
    std::lock_guard<std::recursive_mutex> guard(shared.mutex);
    Image<unsigned char>& mask = shared.image;
    for (int32_t row = 0; row < mask.height; ++row) {
      // Clears only the pixels of each row, stepping by the stride, so padding between rows is
      // left alone.
      std::memset(mask.data + static_cast<std::ptrdiff_t>(row) * mask.stride * mask.channels, 0,
                  static_cast<std::size_t>(mask.width) * mask.channels);
    }
    // For a 640 x 480 frame this gives 640, 480, -640, -480. The width stays negative until
    // something sets a real region, and prepareFrame computes a coverage only for a positive
    // width.
    shared.region = zentavio::sdk::Rectangle<int>(w, h, -w, -h);
  }
  active = runTrackers(alignmentPose) || active;
  retireLostTrackers();
  advanceInitializer();
  // Comes last so that recognition callbacks see the list after removals and after a tracker made
  // from the initializer has joined.
  publishSnapshot();
}

// Prepares each key frame with just what the present trackers and initializer ask for. The
// parameters are chosen afresh for every key frame, starting from the low-power subsampling.
void TrackerManager::prepareFrame(bool hybridPresent) {
  SharedTrackingImage& shared = sharedTrackingImage();
  for (const KeyFrame& keyFrame : frame.levels) {
    FrameParameters parameters;
    parameters.subSampling = settings.lowPowerMode ? 2 : 1;
    selectFrameParameters(parameters);
    const int width = keyFrame->levels.empty() ? 0 : keyFrame.level(0).im.width;
    const int height = keyFrame->levels.empty() ? 0 : keyFrame.level(0).im.height;
    if (parameters.needFeatures && width > 0 && height > 0) {
      // Held through the whole extraction, because the view and the region passed to it point into
      // the shared tracking image.
      std::lock_guard<std::recursive_mutex> guard(shared.mutex);
      // Without a tracking image there is nothing to mask with.
      const bool maskUsable = parameters.useMask && shared.image.width > 0;
      // Maps key frame pixels to mask pixels: a 320 wide mask for a 640 wide frame gives 0.5. The
      // enclosing test on the width keeps the division from being by zero.
      const float scale = static_cast<float>(shared.image.width) / static_cast<float>(width);
      ScaledSubImage<unsigned char> view;
      if (maskUsable)
        view = ScaledSubImage<unsigned char>(0, 0, width, height, shared.image, scale);
      const cmp::Region* region = maskUsable ? &shared.region : nullptr;
      ScaledSubImage<unsigned char>* viewArgument = maskUsable ? &view : nullptr;
      // With a hybrid tracker present the feature count is fixed, and the suppression radius,
      // threshold and subsampling chosen above are not used.
      if (hybridPresent) {
        keyFrame.prepareForTracking(4, 700, region, viewArgument);
      } else {
        // Stays at -1 when no coverage is known. Otherwise it is the region's share of the frame:
        // 320 x 240 within 640 x 480 gives 0.25.
        double coverage = -1.0;
        if (settings.highResolution && maskUsable && shared.region.width > 0) {
          coverage = static_cast<double>(shared.region.width) * shared.region.height /
                     (static_cast<double>(width) * height);
        }
        // A non-zero threshold refills the fixed set for each key frame, so no change to it
        // carries over. With zero, the camera position's own set in the settings is used; it is
        // filled with defaults just once and keeps its values from then on.
        std::vector<int>* thresholds = &fixedThresholds;
        if (parameters.threshold != 0) {
          fixedThresholds.assign(kThresholdLevels, parameters.threshold);
        } else {
          auto [entry, inserted] = settings.featureThresholds.try_emplace(frame.cameraPosition);
          if (inserted) entry->second.assign(kThresholdLevels, kDefaultFeatureThreshold);
          thresholds = &entry->second;
        }
        keyFrame.extractFeatures(true, parameters.suppressionRadius, parameters.features, true,
                                 *thresholds, parameters.subSampling, region, viewArgument, true,
                                 coverage);
      }
    }
    // Without features the extraction above is skipped, so the trackers get their pyramid built
    // here.
    if (!parameters.needFeatures && !trackers.empty()) {
      keyFrame.rebuildTrackingPyramid(parameters.subSampling);
    }
    if (!trackers.empty() && mapManager && mapManager->activeKindFlags()[1]) {
      keyFrame.rebuildPyramid(parameters.subSampling);
    }
  }
}

// Merges the wishes of the initializer and all trackers, later writers winning. If the initializer
// has mode 2 (1000 features, threshold 4) and a tracker has mode 6, the outcome is 1400 features
// and threshold 1. A threshold left at zero selects the per-camera set in prepareFrame.
void TrackerManager::selectFrameParameters(FrameParameters& parameters) {
  if (initializer) {
    parameters.needFeatures = true;
    parameters.useMask = false;
    switch (modeOf(initializer->id)) {
      case 6:
      case 14:
        parameters.features = 900;
        parameters.threshold = 1;
        break;
      case 2:
        parameters.features = 1000;
        parameters.threshold = 4;
        break;
      case 10:
        parameters.features = 1000;
        parameters.threshold = 3;
        break;
      default:
        break;
    }
  }
  for (const std::shared_ptr<TrackerBase>& tracker : trackers) {
    const int32_t mode = modeOf(tracker->targetId);
    // Image targets ask for no features, but they need full resolution, so they undo the low-power
    // subsampling for everyone.
    if (mode == kImageTargetMode) {
      parameters.subSampling = 1;
      continue;
    }
    if (tracker->isTracking()) {
      parameters.needFeatures = true;
      if (tracker->extendedTracking) parameters.useMask = false;
      if (tracker->started && mode == 11) parameters.suppressionRadius = 6;
    }
    // Applies whether or not the tracker is tracking at the moment, unlike the settings in the
    // block above.
    if (mode == 5 || mode == 6 || mode == 7) {
      parameters.suppressionRadius = 5;
      parameters.features = 1400;
      parameters.threshold = 1;
      parameters.useMask = false;
    }
  }
}

// Runs the tracking trackers in list order while the budget lasts, and finally reorders the list
// so that skipped ones get their turn. Duplicates are stopped but not erased here, so the indices
// stay valid throughout the loop.
bool TrackerManager::runTrackers(const TooN::SE3<float>& alignmentPose) {
  // Kept for collectResults, which reports only trackers whose frameIndex equals it.
  lastFrameId = frame.currentFrameId;
  patchRuntimeMs = 0.0;
  bool result = false;
  bool anyRan = false;
  const std::size_t count = trackers.size();
  for (std::size_t i = 0; i < count; ++i) {
    TrackerBase& tracker = *trackers[i];
    if (!tracker.isTracking()) continue;
    // The first tracking tracker always runs: a budget below a kind's runtime must not
    // starve it, and its runtime history is what the budget learns from.
    if (anyRan && !budget.withinTimeBudget(tracker.kind)) {
      // A tracker skipped for time still counts as active, since it was tracking and will be tried
      // again.
      result = true;
      continue;
    }
    anyRan = true;
    tracker.setAlignmentPose(alignmentPose);
    // The call stands left of the || so that it runs even when the result is already true.
    result = tracker.processFrame(frame) || result;
    budget.recordKindRuntime(tracker.kind, static_cast<float>(tracker.runtimeMs));
    tracker.frameIndex = frame.currentFrameId;
    if (tracker.kind == kPatchTracker) {
      patchRuntimeMs += tracker.runtimeMs;
      if (trackers.size() > 1) suppressDuplicatePatchTrackers(i);
    } else if (trackers.size() > 1 && isSlamDescriptorKind(tracker.kind)) {
      suppressDuplicateSlamTrackers(i);
    }
  }
  // Insertion sort by frame index: stable, no allocation; skipped trackers come first.
  for (std::size_t i = 1; i < trackers.size(); ++i) {
    // If the second of three trackers was skipped in frame 8, the indices 8, 7, 8 become 7, 8, 8.
    // The skipped one then leads the next frame and, if still tracking, runs regardless of the
    // budget.
    for (std::size_t j = i; j > 0 && trackers[j]->frameIndex < trackers[j - 1]->frameIndex; --j) {
      std::swap(trackers[j], trackers[j - 1]);
    }
  }
  return result;
}

// Compares a patch tracker that has just run with those before it in the list and stops it if it
// covers the same image area. The earlier tracker survives.
void TrackerManager::suppressDuplicatePatchTrackers(std::size_t current) {
  auto& later = static_cast<PatchTracker&>(*trackers[current]);
  const float laterArea = later.projectedTargetArea();  // brings the corners up to date
  for (std::size_t e = 0; e < current; ++e) {
    if (trackers[e]->kind != kPatchTracker) continue;
    auto& earlier = static_cast<PatchTracker&>(*trackers[e]);
    const float earlierArea = earlier.projectedTargetArea();
    // Distances are taken corner by corner, so both targets need their four corners in the same
    // order.
    if (earlier.targetCorners.size() != 4 || later.targetCorners.size() != 4) continue;
    float distance = 0.0f;
    for (std::size_t k = 0; k < 4; ++k) {
      const float dx = earlier.targetCorners[k][0] - later.targetCorners[k][0];
      const float dy = earlier.targetCorners[k][1] - later.targetCorners[k][1];
      distance += dx * dx + dy * dy;
    }
    // The factor works out as 0.36 of the larger area. For an area of 10000 the limit is 3600 for
    // the sum over four corners, which is reached when each corner is 30 pixels off.
    const float threshold = std::max(earlierArea, laterArea) * 16.0f * kDuplicateCornerFraction *
                            kDuplicateCornerFraction;
    if (threshold > distance) later.stop();
  }
}

void TrackerManager::suppressDuplicateSlamTrackers(std::size_t current) {
  auto& later = static_cast<SlamTrackerBase&>(*trackers[current]);
  const TooN::SE3<float> laterPose = later.currentPose();
  for (std::size_t e = 0; e < current; ++e) {
    if (!isSlamDescriptorKind(trackers[e]->kind)) continue;
    auto& earlier = static_cast<SlamTrackerBase&>(*trackers[e]);
    // The logarithm of the relative pose puts translation and rotation into one six-vector, which
    // is zero for equal poses. The sum therefore mixes distance and angle.
    const TooN::Vector<6, float> v = (earlier.currentPose().inverse() * laterPose).ln();
    double norm = 0.0;
    for (int k = 0; k < 6; ++k) norm += static_cast<double>(v[k]) * v[k];
    if (kDuplicateSlamDistance > norm) later.stop();
  }
}

// Removes trackers that lost their target, then lets the remaining patch trackers paint the mask
// that the next frame's extraction will use.
void TrackerManager::retireLostTrackers() {
  // Moving average of the summed patch tracker time: 10 ms so far and 20 ms now give 12 ms. It
  // damps single slow frames before the trackers adapt to it.
  smoothedPatchRuntimeMs =
      static_cast<float>(patchRuntimeMs * 0.2 + static_cast<double>(smoothedPatchRuntimeMs) * 0.8);
  std::vector<std::shared_ptr<TrackerBase>> removed;
  for (auto it = trackers.begin(); it != trackers.end();) {
    TrackerBase& tracker = **it;
    // An extended tracker outside image target mode stays in the list even when lost, so it can
    // still be restarted by a later recognition.
    const bool keep = tracker.isTracking() ||
                      (tracker.extendedTracking && modeOf(tracker.targetId) != kImageTargetMode);
    if (keep) {
      ++it;
      continue;
    }
    removed.push_back(std::move(*it));
    it = trackers.erase(it);
  }
  const CameraModel_<float>* camera =
      frame.levels.empty() ? nullptr : &frame.levels.front()->cameraModel;
  SharedTrackingImage& shared = sharedTrackingImage();
  for (const std::shared_ptr<TrackerBase>& tracker : trackers) {
    if (tracker->kind != kPatchTracker) continue;
    auto& patch = static_cast<PatchTracker&>(*tracker);
    if (camera != nullptr) {
      std::lock_guard<std::recursive_mutex> guard(shared.mutex);
      // The mask holds one byte per pixel, so only the low eight bits of the id are used: 300 is
      // painted as 44.
      patch.paintTrackingMask(*camera, shared.image, tracker->targetId & 0xFF);
    }
    patch.adaptToRuntime(smoothedPatchRuntimeMs);
  }
  if (!removed.empty()) dispose(std::move(removed));
}

// Drops the given references on a pool thread, so that destroying trackers does not hold up the
// frame. In synchronous mode this happens before the call returns.
void TrackerManager::dispose(std::vector<std::shared_ptr<TrackerBase>>&& removed) {
  auto task = std::make_shared<PoolTaskData>();
  task->work =
      std::packaged_task<void()>([released = std::move(removed)]() mutable { released.clear(); });
  task->priority = kDisposalPriority;
  task->queuedTimer.restart();
  if (settings.synchronous) {
    task->runInline();
    return;
  }
  // Set before the enqueue, because a worker may pick up the task as soon as it is in the pool.
  task->state = TaskState::Queued;
  cmp::ComputeEngine::instance()->pool->enqueue(task, kDisposalLane);
}

// Feeds the first key frame to the initializer and, once that succeeds, replaces the dataset's
// trackers with one that follows the new map. In every state other than failed or initialized, the
// initializer is kept for the next frame.
void TrackerManager::advanceInitializer() {
  if (!initializer || frame.levels.empty()) return;
  // Copied because the id is still needed after the initializer has been released.
  const int32_t id = initializer->id;
  const int32_t state = initializer->processFrame(frame.levels.front());
  if (state == Initializer::kFailed) {
    initializer.reset();
    return;
  }
  if (state != Initializer::kInitialized) return;
  // The dataset can disappear while the initializer is at work, and its result is then dropped.
  const std::shared_ptr<DatasetBase> dataset = mapManager ? mapManager->dataset(id) : nullptr;
  if (dataset == nullptr) {
    initializer.reset();
    return;
  }
  const int32_t mode = modeOf(id);
  if (mode < 0) {
    logMessage(LogLevel::Error, LogCategory::Tracking,
               "dataset %d has no tracking mode; its initialisation is dropped", id);
    initializer.reset();
    return;
  }
  // A dataset that is itself a collection of maps is used directly; any other has its maps in a
  // separate extended collection.
  std::shared_ptr<MapCollection> collection = std::dynamic_pointer_cast<MapCollection>(dataset);
  if (collection == nullptr) collection = mapManager->extendedCollection(id);
  std::shared_ptr<TrackerBase> tracker =
      factory.createExtPoseTracker(frame, initializer, collection, mode);
  if (tracker == nullptr) {
    const std::pair<int32_t, int32_t> request{id, initializer->initResult().extendedTrackerNumber};
    // The same initialisation may fail in this way again and again, so it is logged once per pair
    // of dataset and tracker number. Success resets the pair, and a later failure is logged again.
    if (request != unfollowedInitialization) {
      logMessage(LogLevel::Error, LogCategory::Tracking,
                 "no tracker follows the initialisation of dataset %d", id);
      unfollowedInitialization = request;
    }
    initializer.reset();
    return;
  }
  unfollowedInitialization = {-1, -1};
  std::vector<std::shared_ptr<TrackerBase>> removed;
  for (auto it = trackers.begin(); it != trackers.end();) {
    if ((*it)->targetId == id) {
      removed.push_back(std::move(*it));
      it = trackers.erase(it);
    } else {
      ++it;
    }
  }
  // The new tracker has not run in runTrackers, so it is stamped by hand. Without this,
  // collectResults would leave its result out for this frame.
  tracker->frameIndex = frame.currentFrameId;
  trackers.push_back(std::move(tracker));
  collection->currentMap().setEnabled(true);
  initializer.reset();
  // From here on the dataset counts as an extended map: its tracker can ask for features and is no
  // longer retired as soon as it loses the target.
  if (mode == kImageTargetMode) targetModes[id] = kExtendedMapMode;
  if (!removed.empty()) dispose(std::move(removed));
}

void TrackerManager::handTrackersToRecognizer(bool active) {
  if (!recognizer) return;
  targetStates.resize(trackers.size());
  for (std::size_t i = 0; i < trackers.size(); ++i) {
    targetStates[i].targetId = trackers[i]->targetId;
    targetStates[i].isTracking = trackers[i]->isTracking();
    targetStates[i].extendedTracking = trackers[i]->extendedTracking;
  }
  recognizer->resetTargetList(targetStates, active);
}

// Copies what recognition callbacks need to know under the mutex, so they never read the live list
// or the target modes. Callers must not hold the mutex.
void TrackerManager::publishSnapshot() {
  std::lock_guard<std::mutex> guard(mutex);
  snapshot.resize(trackers.size());
  for (std::size_t i = 0; i < trackers.size(); ++i) {
    TrackerBase& tracker = *trackers[i];
    TrackerSnapshot& entry = snapshot[i];
    entry.targetId = tracker.targetId;
    entry.name = tracker.name;
    entry.tracking = tracker.isTracking();
    entry.extended = tracker.extendedTracking;
    entry.kind = tracker.kind;
    const TrackingResult* result = tracker.result();
    if (result == nullptr) continue;
    if (tracker.kind == kPatchTracker) {
      // Patch trackers report the target relative to their camera pose.
      entry.targetPose =
          TooN::SE3<float>(rigidFromColumnMajor(result->targetPose).get_rotation(),
                           productTranslation(result->cameraPose, result->targetPose));
    } else {
      entry.targetPose = rigidFromColumnMajor(result->targetPose);
    }
  }
  snapshotModes = targetModes;
  snapshotRecognitionOnly = settings.recognitionOnly;
  snapshotFlags = factory.currentFlags();
  // Without a frame the last known camera and external pose remain in place.
  if (!frame.levels.empty()) {
    const KeyFrame& first = frame.levels.front();
    snapshotCamera = first->cameraModel;
    snapshotHasExternalPose = first.hasExternalPose();
    if (snapshotHasExternalPose) snapshotExternalPose = first.externalPose();
  }
}

// Gathers the results by target id and name, the initializer's first, so a tracker with the same
// id and name overwrites it.
void TrackerManager::collectResults(FrameResult& out) {
  if (initializer && (initializer->initResult().mode == kInitInstant ||
                      initializer->initResult().mode == kInitGenericAfterCancel)) {
    if (TrackingResult* result = initializer->trackingResult()) {
      out.trackingResults[initializer->id][initializer->name()] = *result;
    }
  }
  for (const std::shared_ptr<TrackerBase>& tracker : trackers) {
    // Leaves out trackers that were skipped for time, since their result belongs to an older
    // frame.
    if (!tracker->isTracking() || tracker->frameIndex == -1 || tracker->frameIndex != lastFrameId) {
      continue;
    }
    if (TrackingResult* result = tracker->result()) {
      out.trackingResults[tracker->targetId][tracker->name] = *result;
    }
  }
  if (!reconstruction) return;
  // Reconstruction gets results without the frame check above; it is enough that the tracker has
  // one.
  for (const std::shared_ptr<TrackerBase>& tracker : trackers) {
    const TrackingResult* result = tracker->result();
    if (result == nullptr) continue;
    if (result->target.name == "instant" || reconstruction->wantsTargetResults()) {
      reconstruction->addTrackingResult(*result);
    }
  }
}

void TrackerManager::postProcess(const Layer<unsigned char>& image) {
  for (const std::shared_ptr<TrackerBase>& tracker : trackers) {
    if (tracker->isTracking()) tracker->postProcess(image);
  }
}

void TrackerManager::enableModelRendering() {
  for (const std::shared_ptr<TrackerBase>& tracker : trackers) tracker->enableModelRendering();
}

void TrackerManager::disableModelRendering() {
  for (const std::shared_ptr<TrackerBase>& tracker : trackers) tracker->disableModelRendering();
}

void TrackerManager::writeStatistics(InternalStats::StatsCollection& statistics) {
  for (const std::shared_ptr<TrackerBase>& tracker : trackers) tracker->writeStatistics(statistics);
  if (initializer && (initializer->initResult().mode == kInitTwoView ||
                      initializer->initResult().mode == kInitGenericAfterCancel)) {
    initializer->writeStatistics(statistics);
  }
}

void TrackerManager::setInitializationPose(const float pose[16]) {
  for (const std::shared_ptr<TrackerBase>& tracker : trackers) tracker->setInitializationPose(pose);
  if (initializer) initializer->setInitializationPose(pose);
}

// Clears the target from the queue as well as from the live list; otherwise a queued tracker would
// still come to life at the next activation.
void TrackerManager::stopTrackersOfTarget(int32_t targetId) {
  std::vector<std::shared_ptr<TrackerBase>> removed;
  {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<PendingTracker> kept;
    for (PendingTracker& entry : pending) {
      if (entry.targetId != targetId) {
        kept.push_back(std::move(entry));
        continue;
      }
      if (entry.tracker) {
        entry.tracker->stop();
        removed.push_back(std::move(entry.tracker));
      }
    }
    // The lock ends with this block, before publishSnapshot takes it again. Entries of other
    // targets keep their order.
    pending.swap(kept);
  }
  for (auto it = trackers.begin(); it != trackers.end();) {
    if ((*it)->targetId != targetId) {
      ++it;
      continue;
    }
    (*it)->stop();
    removed.push_back(std::move(*it));
    it = trackers.erase(it);
  }
  if (removed.empty()) return;
  dispose(std::move(removed));
  publishSnapshot();
}

void TrackerManager::copyMapState(MapScales& state, int32_t targetId) {
  for (const std::shared_ptr<TrackerBase>& tracker : trackersOfTarget(targetId)) {
    if (isSlamDescriptorKind(tracker->kind)) {
      static_cast<SlamTrackerBase&>(*tracker).copyMapperState(state);
    } else if (tracker->kind == kExternalPoseTracker) {
      static_cast<ExtPoseTracker&>(*tracker).copyMapperState(state);
    }
  }
}

// The returned pointers share ownership, so the trackers stay alive for the caller even if they
// leave the list.
std::vector<std::shared_ptr<TrackerBase>> TrackerManager::trackersOfTarget(int32_t targetId) const {
  std::vector<std::shared_ptr<TrackerBase>> found;
  for (const std::shared_ptr<TrackerBase>& tracker : trackers) {
    if (tracker->targetId == targetId) found.push_back(tracker);
  }
  return found;
}

// Leaves the initializer in place; advanceInitializer acts on the state it reports at the next
// frame.
void TrackerManager::cancelInitializer() {
  if (initializer) initializer->cancel();
}

int32_t TrackerManager::hybridTrackerCount() const {
  return static_cast<int32_t>(std::count_if(
      trackers.begin(), trackers.end(),
      [](const std::shared_ptr<TrackerBase>& tracker) { return tracker->kind == kHybridTracker; }));
}

// Returns -1 for an unknown target. Callers rely on a negative value to recognise a dataset
// without a mode.
int32_t TrackerManager::modeOf(int32_t targetId) const {
  const auto it = targetModes.find(targetId);
  return it == targetModes.end() ? -1 : it->second;
}

// Tells a recognition callback whether to ignore a target, judging by the last snapshot. The mutex
// is held during the call into the map manager, so that call must not come back into a method that
// locks it.
bool TrackerManager::isAlreadyTracked(int32_t datasetId, const std::string& targetName,
                                      const TooN::SE3<float>& pose, const int32_t* targetType) {
  std::lock_guard<std::mutex> guard(mutex);
  // Answering true makes both callbacks return early, so no tracker is created while only
  // recognition is wanted.
  if (snapshotRecognitionOnly) return true;
  int tracking = 0;
  for (const TrackerSnapshot& entry : snapshot) {
    if (entry.targetId != datasetId || !entry.tracking) continue;
    // One extended tracker is enough for the whole dataset, whatever the name or pose of the new
    // target.
    if (entry.extended) return true;
    ++tracking;
  }
  const std::shared_ptr<DatasetBase> dataset =
      mapManager ? mapManager->dataset(datasetId) : nullptr;
  if (dataset == nullptr) return false;
  // With a limit of 2 and two trackers tracking, any further target is refused before names or
  // poses are compared.
  if (tracking >= dataset->targetLimit) return true;
  for (const TrackerSnapshot& entry : snapshot) {
    if (entry.targetId != datasetId || !entry.tracking) continue;
    if (namePrefix(entry.name) != targetName) continue;
    if (targetType != nullptr) {
      // A type other than zero has no pose comparison, so for it only the extended check and the
      // limit above can find a duplicate.
      if (*targetType != 0) continue;
      // The recognised pose puts the target on the plane z = 1 of its own frame; the
      // trackers report its centre.
      const TooN::Vector<3, float> centre =
          pose.get_rotation() * TooN::makeVector(0.0f, 0.0f, 1.0f) + pose.get_translation();
      const TooN::Vector<3, float> d = entry.targetPose.get_translation() - centre;
      double squared = 0.0;
      for (int k = 0; k < 3; ++k) squared += static_cast<double>(d[k]) * d[k];
      // Centres 0.4 apart give 0.16 and count as the same target; 0.6 apart gives 0.36 and allows
      // a second tracker. Rotation is not considered here.
      if (kDuplicatePositionSquared > squared) return true;
    } else {
      const TooN::Vector<6, float> v = (entry.targetPose.inverse() * pose).ln();
      double squared = 0.0;
      for (int k = 0; k < 6; ++k) squared += static_cast<double>(v[k]) * v[k];
      if (kDuplicateMapPoseSquared > squared) return true;
    }
  }
  return false;
}

// Builds and starts a patch tracker without holding the mutex, then queues it. It must be started
// here, because activatePendingTrackers starts only reused trackers.
void TrackerManager::onTargetRecognized2D(const DatasetEntry& entry, const TooN::SE3<float>& pose,
                                          const Model2d& model) {
  const int32_t datasetId = static_cast<int32_t>(entry.first);
  const int32_t type = model->info.isCylinder;
  if (isAlreadyTracked(datasetId, model->info.name, pose, &type)) return;
  TrackerFactory::Flags flags;
  {
    std::lock_guard<std::mutex> guard(mutex);
    flags = snapshotFlags;
  }
  std::shared_ptr<PatchTracker> tracker = factory.createPatchTracker(
      entry, model,
      [this](int32_t id, int32_t number, const Model2d& target, const TooN::SE3<float>& current) {
        createExtendedInitializer(id, number, target, current);
      },
      flags);
  InitResult init;
  init.model = model;
  init.pose = pose;
  tracker->start(CameraModel_<float>(), init);
  std::lock_guard<std::mutex> guard(mutex);
  PendingTracker queued;
  queued.targetId = datasetId;
  queued.tracker = std::move(tracker);
  queued.mode = kImageTargetMode;
  pending.push_back(std::move(queued));
}

// Fills the gap before the first processed frame, so that a map recognised that early has a camera
// to start with. Once a camera size is known, the call changes nothing.
void TrackerManager::noteDeliveredCamera(const CameraModel_<float>& camera) {
  std::lock_guard<std::mutex> guard(mutex);
  if (snapshotCamera.cameraWidth > 0 && snapshotCamera.cameraHeight > 0) return;
  snapshotCamera = camera;
}

// Queues either a restart of the dataset's existing tracker or a newly started one for the
// recognised map. Camera, external pose, mode and flags come from the snapshot, taken together
// under one lock.
void TrackerManager::onTargetRecognized3D(const DatasetEntry& entry, const Result3D& result) {
  const int32_t datasetId = static_cast<int32_t>(entry.first);
  if (!mapManager) return;
  const std::map<int, std::shared_ptr<DatasetBase>> active = mapManager->activeDatasets();
  if (active.find(datasetId) == active.end()) return;
  const auto collection = std::dynamic_pointer_cast<MapCollection>(entry.second);
  // The index must be checked before mapAt is called with it, as the cast would turn a negative
  // value into a huge one.
  if (collection == nullptr || result.mapIndex < 0 || result.mapIndex >= collection->size()) {
    logMessage(LogLevel::Error, LogCategory::Tracking, "recognised map %d is not in dataset %d",
               result.mapIndex, datasetId);
    return;
  }
  const std::string name = collection->mapAt(static_cast<std::size_t>(result.mapIndex)).name();
  if (isAlreadyTracked(datasetId, name, result.pose, nullptr)) return;

  PendingTracker queued;
  queued.targetId = datasetId;
  queued.init.mode = mapManager->targetProperties(datasetId, name).recognitionKind != 0
                         ? kInitRecognition3d
                         : kInitRecognition3dAlternative;
  queued.init.pose = result.pose;
  bool reuse = false;
  int32_t mode = -1;
  TrackerFactory::Flags flags;
  {
    std::lock_guard<std::mutex> guard(mutex);
    queued.camera = snapshotCamera;
    queued.init.firstKeyFrame.setCameraModel(snapshotCamera);
    if (snapshotHasExternalPose) queued.init.firstKeyFrame.setExternalPose(snapshotExternalPose);
    for (const TrackerSnapshot& tracker : snapshot) reuse = reuse || tracker.targetId == datasetId;
    const auto found = snapshotModes.find(datasetId);
    if (found != snapshotModes.end()) mode = found->second;
    flags = snapshotFlags;
  }
  // An existing tracker is reused only for a target that has been extended; otherwise the
  // recognition gets a tracker of its own.
  reuse = reuse && mapManager->isTargetExtended(datasetId, name);
  if (reuse) {
    // The tracker pointer stays empty. activatePendingTrackers finds the live one and restarts it
    // with the camera and pose stored in this entry.
    queued.reuseTracker = true;
  } else {
    if (mode < 0) {
      logMessage(LogLevel::Error, LogCategory::Tracking,
                 "dataset %d has no tracking mode; no tracker for map %s", datasetId, name.c_str());
      return;
    }
    queued.tracker = factory.createSlamTracker(entry, result, mode, flags);
    if (queued.tracker == nullptr) return;
    queued.tracker->start(queued.camera, queued.init);
  }
  std::lock_guard<std::mutex> guard(mutex);
  pending.push_back(std::move(queued));
}

// Replaces the current initializer with one that begins at the pose of an image target.
// advanceInitializer drives it from there and later swaps the patch tracker for one that follows
// the extended map.
void TrackerManager::createExtendedInitializer(int32_t datasetId, int32_t trackerNumber,
                                               const Model2d& model, const TooN::SE3<float>& pose) {
  auto extended =
      std::make_shared<ExtendedInitializer>(datasetId, model->info.name, pose, trackerNumber);
  extended->initResult().extendedTargetWidth = model->info.width;
  extended->initResult().extendedTargetHeight = model->info.height;
  initializer = std::move(extended);
  if (!mapManager) return;
  if (const std::shared_ptr<MapCollection> collection = mapManager->extendedCollection(datasetId)) {
    // Gives the map the target's name, which onTargetRecognized3D reads back and compares with the
    // names of running trackers.
    if (collection->size() > 0) collection->currentMap().setName(model->info.name);
  }
}

}  // namespace velmar
