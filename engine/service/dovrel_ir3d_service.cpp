#include "engine/service/dovrel_ir3d_service.h"

#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "common/free_image_users.h"
#include "engine/estimators/pose_layout.h"
#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/thread_pool.h"
#include "engine/frame/shared_tracking_image.h"
#include "engine/service/map_manager_impl.h"

namespace velmar {
namespace {

constexpr int32_t kMaxWorkingWidth = 640;

// Wall-clock time in nanoseconds since 1970-01-01, in steps of 100 ns.
int64_t wallClockNanoseconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
  return ticks * 100;
}

// Image size of a key frame: its level 0 once built, else the size its camera model was made
// for (prepare makes level 0 that size).
std::array<int, 2> keyFrameImageSize(const KeyFrame& keyFrame) {
  if (!keyFrame->levels.empty() && keyFrame.level(0).im.width > 0) {
    return {keyFrame.level(0).im.width, keyFrame.level(0).im.height};
  }
  return {keyFrame->cameraModel.cameraWidth, keyFrame->cameraModel.cameraHeight};
}

}  // namespace

DovrelIr3dService::DovrelIr3dService(bool synchronous)
    : mapManager_(std::make_shared<MapManagerImpl>()),
      recognizer_(std::make_shared<RecognizerService>(mapManager_)),
      reconstruction_(std::make_shared<ReconstructionService>(synchronous)),
      reconstructionFeed_(reconstruction_),
      settings_(synchronous),
      trackerManager_(frameTimer_, settings_, mapManager_, recognizer_, reconstructionFeed_) {
  zentavio::common_code::acquireFreeImage();
  recognizer_->onRecognized2D = [this](const RecognizerService::DatasetRef& entry,
                                       const TooN::SE3<float>& pose, const Model2d& model) {
    trackerManager_.onTargetRecognized2D(entry, pose, model);
  };
  recognizer_->onRecognized3D = [this](const RecognizerService::DatasetRef& entry,
                                       const Result3D& result) {
    trackerManager_.onTargetRecognized3D(entry, result);
  };
  recognizer_->alignmentPoseProvider = [this](TooN::SE3<float>& pose) { pose = alignmentPose(); };
  installEngineHooks(*this);
}

DovrelIr3dService::~DovrelIr3dService() {
  recognizer_->suspended.store(true);
  // Withdraws the queued passes and waits for a running one, which calls into the tracker
  // manager.
  cmp::ComputeEngine::instance()->pool->cancel(RecognizerService::kOwnerId);
  recognizer_->onRecognized2D = nullptr;
  recognizer_->onRecognized3D = nullptr;
  recognizer_->alignmentPoseProvider = nullptr;
  reconstructionFeed_.reset();
  reconstruction_.reset();  // waits for its own pool task
  zentavio::common_code::releaseFreeImage();
  // The queue goes with the members, its commands deleted without running; then the locks,
  // the tracker manager, the frame timer, the settings, the recogniser and the registry.
}

void DovrelIr3dService::processCameraFrame(
    const std::vector<zentavio::sdk::ManagedCameraFrame>& frames) {
  {
    std::lock_guard<std::mutex> guard(frameMutex_);
    intake_.clear();
    intake_.addFrames(frames);
    if (trackerCount_.load() == 0) {
      const std::array<bool, 3> kinds = mapManager_->activeKindFlags();
      settings_.highResolution.store(settings_.hdTracking.load() &&
                                     intake_.maxFrameWidth > kMaxWorkingWidth && !kinds[0] &&
                                     !kinds[1] && !kinds[2]);
      settings_.pyramidRequired.store(kinds[1]);
    }
    intake_.prepare(settings_);
    deliveryWaiting_ = true;
    intakeSizeChanged_ = intakeSizeChanged_ || settings_.workingSizeChanged;
    if (zentavio::sdk::ManagedCameraFrame* current = intake_.currentFrame()) {
      recognizer_->setCameraFrame(*current);
      reconstruction_->setCameraFrame(*current);
    }
  }
  // No recognition while a recognised target waits to become a tracker.
  if (recognizer_->shouldRun() && trackerManager_.pendingCount() == 0) {
    RecognizerService::queueRecognition(recognizer_, settings_.synchronous);
  }
}

