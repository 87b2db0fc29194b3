/*
 * Ties camera intake, queued commands, tracking, recognition and plane detection into one cycle
 * per frame. A delivery is prepared in intake_ on the camera thread and may start a recognition;
 * the next update swaps it into the tracker manager's buffer, drains the command queue, runs the
 * trackers and hands the result to the callback. Recognised targets come back through hooks set in
 * the constructor and become trackers in a later step of update. Where locks nest, the order is
 * commandMutex_, then frameMutex_ or queueMutex_, then the shared image's mutex; keep to it, or
 * two threads can deadlock.
 */
#include "engine/service/dovrel_ir3d_service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#include "common/free_image_users.h"
#include "engine/estimators/pose_layout.h"
#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/thread_pool.h"
#include "engine/frame/shared_tracking_image.h"
#include "engine/initialization/localizer.h"
#include "engine/service/map_commands.h"
#include "engine/service/map_manager_impl.h"
#include "engine/tracking/recognition_confirmation.h"

namespace velmar {
namespace {

// High resolution needs a frame strictly wider than this: 640 stays at normal resolution, 1280
// qualifies.
constexpr int32_t kMaxWorkingWidth = 640;

// Wall-clock time in nanoseconds since 1970-01-01, in steps of 100 ns.
int64_t wallClockNanoseconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The integer division drops the remainder: 1234567 ns become 12345 ticks and come back as
  // 1234500 ns.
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

// 4x4 matrices row by row.
using RowMajor4 = std::array<float, 16>;
using Rotation3 = std::array<float, 9>;

// Element (2, 3), where the device height sits, is index 4 * 2 + 3 = 11.
float& at(RowMajor4& m, int row, int column) {
  return m[static_cast<std::size_t>(4 * row + column)];
}

// Angles are in radians. A positive quarter turn takes y to z here, z to x in rotationY and x to y
// in rotationZ.
Rotation3 rotationX(float t) {
  const float c = std::cos(t), s = std::sin(t);
  return {1, 0, 0, 0, c, -s, 0, s, c};
}
Rotation3 rotationY(float t) {
  const float c = std::cos(t), s = std::sin(t);
  return {c, 0, s, 0, 1, 0, -s, 0, c};
}
Rotation3 rotationZ(float t) {
  const float c = std::cos(t), s = std::sin(t);
  return {c, -s, 0, s, c, 0, 0, 0, 1};
}

// m := m [[r, 0], [0, 1]].
void multiplyRotation(RowMajor4& m, const Rotation3& r) {
  // Column 3 is left alone because the right-hand factor has no translation; the caller's
  // translation survives every turn.
  for (int row = 0; row < 4; ++row) {
    // Each row is computed in full before it is written back, since all three products read the
    // old values of that row.
    std::array<float, 3> product{};
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) {
        product[static_cast<std::size_t>(c)] +=
            at(m, row, k) * r[static_cast<std::size_t>(3 * k + c)];
      }
    }
    for (int c = 0; c < 3; ++c) at(m, row, c) = product[static_cast<std::size_t>(c)];
  }
}

// A reading carries no rotation when its upper 3x3 is all zero or not finite.
bool hasRotation(const zentavio::sdk::Matrix4& m) {
  bool nonZero = false;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const float value = m.at(r, c);
      // One NaN or infinity rejects the whole reading, even when other elements are usable.
      if (!std::isfinite(value)) return false;
      nonZero = nonZero || value != 0.0f;
    }
  }
  return nonZero;
}

}  // namespace

TooN::SE3<float> rigidPoseFromRows(const std::array<float, 9>& rows,
                                   const std::array<float, 3>& translation) {
  TooN::Matrix<3, 3, float> r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = rows[static_cast<std::size_t>(3 * i + j)];
  }
  // The order of rows matters: row 0 keeps its direction, row 1 loses its part along row 0, and
  // row 2 its parts along both. Rows (2,0,0), (1,1,0), (0,0,3) become (1,0,0), (0,1,0), (0,0,1).
  // The rows must be linearly independent, or a length of zero is divided by.
  r[0] /= std::sqrt(r[0] * r[0]);
  r[1] -= r[0] * (r[0] * r[1]);
  r[1] /= std::sqrt(r[1] * r[1]);
  r[2] -= r[0] * (r[0] * r[2]);
  r[2] -= r[1] * (r[1] * r[2]);
  r[2] /= std::sqrt(r[2] * r[2]);
  TooN::SE3<float> pose;
  pose.get_rotation() = TooN::SO3<float>(r);
  pose.get_translation() = TooN::makeVector(translation[0], translation[1], translation[2]);
  return pose;
}

