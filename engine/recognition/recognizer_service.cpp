/*
 * Runs recognition passes over camera frames and hands the results to callbacks and statistics. A
 * caller stores a frame, asks whether there is room for more targets and queues a pass; the pass
 * sorts the datasets by kind, prepares a grey key frame with mask and region, extracts features
 * and searches dataset by dataset. The busy flag admits one pass at a time, while an update thread
 * may change trackers and settings meanwhile. Separate mutexes guard the frame, the tracker and
 * mask state, the localiser setting and the results.
 */
#include "engine/recognition/recognizer_service.h"

#include <cmath>
#include <string>

#include "engine/estimators/pose_layout.h"
#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/pool_task_data.h"
#include "engine/foundation/compute/thread_pool.h"
#include "engine/foundation/image/resampling.h"
#include "engine/foundation/image/texture_mask.h"
#include "engine/foundation/logging/logging.h"
#include "engine/frame/shared_tracking_image.h"
#include "engine/recognition/target_classification.h"

namespace velmar {
namespace {

constexpr int kColorSpaceRgb = 5;
constexpr std::size_t kTexturePassFlag = 1;  // of MapManager::activeKindFlags
constexpr int kTextureFeatureBudget = 512;
constexpr int32_t kTextureResults = 1;
constexpr int32_t kTexturePassMode = 2;  // whole image

// A field of view a pinhole camera model can be built from: positive, below a half-turn.
bool usableFieldOfView(const zentavio::sdk::CameraFrameMetadata& metadata) {
  // Metadata that carries more than a field of view is accepted without looking at the angle.
  if (!metadata.isFieldOfViewOnly()) return true;
  const float degrees = metadata.getFieldOfView();
  // The finite test turns away NaN and infinity; 0 and 180 degrees are refused too.
  return std::isfinite(degrees) && degrees > 0.0f && degrees < 180.0f;
}

bool isLoadedKind(const std::shared_ptr<DatasetBase>& dataset) {
  return dataset != nullptr && dataset->isLoaded();
}

}  // namespace

RecognizerService::RecognizerService(std::shared_ptr<MapManager> manager,
                                     std::unique_ptr<MapLocalizer> mapLocalizer)
    : mapManager(std::move(manager)), localizer(std::move(mapLocalizer)) {
  // Until a frame arrives the field of view is 0. No camera model is built from it, because
  // makeKeyFrame returns early while the frame is a placeholder.
  frameMetadata = zentavio::sdk::CameraFrameMetadata(0.0f, zentavio::sdk::Size<int>(0, 0),
                                                     zentavio::sdk::CameraPosition::Unspecified,
                                                     kColorSpaceRgb, 0);
  results3D.reserve(8);
  results2D.reserve(8);
}

void RecognizerService::setCameraFrame(const zentavio::sdk::ManagedCameraFrame& frame) {
  // Frame, metadata and refusal flag change under one lock, so makeKeyFrame cannot pair one frame
  // with the metadata of another.
  std::lock_guard<std::mutex> guard(frameMutex);
  cameraFrame = frame;
  frameMetadata = frame.getMetadata();
  frameRefused = !usableFieldOfView(frameMetadata);
  if (!frameRefused) {
    // A usable frame arms the warning again: bad, bad, good, bad logs two warnings, not three.
    refusalWarned = false;
  } else if (!refusalWarned) {
    refusalWarned = true;
    logMessage(LogLevel::Warning, LogCategory::CameraFrame,
               "camera frame with a field of view of %g degrees is not recognised",
               static_cast<double>(frameMetadata.getFieldOfView()));
  }
}

bool RecognizerService::shouldRun() {
  // An early way out only. Another thread may start a pass right after this test, so
  // runRecognition claims the flag itself with an exchange.
  if (busy.load() || suspended.load()) return false;
  const std::map<int, std::shared_ptr<DatasetBase>> active = mapManager->activeDatasets();
  bool anyLoaded = false;
  for (const auto& entry : active) anyLoaded = anyLoaded || isLoadedKind(entry.second);
  if (!anyLoaded) return false;
  std::lock_guard<std::mutex> guard(mutex);
  // Answering the question also refreshes these counts, which recognizeDatasets later uses for its
  // limits, so a pass has to call this first.
  trackedCounts.clear();
  bool room = false;
  for (const auto& [id, dataset] : active) {
    if (dataset == nullptr) continue;
    int count = 0;
    for (const TrackedTargetState& tracker : trackerStates) {
      if (tracker.targetId != id || !tracker.isTracking) continue;
      // An extended tracker fills the dataset at once. With a limit of 3, one such tracker gives 3
      // and leaves no room, while two plain trackers give 2 and leave one place. A plain tracker
      // after an extended one takes the count past the limit, which still means full.
      count = tracker.extendedTracking ? dataset->targetLimit : count + 1;
    }
    trackedCounts[id] = count;
    // One dataset with a free place is enough to start a pass; recognizeDatasets skips the full
    // ones.
    room = room || count < dataset->targetLimit;
  }
  return room;
}

void RecognizerService::resetTargetList(const std::vector<TrackedTargetState>& trackers,
                                        bool active) {
  SharedTrackingImage& shared = sharedTrackingImage();
  std::lock_guard<std::mutex> guard(mutex);
  // The caller may pass the stored list itself, in which case there is nothing to copy.
  if (&trackers != &trackerStates) trackerStates = trackers;
  {
    std::lock_guard<std::recursive_mutex> imageGuard(shared.mutex);
    // The count can be relied on because passes take and drop their reference under this same
    // mutex. A count above 1 means that passMask still holds the buffer.
    if (maskSource == nullptr || maskSource.use_count() > 1) {
      // A pass reads the current buffer: the mask goes into the other one, which no pass
      // holds (one pass at a time), so warm updates reuse two buffers and allocate nothing.
      std::swap(maskSource, spareMask);
      // The spare may not exist yet. On the first call both pointers are null and one buffer is
      // made; the second is made when an update first meets a pass that holds the first.
      if (maskSource == nullptr || maskSource.use_count() > 1) {
        maskSource = std::make_shared<Image<unsigned char>>();
      }
    }
    maskSource->assign(shared.image.width, shared.image.height, shared.image.data,
                       shared.image.stride, BufferType::Grey);
  }
  // Stored last and with the mutex still held, so a pass that sees trackers become active finds
  // the mask of this update or a newer one.
  trackersActive.store(active);
}

void RecognizerService::setLowPowerMode(bool enabled) {
  lowPowerMode.store(enabled);
  std::lock_guard<std::mutex> guard(localizerMutex);
  // 1 and 0 ask for a mode and -1 means nothing is waiting. The next pass applies the request; of
  // several calls before it, the last one wins.
  pendingLowPower = enabled ? 1 : 0;  // the running pass may be using the localiser
}

int RecognizerService::featureBudget(int width, int height) {
  // Both sides must exceed their bound, so 1920 x 1080 gets 2048 and 1280 x 720 gets 1536.
  if (width > 1280 && height > 720) return 2048;
  // The strongest points of a frame lie mostly on the background: a budget of 512 (1024 up to
  // 1280 x 720) leaves a target under a fifth of the frame too few to be matched.
  return 1536;
}

// Picks a whole divisor by size, and both sides must exceed a step's bounds for it to apply. 1920
// x 1080 becomes 640 x 360 normally and 480 x 270 in low power mode; 1920 x 900 misses the height
// of 960 and is only halved. The division drops remainders.
std::array<int, 2> RecognizerService::reducedSize(int w, int h, bool lowPower, bool reduce) {
  if (!reduce) return {w, h};
  if (lowPower) {
    if (w > 1280 && h > 960) return {w / 4, h / 4};
    if (w > 640 && h > 480) return {w / 2, h / 2};
    return {w, h};
  }
  if (w > 1920 && h > 1080) return {w / 4, h / 4};
  if (w > 1280 && h > 960) return {w / 3, h / 3};
  if (w > 640 && h > 480) return {w / 2, h / 2};
  return {w, h};
}

void RecognizerService::queueRecognition(const std::shared_ptr<RecognizerService>& recognizer,
                                         bool synchronous) {
  auto task = std::make_shared<PoolTaskData>();
  // The task holds a shared pointer, so the recogniser stays alive while its pass waits or runs.
  task->work = std::packaged_task<void()>([recognizer] { runRecognition(recognizer); });
  task->name = "Recognize Task";
  task->priority = ThreadPool::kRecognizeTaskPriority;
  task->ownerId = recognizer->ownerId;
  // Runs the pass on the calling thread and leaves queued passes alone.
  if (synchronous) {
    task->runInline();
    return;
  }
  ThreadPool& pool = *cmp::ComputeEngine::instance()->pool;
  // A newer frame replaces this recogniser's queued pass, not another engine's.
  pool.removeQueuedTasks(
      kRecognitionLane, [owner = recognizer->ownerId](const PoolTaskData& queued) {
        return queued.priority == ThreadPool::kRecognizeTaskPriority && queued.ownerId == owner;
      });
  // State and timer are set before the task is handed over, since a worker may take it as soon as
  // it is in the lane.
  task->state.store(TaskState::Queued);
  task->queuedTimer.restart();
  pool.enqueue(task, kRecognitionLane);
}

void RecognizerService::runRecognition(const std::shared_ptr<RecognizerService>& recognizer) {
  RecognizerService& self = *recognizer;
  // Asked again because trackers and datasets may have changed while the task was waiting, and
  // because it brings the tracked counts up to date.
  if (!self.shouldRun()) return;
  // The exchange lets exactly one of two competing passes through; the other sees true and leaves
  // without touching the shared pass state.
  if (self.busy.exchange(true)) return;
  {
    std::lock_guard<std::mutex> guard(self.localizerMutex);
    // The localiser is idle here, as its use comes later in this same pass. The request is cleared
    // below even when there is no localiser.
    if (self.pendingLowPower >= 0 && self.localizer != nullptr) {
      self.localizer->reconfigure(self.pendingLowPower == 1);
    }
    self.pendingLowPower = -1;
  }
  // The whole pass works from this one copy, whose shared pointers keep the datasets alive if they
  // are deactivated meanwhile.
  const std::map<int, std::shared_ptr<DatasetBase>> active = self.mapManager->activeDatasets();
  // Must come before makeKeyFrame, which uses these flags to choose the image size, the search
  // region and whether to keep the frame image.
  self.updateDatasetKinds(active);
  zentavio::sdk::CameraFrameMetadata metadata;
  KeyFrame keyFrame = self.makeKeyFrame(metadata);
  const Layer<unsigned char>& level0 = keyFrame.level(0).im;
  KeyFrame textureFrame;  // the texture pass; no level 0 unless some active target asks for it
  // An empty level 0 means there was no usable frame. The search is skipped, but the code after it
  // still runs and releases the mask and the busy flag.
  if (level0.width > 0 && level0.height > 0) {
    const bool texturePass = self.mapManager->activeKindFlags()[kTexturePassFlag];
    if (texturePass) computeTextureMask(level0, keyFrame.trackingLevel(0).im);
    ScaledSubImage<unsigned char> mask;
    ScaledSubImage<unsigned char> reducedMask;
    {
      std::lock_guard<std::mutex> guard(self.mutex);
      mask = self.maskView;
      reducedMask = self.reducedMaskView;
    }
    // The budget follows the prepared image, not the camera's. A 1920 x 1080 frame reduced to 640
    // x 360 gets 1536 points, and 2048 when it is kept at full size.
    const int budget = featureBudget(level0.width, level0.height);
    const cmp::Region region{self.region.x, self.region.y, self.region.width, self.region.height};
    if (self.hasMapCollection) {
      keyFrame.extractFeatures(false, self.region.x > 0 ? 2 : 4, budget, true,
                               self.detectionThresholds, 1, &region,
                               mask.width == 0 ? nullptr : &mask, false, -1.0);
    }
    // Classifications read the features of their own key frames over the same images.
    KeyFrame featureFrame = keyFrame;
    if (self.hasClassification || self.hasTargetCollection) {
      featureFrame = KeyFrame();
      featureFrame.level(0).im = level0;
      featureFrame.setCameraModel(keyFrame->cameraModel);
      if (texturePass) {
        textureFrame = KeyFrame();
        // The texture image becomes level 0 of its own key frame. Its width is what later tells
        // recognizeDatasets that there is a texture pass.
        textureFrame.level(0).im = keyFrame.trackingLevel(0).im;
        textureFrame.setCameraModel(keyFrame->cameraModel);
      }
    }
    // With target collections but no classification, the frames are passed on with image and
    // camera model and no features extracted here.
    if (self.hasClassification) {
      featureFrame.extractFeatures(false, 4, budget, false, self.detectionThresholds, 1, &region,
                                   mask.width == 0 ? nullptr : &mask, false, -1.0);
      if (textureFrame.level(0).im.width > 0) {
        const Layer<unsigned char>& texture = textureFrame.level(0).im;
        // The texture image is searched whole, even when this pass limits the main image to its
        // centre.
        const cmp::Region whole{0, 0, texture.width, texture.height};
        textureFrame.extractFeatures(false, 4, kTextureFeatureBudget, false,
                                     self.detectionThresholds, 1, &whole,
                                     reducedMask.width == 0 ? nullptr : &reducedMask, false, -1.0);
      }
    }
    self.recognizeDatasets(keyFrame, featureFrame, textureFrame, active, metadata);
  }
  if (self.passObserver) self.passObserver(keyFrame);
  {
    // The mask goes back to the update thread, which may rewrite it in place again.
    std::lock_guard<std::mutex> guard(self.mutex);
    // The views are built over the mask buffer, so they are emptied together with the reference
    // that keeps it. Once that is dropped, resetTargetList sees the buffer as free.
    self.maskView = ScaledSubImage<unsigned char>();
    self.reducedMaskView = ScaledSubImage<unsigned char>();
    self.passMask.reset();
  }
  // Has to stay last: from here another pass may start and overwrite the region, the views and the
  // dataset flags.
  self.busy.store(false);
}

void RecognizerService::updateDatasetKinds(
    const std::map<int, std::shared_ptr<DatasetBase>>& active) {
  // The flags gather over the loop, so several kinds can be set in one pass.
  hasMapCollection = hasTargetCollection = hasClassification = needsFrameImage = false;
  for (const auto& [id, dataset] : active) {
    if (dataset == nullptr) continue;
    if (const auto maps = std::dynamic_pointer_cast<MapCollection>(dataset);
        maps != nullptr && maps->isLoaded()) {
      hasMapCollection = true;
      // Kind 2 counts only for a collection of a single map. recognize3D does not localise such a
      // target, and the key frame carries the camera image for it instead.
      if (maps->size() == 1 &&
          mapManager->targetProperties(id, maps->mapAt(0).name()).recognitionKind == 2) {
        needsFrameImage = true;
      }
    } else if (const auto working = mapManager->extendedCollection(id); working != nullptr) {
      // An extended collection takes precedence once it is loaded; until then the dataset counts
      // by its own type.
      if (working->isLoaded()) {
        hasMapCollection = true;
      } else if (std::dynamic_pointer_cast<ZTC>(dataset) != nullptr && dataset->isLoaded()) {
        hasTargetCollection = true;
      } else {
        hasClassification = true;
      }
    } else if (std::dynamic_pointer_cast<ZTC>(dataset) != nullptr && dataset->isLoaded()) {
      hasTargetCollection = true;
    } else if (std::dynamic_pointer_cast<ZTMTClassification>(dataset) != nullptr &&
               dataset->isLoaded()) {
      hasClassification = true;
    }
  }
}

KeyFrame RecognizerService::makeKeyFrame(zentavio::sdk::CameraFrameMetadata& metadata) {
  // Held until the key frame is ready, so setCameraFrame waits for the conversion and cannot
  // replace the planes being read.
  std::lock_guard<std::mutex> guard(frameMutex);
  metadata = frameMetadata;  // the pass reads the metadata of the frame it recognises
  KeyFrame keyFrame;
  // Returning the key frame without a level 0 is how this method tells runRecognition that there
  // is nothing to search.
  if (frameRefused || cameraFrame.isPlaceholder()) return keyFrame;
  FrameGreyImage image;
  if (readFrameGrey(cameraFrame.getPlanes(), frameMetadata, image) != FrameGreyStatus::Ok) {
    return keyFrame;
  }
  prepareKeyFrame(keyFrame, image.grey, frameMetadata);
  if (needsFrameImage) {
    const BaseLayer<unsigned char>& plane = image.plane;
    // The stride is multiplied by the channel count to cover a full row: 640 pixels of 3 channels
    // give 1920.
    keyFrame->frameImage.assign(plane.width, plane.height, plane.data,
                                plane.stride * plane.channels, plane.bufferType);
  }
  return keyFrame;
}

void RecognizerService::prepareKeyFrame(KeyFrame& keyFrame, const BaseLayer<unsigned char>& grey,
                                        const zentavio::sdk::CameraFrameMetadata& metadata) {
  passCounter += 1;
  // Passes alternate between the central region, mode 1 on odd counts, and the whole image, mode 0
  // on even ones.
  passMode = (passCounter % 2 == 1) ? 1 : 0;
  // The whole image is searched on each pass while trackers are active, or when classifications
  // are the only loaded kind.
  if (trackersActive.load() || (hasClassification && !hasTargetCollection && !hasMapCollection)) {
    passMode = 0;
  }
  // HD mode keeps the full camera size, except that a loaded map collection forces the reduction
  // back on.
  const bool reduce = !hdRecognition.load() || hasMapCollection;
  const std::array<int, 2> size = reducedSize(grey.width, grey.height, lowPowerMode.load(), reduce);
  Layer<unsigned char>& level0 = keyFrame.level(0).im;
  if (size[0] != grey.width || size[1] != grey.height) {
    resize(grey, level0, size[0], size[1]);
  } else {
    level0.assign(grey.width, grey.height, grey.data, grey.stride * grey.channels,
                  BufferType::Grey);
  }
  const int w0 = level0.width;
  const int h0 = level0.height;
  {
    // Taken while makeKeyFrame holds frameMutex, and resetTargetList takes the shared image's
    // mutex inside this one. Code that holds this mutex must therefore not ask for frameMutex, or
    // two threads could block each other.
    std::lock_guard<std::mutex> guard(mutex);
    passMask.reset();
    maskView = ScaledSubImage<unsigned char>();
    reducedMaskView = ScaledSubImage<unsigned char>();
    if (trackersActive.load() && maskSource != nullptr && maskSource->width > 0 &&
        maskSource->height > 0) {
      // Holding the buffer makes resetTargetList write its next mask into another one while this
      // pass reads.
      passMask = maskSource;
      const float sx = static_cast<float>(passMask->width) / static_cast<float>(w0);
      const float sy = static_cast<float>(passMask->height) / static_cast<float>(h0);
      // The mask is used only when one scale fits both axes. A 320 x 240 mask over 640 x 480 gives
      // 0.5 twice; a 640 x 480 mask over 640 x 360 gives 1 and 1.33, so the views stay empty and
      // the pass runs unmasked.
      if (sx == sy) {
        // The same steps as reducedSize without low power. A level 0 of 1280 x 960 gives 2, so the
        // reduced view is 640 x 480 and its scale into the mask doubles.
        const int e = (w0 > 1920 && h0 > 1080)  ? 4
                      : (w0 > 1280 && h0 > 960) ? 3
                      : (w0 > 640 && h0 > 480)  ? 2
                                                : 1;
        maskView = ScaledSubImage<unsigned char>(0, 0, w0, h0, *passMask, sx);
        reducedMaskView = ScaledSubImage<unsigned char>(0, 0, w0 / e, h0 / e, *passMask,
                                                        sx * static_cast<float>(e));
      }
    }
  }
  CameraModel_<float> camera;
  // The model is built for the reduced size, since features and poses are measured in level 0
  // pixels.
  camera.setFromFrameMetadata(w0, h0, metadata);
  keyFrame.setCameraModel(camera);
  // In level 0 pixels: mode 1 on 640 x 480 searches 320 x 240 starting at (160, 120), a quarter of
  // the area.
  region = passMode == 0 ? zentavio::sdk::Rectangle<int>(0, 0, w0, h0)
                         : zentavio::sdk::Rectangle<int>(w0 / 4, h0 / 4, w0 / 2, h0 / 2);
}

void RecognizerService::recognizeDatasets(const KeyFrame& keyFrame, const KeyFrame& featureFrame,
                                          const KeyFrame& textureFrame,
                                          const std::map<int, std::shared_ptr<DatasetBase>>& active,
                                          const zentavio::sdk::CameraFrameMetadata& metadata) {
  std::map<int, int> counts;
  ScaledSubImage<unsigned char> mask;
  ScaledSubImage<unsigned char> reducedMask;
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Copied under the lock, because shouldRun rewrites the counts and may be called from other
    // threads.
    counts = trackedCounts;
    mask = maskView;
    reducedMask = reducedMaskView;
  }
  const bool texturePass = textureFrame.level(0).im.width > 0;
  for (const auto& [id, dataset] : active) {
    if (dataset == nullptr) continue;
    const auto found = counts.find(id);
    const int tracked = found == counts.end() ? 0 : found->second;
    if (tracked >= dataset->targetLimit) continue;
    std::shared_ptr<MapCollection> maps = std::dynamic_pointer_cast<MapCollection>(dataset);
    // A dataset that is not a map collection may still have an extended one, which then replaces
    // the 2D search below.
    if (maps == nullptr) maps = mapManager->extendedCollection(id);
    if (maps != nullptr && maps->isLoaded()) {
      recognize3D(id, dataset, maps, keyFrame);
      continue;
    }
    if (!dataset->isLoaded()) continue;
    // With a limit of 5 and 2 targets tracked, at most 3 more are asked for.
    const int limit = dataset->targetLimit - tracked;
    // A result that its frame does not confirm is dropped here, before anyone sees it.
    const auto keepConfirmed = [this](const KeyFrame& frame,
                                      std::vector<RecognitionResult>& found) {
      if (!confirmRecognized2D) return !found.empty();
      // The hook may correct the pose, so the results are walked rather than filtered.
      std::vector<RecognitionResult> confirmed;
      for (RecognitionResult& result : found) {
        if (confirmRecognized2D(frame, result.pose, result.model)) {
          confirmed.push_back(std::move(result));
        }
      }
      found = std::move(confirmed);
      return !found.empty();
    };
    std::vector<RecognitionResult> results;
    if (classification.recognize(dataset, featureFrame, results, mask, limit, metadata, passMode)) {
      // Shrinks the list in place; the return value matters only for the texture results below.
      keepConfirmed(featureFrame, results);
    }
    if (texturePass && limit > 0) {
      // A target found in the texture image comes first when it asks for the texture pass.
      std::vector<RecognitionResult> textureResults;
      // The order of these conditions matters: keepConfirmed returns false for an empty list, so
      // reading element 0 after it is valid.
      if (classification.recognize(dataset, textureFrame, textureResults, reducedMask,
                                   kTextureResults, metadata, kTexturePassMode) &&
          keepConfirmed(textureFrame, textureResults) &&
          mapManager->isPyramidRequired(id, textureResults[0].model->info.name)) {
        // The texture result takes one of the places. With a limit of 3 and three ordinary
        // results, the first two follow it and the third is dropped.
        std::vector<RecognitionResult> merged{textureResults[0]};
        for (RecognitionResult& result : results) {
          if (static_cast<int>(merged.size()) >= limit) break;
          merged.push_back(std::move(result));
        }
        results = std::move(merged);
      }
    }
    for (RecognitionResult& result : results) {
      const std::string& name = result.model->info.name;
      // Set before the result is stored and handed on, so the statistics and the callback see the
      // same flags.
      result.model->info.extended = mapManager->isTargetExtended(id, name) ? 1 : 0;
      result.model->info.texturePass = mapManager->isPyramidRequired(id, name) ? 1 : 0;
      {
        // Released before the callback runs, so a callback that asks for the statistics does not
        // block on this mutex.
        std::lock_guard<std::mutex> guard(resultsMutex);
        results2D[id].push_back(result);
      }
      // Suspending holds back the callback only; the result is already recorded for the
      // statistics.
      if (result.valid && !suspended.load() && onRecognized2D) {
        onRecognized2D(DatasetRef(id, dataset), result.pose, result.model);
      }
    }
  }
}