void DovrelIr3dService::setUpdateCallback(UpdateCallback* callback) {
  updateCallback_.store(callback);
}

void DovrelIr3dService::takeOverDelivery() {
  std::lock_guard<std::mutex> guard(frameMutex_);
  if (!deliveryWaiting_) return;
  deliveryWaiting_ = false;
  MultiFrame& frame = trackerManager_.frame;
  // Only what a delivery brings moves; the tracked frame id and the external-pose flag stay.
  frame.frames.swap(intake_.frames);
  frame.levels.swap(intake_.levels);
  frame.depthLayers.swap(intake_.depthLayers);
  frame.hasFrames = intake_.hasFrames;
  frame.maxFrameWidth = intake_.maxFrameWidth;
  frame.cameraPosition = intake_.cameraPosition;
  frame.pyramidBuilt = false;
  intake_.clear();  // the previous key frames: trackers keep their own handles

  SharedTrackingImage& shared = sharedTrackingImage();
  {
    std::lock_guard<std::mutex> imageGuard(shared.mutex);
    if (shared.image.width != settings_.workingWidth ||
        shared.image.height != settings_.workingHeight) {
      shared.image.assign(settings_.workingWidth, settings_.workingHeight, nullptr, 0,
                          BufferType::Grey);
    }
  }
  if (!intakeSizeChanged_) return;
  intakeSizeChanged_ = false;
  trackerManager_.cancelInitializer();
  resetSharedTrackingImage(false);
  settings_.framePrepared = true;
}

void DovrelIr3dService::resetSharedTrackingImage(bool zeroPixels) {
  const MultiFrame& frame = trackerManager_.frame;
  if (frame.levels.empty()) return;
  const std::array<int, 2> size = keyFrameImageSize(frame.levels.front());
  SharedTrackingImage& shared = sharedTrackingImage();
  std::lock_guard<std::mutex> guard(shared.mutex);
  if (zeroPixels) {
    Image<unsigned char>& image = shared.image;
    for (int32_t row = 0; row < image.height; ++row) {
      std::memset(image.row(row), 0, static_cast<std::size_t>(image.width) * image.channels);
    }
  }
  shared.region = zentavio::sdk::Rectangle<int>(size[0], size[1], -size[0], -size[1]);
}

bool DovrelIr3dService::everyTargetIsImageTarget() const {
  for (const auto& [datasetId, mode] : trackerManager_.targetModes) {
    if (mode != kImageTargetMode) return false;
  }
  return true;
}

void DovrelIr3dService::update() {
  std::unique_lock<std::recursive_mutex> commands(commandMutex_);
  frameTimer_.start();
  takeOverDelivery();
  if (settings_.framePrepared) {
    while (executeNextCommand()) {
    }
  }
  trackerManager_.activatePendingTrackers();
  publishTrackerCount();

  if (settings_.lowPowerMode.load() && everyTargetIsImageTarget()) {
    settings_.frameSkipToggle = !settings_.frameSkipToggle;
    if (settings_.frameSkipToggle) return;
  }

  MultiFrame& frame = trackerManager_.frame;
  bool busy = trackerManager_.initializer != nullptr || trackerManager_.trackerCount() > 0;
  if (frame.hasFrames && !busy) resetSharedTrackingImage(true);
  const int64_t timestamp = wallClockNanoseconds();
  if (settings_.framePrepared) {
    if (frame.hasFrames && busy) {
      // Once per delivery: trackers keep the previous update's key frames, which must not
      // change under them.
      if (!frame.pyramidBuilt) frame.buildPyramid(settings_);
      reconstruction_->refreshConfiguration(frame.hasExternalPose);
      if (settings_.recognitionOnly.load()) {
        resetSharedTrackingImage(true);
        return;
      }
      const TooN::SE3<float> pose = alignmentPose();
      const bool hybrid = trackerManager_.hybridTrackerCount() != 0;
      trackerManager_.processFrame(pose, busy, hybrid);
      publishTrackerCount();
      if (busy && !hybrid && !settings_.highResolution.load()) frame.buildGradientImages();
    }
    publishFrameResult(timestamp, commands);
  }
  trackerManager_.handTrackersToRecognizer(busy);
  frameTimer_.stopAndRecord();
}