// Members are built in the order the class declares them, so the timer, settings, registry,
// recogniser and feed exist before the tracker manager receives them.
DovrelIr3dService::DovrelIr3dService(bool synchronous)
    : mapManager_(std::make_shared<MapManagerImpl>()),
      recognizer_(
          std::make_shared<RecognizerService>(mapManager_, std::make_unique<Localizer>(false))),
      reconstruction_(std::make_shared<ReconstructionService>(synchronous)),
      reconstructionFeed_(reconstruction_),
      settings_(synchronous),
      trackerManager_(frameTimer_, settings_, mapManager_, recognizer_, reconstructionFeed_) {
  zentavio::common_code::acquireFreeImage();
  // The hooks capture this without owning it, while the recogniser is shared and may be held
  // elsewhere; the destructor therefore clears them.
  recognizer_->onRecognized2D = [this](const RecognizerService::DatasetRef& entry,
                                       const TooN::SE3<float>& pose, const Model2d& model) {
    trackerManager_.onTargetRecognized2D(entry, pose, model);
  };
  recognizer_->confirmRecognized2D = confirmRecognitionOnKeyFrame;
  recognizer_->onRecognized3D = [this](const RecognizerService::DatasetRef& entry,
                                       const Result3D& result) {
    trackerManager_.onTargetRecognized3D(entry, result);
  };
  recognizer_->alignmentPoseProvider = [this](TooN::SE3<float>& pose) { pose = alignmentPose(); };
  installEngineHooks(*this);
  commandFactory_ = std::make_unique<DvCommandFactory>(this, mapManager_.get(),
                                                       reconstruction_.get(), recognizer_.get());
}

DovrelIr3dService::~DovrelIr3dService() {
  // The flag goes up before the cancel, and the hooks are cleared only after it, because a running
  // pass may still be calling them.
  recognizer_->suspended.store(true);
  // Withdraws the queued passes and waits for a running one, which calls into the tracker
  // manager.
  cmp::ComputeEngine::instance()->pool->cancel(recognizer_->ownerId);
  recognizer_->onRecognized2D = nullptr;
  recognizer_->onRecognized3D = nullptr;
  recognizer_->alignmentPoseProvider = nullptr;
  // The feed shares ownership with reconstruction_; while it is held, resetting reconstruction_
  // cannot destroy the object.
  reconstructionFeed_.reset();
  reconstruction_.reset();  // waits for its own pool task
  zentavio::common_code::releaseFreeImage();
  // The queue goes with the members, its commands deleted without running; then the locks,
  // the tracker manager, the frame timer, the settings, the recogniser and the registry.
}

// Holds frameMutex_ for the intake only, never commandMutex_, so the camera thread does not wait
// for tracking. Recognition is started after the lock is released, since a pass run on this thread
// would otherwise block the update's take-over.
void DovrelIr3dService::processCameraFrame(
    const std::vector<zentavio::sdk::ManagedCameraFrame>& frames) {
  bool lockStep = false;
  {
    std::lock_guard<std::mutex> guard(frameMutex_);
    intake_.clear();
    intake_.addFrames(frames);
    // The resolution and pyramid choices change only while no tracker is published, so running
    // trackers keep the ones they started with. They must be stored before prepare, which is given
    // the settings.
    if (trackerCount_.load() == 0) {
      const std::array<bool, 3> kinds = mapManager_->activeKindFlags();
      settings_.highResolution.store(settings_.hdTracking.load() &&
                                     intake_.maxFrameWidth > kMaxWorkingWidth && !kinds[0] &&
                                     !kinds[1] && !kinds[2]);
      settings_.pyramidRequired.store(kinds[1]);
    }
    intake_.prepare(settings_);
    // Before the first update a recognition on this delivery must not start its tracker
    // without a camera.
    if (!intake_.levels.empty())
      trackerManager_.noteDeliveredCamera(intake_.levels.front()->cameraModel);
    // A delivery the update has not taken yet is replaced by the next one, so the update works on
    // the latest.
    deliveryWaiting_ = true;
    // Accumulated rather than assigned: if the first of two deliveries changes the size and the
    // second does not, the update still learns of the change.
    intakeSizeChanged_ = intakeSizeChanged_ || settings_.workingSizeChanged;
    if (zentavio::sdk::ManagedCameraFrame* current = intake_.currentFrame()) {
      recognizer_->setCameraFrame(*current);
      reconstruction_->setCameraFrame(*current);
      lockStep = current->getMetadata().isLockStep();
    }
  }
  // No recognition while a recognised target waits to become a tracker. A lock-step frame's
  // recognition runs here, on the delivering thread, so that it has finished (and queued its
  // tracker for this frame's update) before the next frame comes; a live camera's runs on the
  // pool beside the frames.
  if (recognizer_->shouldRun() && trackerManager_.pendingCount() == 0) {
    RecognizerService::queueRecognition(recognizer_, settings_.synchronous || lockStep);
  }
}