void RecognizerService::recognize3D(int id, const std::shared_ptr<DatasetBase>& dataset,
                                    const std::shared_ptr<MapCollection>& collection,
                                    const KeyFrame& keyFrame) {
  const bool extended = mapManager->isTargetExtended(id, "*");
  Result3D result;
  ScaledSubImage<unsigned char> mask;
  {
    std::lock_guard<std::mutex> guard(mutex);
    mask = maskView;
  }
  LocalizationPrior prior;
  bool localize = true;
  if (collection->size() == 1) {
    const std::string name = collection->mapAt(0).name();
    const int kind = mapManager->targetProperties(id, name).recognitionKind;
    if (kind == 2) {
      // Leaves the result as not found, and it is still stored below.
      localize = false;
    } else if (kind == 0) {
      if (mapManager->mapHasEdgeModel(id, name)) {
        // An edge model needs no localisation: the target counts as found at once, with the
        // provider's pose, or the default one without a provider.
        result.found = true;
        result.mapIndex = 0;
        if (alignmentPoseProvider) alignmentPoseProvider(result.pose);
        localize = false;
      } else {
        // Without an edge model the provider's pose is just a starting point, and the localiser
        // still has to find the target.
        if (alignmentPoseProvider) alignmentPoseProvider(prior.pose);
        prior.valid = 1;
      }
    }
  }
  if (localize && localizer != nullptr) {
    result = localizer->localize(keyFrame, collection, mask, extended, prior);
  }
  {
    std::lock_guard<std::mutex> guard(resultsMutex);
    // Keeps one result per dataset, so a second pass before the statistics are read replaces the
    // first. The 2D results add up instead.
    results3D[id] = result;
  }
  if (result.found && !suspended.load() && onRecognized3D) {
    // The callback receives the collection that was searched, which may be the extended one rather
    // than the active dataset.
    onRecognized3D(DatasetRef(id, collection ? std::shared_ptr<DatasetBase>(collection) : dataset),
                   result);
  }
}