void DovrelIr3dService::publishFrameResult(int64_t timestamp,
                                           std::unique_lock<std::recursive_mutex>& commands) {
  UpdateCallback* callback = updateCallback_.load();
  if (callback == nullptr) return;
  FrameResult result;
  result.frameId = -1;
  result.timestamp = timestamp;
  result.timescale = kResultTimescale;
  trackerManager_.collectResults(result);
  if (devicePoseValid_ && mapManager_->activeDatasets().empty()) {
    result.devicePose = columnMajorFromSe3(devicePose_);
    result.devicePoseValid = true;
  }
  reconstruction_->getPlanes(result);
  const int32_t frameId = trackerManager_.frame.currentFrameId;
  result.frameId = (frameId != 0 && !result.trackingResults.empty()) ? frameId : -1;
  commands.unlock();
  callback->onUpdate(result);
  commands.lock();
}

void DovrelIr3dService::postProcessTrackers() {
  if (postProcessMode_ != 0) return;
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  SharedTrackingImage& shared = sharedTrackingImage();
  std::lock_guard<std::mutex> imageGuard(shared.mutex);
  trackerManager_.postProcess(shared.image);
}

void DovrelIr3dService::postProcessTrackersDeferred() {
  if (postProcessMode_ != 1) return;
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  SharedTrackingImage& shared = sharedTrackingImage();
  std::lock_guard<std::mutex> imageGuard(shared.mutex);
  trackerManager_.postProcess(shared.image);
}

void DovrelIr3dService::enableModelRendering() {
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  trackerManager_.enableModelRendering();
}

void DovrelIr3dService::disableModelRendering() {
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  trackerManager_.disableModelRendering();
}

void DovrelIr3dService::enqueueCommand(std::unique_ptr<DvBaseCommand> command) {
  if (command == nullptr) return;
  std::lock_guard<std::mutex> guard(queueMutex_);
  commandQueue_.push_back(std::move(command));
}

void DovrelIr3dService::executeCommand(std::unique_ptr<DvBaseCommand> command) {
  if (command == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  command->execute();
  command.reset();
}

bool DovrelIr3dService::executeNextCommand() {
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  std::unique_ptr<DvBaseCommand> command;
  {
    std::lock_guard<std::mutex> queueGuard(queueMutex_);
    if (commandQueue_.empty()) return false;
    command = std::move(commandQueue_.front());
    commandQueue_.pop_front();
  }
  command->execute();
  command.reset();
  return true;
}

void DovrelIr3dService::collectStatistics(InternalStats::StatsCollection& statistics) {
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  statistics.frameData.emplace_back();
  trackerManager_.writeStatistics(statistics);
  recognizer_->collectStatistics(statistics);
  if (reconstruction_->getPlaneDetectionMode() != 0) {
    if (statistics.pointCloudEvolution.empty()) statistics.pointCloudEvolution.emplace_back();
    reconstruction_->writeStatistics(statistics, -1);
  } else if (!statistics.pointCloudEvolution.empty()) {
    // No gap in the series while detection is off.
    reconstruction_->writeEmptyStatistics(statistics, -1);
  }
}

void DovrelIr3dService::copyMapState(MapScales& state, int32_t datasetId) {
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  trackerManager_.copyMapState(state, datasetId);
}

void DovrelIr3dService::reset() {
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  trackerManager_.factory.counter.exchange(0);
  {
    std::lock_guard<std::mutex> frameGuard(frameMutex_);
    intake_.reset();
    settings_.workingSizes.clear();
    settings_.workingSizeChanged = false;
  }
  trackerManager_.frame.reset();
  settings_.featureThresholds.clear();
  reconstruction_->resetPlanes();
}

void DovrelIr3dService::stopTrackersOfTarget(int32_t datasetId) {
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  trackerManager_.stopTrackersOfTarget(datasetId);
  publishTrackerCount();
}

void DovrelIr3dService::suspendRecognition() {
  recognizer_->suspended.store(true);
  cmp::ComputeEngine::instance()->pool->cancel(RecognizerService::kOwnerId);
}

TooN::SE3<float> DovrelIr3dService::alignmentPose() {
  std::shared_lock<std::shared_mutex> guard(poseLock_);
  return alignmentPose_;
}

}  // namespace velmar