void DovrelIr3dService::setUpdateCallback(UpdateCallback* callback) {
  // An update that has already loaded the old pointer still calls it, so the old callback must
  // stay alive until that call ends.
  updateCallback_.store(callback);
}

// Without a waiting delivery the tracker manager keeps its previous buffer, and update goes on
// with that one.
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
  // The new key frames have no pyramid yet; clearing the flag makes update build it once for this
  // delivery.
  frame.pyramidBuilt = false;
  intake_.clear();  // the previous key frames: trackers keep their own handles

  SharedTrackingImage& shared = sharedTrackingImage();
  {
    std::lock_guard<std::recursive_mutex> imageGuard(shared.mutex);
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
  // Until this flag is set, update leaves commands in the queue, runs no trackers and publishes no
  // result.
  settings_.framePrepared = true;
}

void DovrelIr3dService::resetSharedTrackingImage(bool zeroPixels) {
  const MultiFrame& frame = trackerManager_.frame;
  // Without key frames there is no size to take, so neither the pixels nor the region change.
  if (frame.levels.empty()) return;
  const std::array<int, 2> size = keyFrameImageSize(frame.levels.front());
  SharedTrackingImage& shared = sharedTrackingImage();
  std::lock_guard<std::recursive_mutex> guard(shared.mutex);
  if (zeroPixels) {
    Image<unsigned char>& image = shared.image;
    for (int32_t row = 0; row < image.height; ++row) {
      // Cleared row by row, width times channels bytes each, so the code does not rely on rows
      // lying next to each other in memory.
      std::memset(image.row(row), 0, static_cast<std::size_t>(image.width) * image.channels);
    }
  }
  shared.region = zentavio::sdk::Rectangle<int>(size[0], size[1], -size[0], -size[1]);
}