void RecognizerService::collectStatistics(InternalStats::StatsCollection& statistics) {
  // Records go into the newest frame entry, so one is made when there is none.
  if (statistics.frameData.empty()) statistics.frameData.emplace_back();
  InternalStats::FrameDataEntry& entry = statistics.frameData.back();
  const std::map<int, std::shared_ptr<DatasetBase>> active = mapManager->activeDatasets();
  std::lock_guard<std::mutex> guard(resultsMutex);
  for (const auto& [id, result] : results3D) {
    InternalStats::RecognitionStats record;
    record.valid = result.found ? 1 : 0;
    record.pose = sevenValuePose(result.pose);
    record.targetName = std::to_string(id) + "_";
    std::shared_ptr<DatasetBase> dataset = mapManager->dataset(id);
    const auto maps = std::dynamic_pointer_cast<MapCollection>(dataset);
    // The dataset may have been replaced since the pass, so type and index are checked again.
    // Dataset 7 with map "cup" gives "7_cup"; when a check fails the name stays "7_".
    if (result.found && maps != nullptr && result.mapIndex >= 0 && result.mapIndex < maps->size()) {
      record.targetName += maps->mapAt(static_cast<std::size_t>(result.mapIndex)).name();
    }
    record.recoRunTime = result.recoRunTime;
    record.matches = result.matches;
    record.inlierRatio = result.inlierRatio;
    record.matchesRatio = result.matchesRatio;
    entry.recoStats.push_back(std::move(record));
  }
  for (const auto& [id, list] : results2D) {
    for (const RecognitionResult& result : list) {
      InternalStats::RecognitionStats record;
      record.valid = result.valid ? 1 : 0;
      record.pose = sevenValuePose(result.pose);
      record.targetName = std::to_string(id) + "_" + result.model->info.name;
      record.recoRunTime = result.recoRunTime;
      record.matches = static_cast<int>(result.matches);
      record.inlierRatio = result.inlierRatio;
      record.matchesRatio = result.matchesRatio;
      entry.recoStats.push_back(std::move(record));
    }
  }
  // Emptied under the lock that covered the reading, so a result is reported once and none that
  // arrives in between is lost.
  results3D.clear();
  results3D.rehash(8);
  results2D.clear();
  results2D.rehash(8);
}

}  // namespace velmar