bool DovrelIr3dService::everyTargetIsImageTarget() const {
  // With no targets at all the loop finds nothing to object to and the answer is true, so low
  // power mode skips updates then too.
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
    // The queue is read anew each time, so a command enqueued by a running one is still executed
    // in this update.
    while (executeNextCommand()) {
    }
  }
  trackerManager_.activatePendingTrackers();
  // Idle or not: a recognition of a map needs the modes the commands just set.
  trackerManager_.publishSnapshot();
  publishTrackerCount();

  if (settings_.lowPowerMode.load() && everyTargetIsImageTarget()) {
    // Flips on each eligible update, so every second one returns here. Commands and pending
    // trackers have been dealt with by then and are not delayed.
    settings_.frameSkipToggle = !settings_.frameSkipToggle;
    if (settings_.frameSkipToggle) return;
  }

  MultiFrame& frame = trackerManager_.frame;
  // Determined after the pending trackers were activated, so a target that became a tracker in
  // this update already counts.
  bool busy = trackerManager_.initializer != nullptr || trackerManager_.trackerCount() > 0;
  if (frame.hasFrames && !busy) resetSharedTrackingImage(true);
  const int64_t timestamp = wallClockNanoseconds();
  if (settings_.framePrepared) {
    if (frame.hasFrames && busy) {
      // Once per delivery: trackers keep the previous update's key frames, which must not
      // change under them.
      if (!frame.pyramidBuilt) frame.buildPyramid(settings_);
      reconstruction_->refreshConfiguration(frame.hasExternalPose);
      // In this branch the frame has its pyramid, but no tracker runs and no result is published.
      if (settings_.recognitionOnly.load()) {
        resetSharedTrackingImage(true);
        return;
      }
      // A copy taken once, so the whole frame uses one pose even if setAlignmentPose is called
      // meanwhile.
      const TooN::SE3<float> pose = alignmentPose();
      const bool hybrid = trackerManager_.hybridTrackerCount() != 0;
      trackerManager_.processFrame(pose, busy, hybrid);
      // Published again so that the camera intake sees the count as tracking left it.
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
  // Local to this call, so commands that other threads run while the mutex is released cannot
  // change what the callback reads.
  FrameResult result;
  result.frameId = -1;
  result.timestamp = timestamp;
  result.timescale = kResultTimescale;
  trackerManager_.collectResults(result);
  // The device pose is reported only while no dataset is active.
  if (devicePoseValid_ && mapManager_->activeDatasets().empty()) {
    result.devicePose = columnMajorFromSe3(devicePose_);
    result.devicePoseValid = true;
  }
  reconstruction_->getPlanes(result);
  const int32_t frameId = trackerManager_.frame.currentFrameId;
  // An id is reported only together with at least one tracking result: id 57 with no results gives
  // -1, as does id 0.
  result.frameId = (frameId != 0 && !result.trackingResults.empty()) ? frameId : -1;
  // This drops one level of the recursive mutex. It opens the way for other threads only if update
  // was not entered with the mutex already held.
  commands.unlock();
  callback->onUpdate(result);
  commands.lock();
}

void DovrelIr3dService::postProcessTrackers() {
  // This method and postProcessTrackersDeferred test for different modes, so at most one of them
  // does work for a given mode, and the other returns without taking a lock.
  if (postProcessMode_ != 0) return;
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  SharedTrackingImage& shared = sharedTrackingImage();
  std::lock_guard<std::recursive_mutex> imageGuard(shared.mutex);
  trackerManager_.postProcess(shared.image);
}

void DovrelIr3dService::postProcessTrackersDeferred() {
  if (postProcessMode_ != 1) return;
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  SharedTrackingImage& shared = sharedTrackingImage();
  std::lock_guard<std::recursive_mutex> imageGuard(shared.mutex);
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
  // The mutex is recursive, so a command may execute another from inside its own execute. The
  // command runs at once, ahead of any still queued.
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  command->execute();
  command.reset();
  trackerManager_.publishSnapshot();
}

bool DovrelIr3dService::executeNextCommand() {
  // Taken before the queue is read: two threads calling this cannot pop in one order and execute
  // in another.
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  std::unique_ptr<DvBaseCommand> command;
  {
    // Released before execute, because queueMutex_ is not recursive and a command that enqueues
    // another would lock against itself.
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
    // The series starts with the first collection made while detection is on; before that the
    // collection stays without one.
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
    // The camera thread changes the intake buffer and has it prepared with these settings under
    // frameMutex_, so commandMutex_ alone would not keep it out.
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
  // Published at once, so the next delivery can already choose its resolution anew if no tracker
  // is left.
  publishTrackerCount();
}

void DovrelIr3dService::suspendRecognition() {
  recognizer_->suspended.store(true);
  cmp::ComputeEngine::instance()->pool->cancel(recognizer_->ownerId);
}

void DovrelIr3dService::setLowPowerMode(bool enabled) {
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  settings_.lowPowerMode.store(enabled);
  recognizer_->setLowPowerMode(enabled);
  // Run directly instead of queued, so tracking is reset before this method returns; the recursive
  // mutex allows the nested locking.
  ResetCommand reset(DoneCallback(), this, mapManager_.get());
  reset.execute();
}

void DovrelIr3dService::setPlaneOrientation(double degrees) {
  settings_.planeOrientationDegrees = static_cast<float>(degrees);
  const float a = static_cast<float>(degrees / 180.0 * std::numbers::pi);
  // The vector has length 1 for any angle: 0 degrees gives (0, 0, -1), and 90 degrees gives (0, 1,
  // 0) up to rounding.
  reconstruction_->setDeviceGravity({0.0f, std::sin(a), -std::cos(a)});
}

void DovrelIr3dService::setAlignmentPose(const TooN::SE3<float>& pose) {
  std::unique_lock<std::shared_mutex> guard(poseLock_);
  alignmentPose_ = pose;
}

void DovrelIr3dService::updateDeviceOrientation(
    std::unique_ptr<zentavio::sdk::Matrix4> orientation) {
  if (orientation == nullptr || !hasRotation(*orientation)) return;
  std::lock_guard<std::recursive_mutex> guard(commandMutex_);
  constexpr float kPi = std::numbers::pi_v<float>;
  // m becomes the resulting pose; t starts as its transpose and serves only to read the angles.
  RowMajor4 m{};
  RowMajor4 t{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      at(m, r, c) = orientation->at(r, c);
      at(t, c, r) = orientation->at(r, c);
    }
  }
  // Kept aside while the rotations are worked out; it returns, scaled, once the tilt is known. In
  // the transposed t the same value sits at (3, 2).
  const float height = at(m, 2, 3);
  at(m, 2, 3) = 0.0f;
  at(m, 3, 2) = 0.0f;
  at(t, 2, 3) = 0.0f;
  at(t, 3, 2) = 0.0f;

  // Gravity in device axes: the rotation applied to (0, 0, -1).
  std::array<float, 3> g{-at(m, 0, 2), -at(m, 1, 2), -at(m, 2, 2)};
  const float length = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
  for (float& value : g) value /= length;
  // True when gravity lies more along x than along y; a tie counts as upright. Only t gets the
  // quarter turn, so the angles are measured as if upright while m keeps the real attitude.
  const bool sideways = std::fabs(g[0]) > std::fabs(g[1]);
  if (sideways) multiplyRotation(t, rotationZ(-kPi / 2.0f));

  // Reads t as a turn about x (roll), then y (pitch), then z (yaw). The square root is never
  // negative, so pitch stays within plus or minus 90 degrees.
  const float roll = std::atan2(at(t, 2, 1), at(t, 2, 2));
  const float pitch =
      std::atan2(-at(t, 2, 0), std::sqrt(at(t, 2, 1) * at(t, 2, 1) + at(t, 2, 2) * at(t, 2, 2)));
  float yaw = std::atan2(at(t, 1, 0), at(t, 0, 0));

  // The extra turn about x is twice the tilt plus half a turn: upright with a pitch of 0.2 it is
  // 0.4 + pi. Held sideways, roll takes the place of pitch.
  if (trackerManager_.frame.cameraPosition == 2) {  // front camera
    float a = 2.0f * pitch;
    if (sideways) {
      a = 2.0f * roll;
      multiplyRotation(m, rotationY(pitch));
    }
    multiplyRotation(m, rotationX(a + kPi));
    yaw = -yaw;
  }
  // For any other camera position this cancels the heading: m is the transpose of t and so ends in
  // a turn by -yaw. What remains is the tilt.
  multiplyRotation(m, rotationZ(yaw));
  const float b = settings_.planeOrientationDegrees / 180.0f * kPi;
  multiplyRotation(m, rotationX(b));
  // Stretches the height to the distance along the view: height 1.5 with b = 0 and a roll of 60
  // degrees gives 1.5 / 0.5 = 3. At 90 degrees the floor applies and gives 150.
  at(m, 2, 3) = height / std::max(std::fabs(std::cos(b - roll)), kMinHeightCosine);

  // Row-major, although SDK matrices are column-major: the initialisers expect it so.
  trackerManager_.setInitializationPose(m.data());
  const std::array<float, 9> rows{at(m, 0, 0), at(m, 0, 1), at(m, 0, 2), at(m, 1, 0), at(m, 1, 1),
                                  at(m, 1, 2), at(m, 2, 0), at(m, 2, 1), at(m, 2, 2)};
  // x and y are the reading's own translation, which the rotations left untouched; z is the scaled
  // height.
  devicePose_ = rigidPoseFromRows(rows, {at(m, 0, 3), at(m, 1, 3), at(m, 2, 3)});
  devicePoseValid_ = true;
}

TooN::SE3<float> DovrelIr3dService::alignmentPose() {
  // A shared lock lets several readers copy the pose together, among them recognition passes that
  // ask through alignmentPoseProvider; only setAlignmentPose excludes them.
  std::shared_lock<std::shared_mutex> guard(poseLock_);
  return alignmentPose_;
}

}  // namespace velmar
