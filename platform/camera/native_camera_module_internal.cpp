/*
 * Runs the life of a camera capture and hands its frames to the SDK. A start creates a
 * MediaCaptureInternal record, launches an asynchronous set-up on it and takes the shared
 * Lifecycle from Idle through Starting to Running; a stop detaches the frame reader, tears the
 * record down and returns to Idle. While the reader runs, an arriving frame is copied into one
 * reused buffer, given a pose if one can be found, and passed to deliverFrame. The lifecycle mutex
 * and a record's mutex are never held together, and completions and events run with both released.
 * Frames reach the SDK only while the module is connected.
 */
#include "platform/camera/native_camera_module_internal.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/camera/native_camera_internal.h"
#include "sdk/core/types/camera_frame.h"

namespace zentavio::platform {

using host::AsyncAction;
using host::AsyncStatus;

namespace {

void call(const std::function<void(bool)>& completion, bool result) {
  if (completion) completion(result);
}

// Keeps further frames of the record's reader from reaching the module and stops the set-up
// from registering one. Waits for a frame in progress, unless called from its handler.
void detachReader(MediaCaptureInternal& record) {
  std::shared_ptr<host::FrameReader> reader;
  host::EventToken token = 0;
  {
    std::lock_guard lock(record.mutex);
    record.stopRequested = true;
    reader = record.frameReader;
    token = record.frameArrivedToken;
  }
  // Must run after the lock is released: this call waits for a frame in progress, and that frame
  // takes record.mutex in onFrameArrived, so holding it here would deadlock. A token of 0 means no
  // handler was registered.
  if (reader && token != 0) reader->removeFrameArrived(token);
}

}  // namespace

// The lifecycle state, shared with the completion handlers of the set-up and tear-down, which
// hold it weakly. Everything is guarded by `mutex`; completions and event handlers are called
// after it is released.
struct NativeCameraModuleInternal::Lifecycle
    : public std::enable_shared_from_this<NativeCameraModuleInternal::Lifecycle> {
  // The completions waiting for one start.
  struct PendingStart {
    std::shared_ptr<MediaCaptureInternal> record;
    std::vector<std::function<void(bool)>> completions;
  };

  void doStart(std::function<void(bool)> completion);
  void doStop(std::function<void(bool)> completion);
  void startCompleted(const std::shared_ptr<PendingStart>& pending, AsyncStatus status);
  void stopCompleted(AsyncStatus status, const std::function<void(bool)>& completion);

  std::mutex mutex;
  NativeCameraModuleInternal* module = nullptr;  // null once the module is being destroyed
  sdk::RuntimeParameters* runtimeParameters = nullptr;
  sdk::CameraParameters* cameraParameters = nullptr;
  // Shared with the module and with the tear-down handlers, so it can still be read after the
  // module is gone. Being atomic, it is read without the mutex.
  std::shared_ptr<std::atomic<bool>> connected;
  CameraModuleState state = CameraModuleState::Idle;
  // The record of the latest start. A stop leaves it in place, so it being set does not mean that
  // the camera runs; `state` tells that.
  std::shared_ptr<MediaCaptureInternal> capture;
  std::shared_ptr<NativeCamera> currentCamera;
  float fieldOfView = 57.0f;
  AsyncAction startAsync;
  // Also serves as the identity of the current start: a set-up whose PendingStart is no longer
  // this one has been superseded and must not change the state.
  std::shared_ptr<PendingStart> pendingStart;  // the set-up in flight, if any
  std::function<void()> openedHandler;
  std::function<void()> closedHandler;
  std::function<void(sdk::Error&&)> errorHandler;
  sdk::CameraPosition cameraPosition = sdk::CameraPosition::Back;
  CameraResolution cameraResolution = CameraResolution::Resolution1280x720;
};

// Begins a set-up only from Idle. Running answers true at once, a start in flight takes the
// completion along with its own, and the remaining cases answer false.
void NativeCameraModuleInternal::Lifecycle::doStart(std::function<void(bool)> completion) {
  std::unique_lock lock(mutex);
  if (module == nullptr) {
    lock.unlock();
    call(completion, false);
    return;
  }
  // Cleared on every start request, even one that finds the camera running, so the next frame
  // reads its format and intrinsics again.
  module->metadataRead_.store(false);
  switch (state) {
    case CameraModuleState::Running:
      lock.unlock();
      call(completion, true);
      return;
    case CameraModuleState::Starting:
      if (pendingStart) {
        if (completion) pendingStart->completions.push_back(std::move(completion));
        return;
      }
      [[fallthrough]];  // a start that failed or was cancelled waits for doStop
    case CameraModuleState::Stopping:
      lock.unlock();
      call(completion, false);
      return;
    case CameraModuleState::Idle:
      break;
  }
  state = CameraModuleState::Starting;
  // The position and resolution are read here, so a setter called later takes effect only with the
  // next set-up.
  auto record = std::make_shared<MediaCaptureInternal>(
      currentCamera, runtimeParameters, cameraParameters, cameraPosition, cameraResolution);
  capture = record;
  auto pending = std::make_shared<PendingStart>();
  pending->record = record;
  if (completion) pending->completions.push_back(std::move(completion));
  pendingStart = pending;
  // The frame handler keeps the module as a plain pointer, so the reader has to be detached before
  // the module goes away. The destructor does that through doStop.
  NativeCameraModuleInternal* target = module;
  // Weak because the record holds the reader: a handler kept by that reader with a strong
  // reference would keep its own record alive.
  std::weak_ptr<MediaCaptureInternal> weakRecord = record;
  FrameHandler frameHandler = [target, weakRecord](host::FrameReader& reader) {
    if (std::shared_ptr<MediaCaptureInternal> owner = weakRecord.lock()) {
      target->onFrameArrived(reader, owner);
    }
  };
  ErrorCallback errorCallback = errorHandler;
  lock.unlock();

  // Launched unlocked: without a main view the set-up reports and ends on this thread.
  AsyncAction setUp = setUpMediaCapture(record, std::move(frameHandler), std::move(errorCallback));
  lock.lock();
  // While the mutex was released, a stop may have finished and another start may have replaced
  // pendingStart. startAsync then belongs to the newer set-up, and overwriting it would make
  // doStop cancel the wrong one.
  if (pendingStart == pending) startAsync = setUp;
  lock.unlock();
  std::weak_ptr<Lifecycle> weak = weak_from_this();
  // Registered with the mutex released, because startCompleted takes it and the set-up may already
  // have ended.
  setUp.setCompleted([weak, pending](AsyncStatus status) {
    if (std::shared_ptr<Lifecycle> self = weak.lock()) self->startCompleted(pending, status);
  });
}

// Ends one start: settles the state, then answers every completion that joined it. A superseded
// start still answers its own completions but leaves the state, camera and field of view alone.
void NativeCameraModuleInternal::Lifecycle::startCompleted(
    const std::shared_ptr<PendingStart>& pending, AsyncStatus status) {
  if (status == AsyncStatus::Started) return;
  const std::shared_ptr<MediaCaptureInternal>& record = pending->record;
  std::shared_ptr<NativeCamera> camera;
  float recordFieldOfView = 57.0f;
  bool readerRunning = false;
  {
    // The results are copied out first so that the record's mutex is free again before the
    // lifecycle mutex is taken.
    std::lock_guard recordLock(record->mutex);
    camera = record->camera;
    recordFieldOfView = record->fieldOfView;
    readerRunning = record->readerStarted && record->frameReader != nullptr;
  }
  std::unique_lock lock(mutex);
  const bool current = pendingStart == pending;
  if (current) pendingStart.reset();
  std::vector<std::function<void(bool)>> completions = std::move(pending->completions);
  bool result = false;
  bool opened = false;
  bool tearDown = false;
  switch (status) {
    case AsyncStatus::Completed:
      // The chosen camera is remembered even if a stop has begun meanwhile; only the move to
      // Running and the opened event depend on the state still being Starting.
      if (current && camera) {
        currentCamera = camera;
        fieldOfView = recordFieldOfView;
      }
      if (camera && readerRunning) {
        result = true;
        if (current && state == CameraModuleState::Starting) {
          state = CameraModuleState::Running;
          opened = true;
        }
      } else {
        // The set-up ended without a camera or a running reader. The record is torn down and the
        // state goes straight back to Idle, so a new start needs no doStop first.
        tearDown = true;
        if (current && state == CameraModuleState::Starting) state = CameraModuleState::Idle;
      }
      break;
    case AsyncStatus::Canceled:
      result = true;  // the core stops the camera on this success
      break;
    default:
      break;  // the set-up failed: Starting until doStop
  }
  // The handler is copied under the mutex and called after it is released, so it may call back
  // into the module.
  std::function<void()> openedCall = opened ? openedHandler : nullptr;
  lock.unlock();
  if (tearDown) {
    detachReader(*record);
    tearDownMediaCapture(record);
  }
  for (const auto& completion : completions) call(completion, result);
  if (openedCall) openedCall();
}

// Stops whatever the latest record is doing. For example, a stop during Starting sets Stopping and
// cancels the set-up; the start's completions then get true without an opened event, and the
// finished tear-down sets Idle, raises the closed event and answers this completion.
void NativeCameraModuleInternal::Lifecycle::doStop(std::function<void(bool)> completion) {
  std::unique_lock lock(mutex);
  if (!capture) {
    lock.unlock();
    call(completion, true);  // nothing was started
    return;
  }
  AsyncAction setUp;
  if (startAsync && startAsync.status() == AsyncStatus::Started) setUp = startAsync;
  // Set before the mutex is released, so a doStart that arrives during the tear-down is refused
  // instead of opening a second capture.
  state = CameraModuleState::Stopping;
  std::shared_ptr<MediaCaptureInternal> record = capture;
  std::shared_ptr<std::atomic<bool>> isConnected = connected;
  lock.unlock();
  // Waits for a frame in progress, unlocked: the frame's consumers and the after-delivery
  // handler may call into the module (doStop included) while this thread waits.
  detachReader(*record);
  AsyncAction tearDown = tearDownMediaCapture(record);
  if (setUp) setUp.cancel();
  std::weak_ptr<Lifecycle> weak = weak_from_this();
  tearDown.setCompleted([weak, isConnected, completion](AsyncStatus status) {
    if (!isConnected->load()) return;  // disconnected: neither completion nor event
    if (std::shared_ptr<Lifecycle> self = weak.lock()) self->stopCompleted(status, completion);
  });
}

// Only a completed tear-down returns the state to Idle and raises the closed event. A cancelled
// one answers true and a failed one false, both leaving the state as it is.
void NativeCameraModuleInternal::Lifecycle::stopCompleted(
    AsyncStatus status, const std::function<void(bool)>& completion) {
  if (status == AsyncStatus::Started) return;
  if (status != AsyncStatus::Completed) {
    call(completion, status == AsyncStatus::Canceled);
    return;
  }
  std::function<void()> closed;
  {
    std::lock_guard lock(mutex);
    // The check matters when two stops overlap: the first sets Idle, a new start may then set
    // Starting, and the second must not turn that back to Idle.
    if (state == CameraModuleState::Stopping) state = CameraModuleState::Idle;
    closed = closedHandler;
  }
  // The closed event comes first: a completion may start the camera again (openCamera's
  // restart), and its opened event must not overtake this one.
  if (closed) closed();
  call(completion, true);
}

NativeCameraModuleInternal::NativeCameraModuleInternal(sdk::ZentavioPlatformComponent* component,
                                                       sdk::RuntimeParameters& runtimeParameters)
    : NativeCameraModule(component),
      lifecycle_(std::make_shared<Lifecycle>()),
      isConnected_(std::make_shared<std::atomic<bool>>(false)),
      frameMetadata_(-1.0f, sdk::Size<int>(-1, -1), sdk::CameraPosition::Unspecified, 0,
                     1000000000) {
  lifecycle_->module = this;
  // Kept as a pointer and handed to each record, so the caller's object must outlive the captures.
  lifecycle_->runtimeParameters = &runtimeParameters;
  lifecycle_->cameraParameters = getCameraParameters();
  lifecycle_->connected = isConnected_;
}

NativeCameraModuleInternal::~NativeCameraModuleInternal() {
  bool stop = false;
  {
    std::lock_guard lock(lifecycle_->mutex);
    lifecycle_->module = nullptr;  // a restart that completes later starts nothing
    stop = lifecycle_->state == CameraModuleState::Starting ||
           lifecycle_->state == CameraModuleState::Running;
  }
  // Called without the mutex, which doStop takes itself. The reader is detached before this
  // returns, while the tear-down may end later; its handler holds the lifecycle weakly and does
  // nothing once that is gone.
  if (stop) lifecycle_->doStop({});
}

void NativeCameraModuleInternal::connect() {
  doConnect();
  isConnected_->store(true);
}

void NativeCameraModuleInternal::disconnect() {
  // Cleared before doDisconnect, so frames that check the flag from here on are dropped while the
  // disconnect runs.
  isConnected_->store(false);
  doDisconnect();
}

void NativeCameraModuleInternal::doStart(std::function<void(bool)> completion) {
  lifecycle_->doStart(std::move(completion));
}

void NativeCameraModuleInternal::doStop(std::function<void(bool)> completion) {
  lifecycle_->doStop(std::move(completion));
}

void NativeCameraModuleInternal::findMatchingCamera(
    sdk::CameraPosition position, CameraResolution resolution, CameraResolutionMatchMode,
    std::function<void(std::shared_ptr<NativeCamera>&&)> cameraFound,
    std::function<void(sdk::Error&&)> error) {
  findMatchingCameraAsync(position, resolution, std::move(cameraFound), std::move(error));
}

void NativeCameraModuleInternal::discoverCameras(
    std::function<void(std::unordered_set<std::shared_ptr<NativeCamera>>&&)> camerasFound,
    std::function<void(sdk::Error&&)> error) {
  enumerateCameras(
      [camerasFound](std::vector<std::shared_ptr<NativeCameraInternal>>&& cameras) {
        // The set compares pointers, not identifiers, and does not keep the order of the
        // enumeration.
        std::unordered_set<std::shared_ptr<NativeCamera>> set(cameras.begin(), cameras.end());
        if (camerasFound) camerasFound(std::move(set));
      },
      std::move(error));
}

sdk::CallStatus NativeCameraModuleInternal::openCamera(std::shared_ptr<sdk::Camera> camera) {
  // A null camera or one of another type gives null here, and null is then stored as the current
  // camera.
  std::shared_ptr<NativeCamera> cast = std::dynamic_pointer_cast<NativeCameraInternal>(camera);
  bool restart = false;
  {
    std::lock_guard lock(lifecycle_->mutex);
    // Only a running camera that differs from the requested one needs a restart. During Starting,
    // doStart merely joins the set-up in flight, which keeps the camera it was created with and
    // stores its own choice on completion.
    restart = lifecycle_->state == CameraModuleState::Running && cast != lifecycle_->currentCamera;
    lifecycle_->currentCamera = cast;
  }
  if (restart) {
    std::weak_ptr<Lifecycle> weak = lifecycle_;
    // The new start waits for the stop's completion, since doStart refuses while the state is
    // Stopping. The returned success does not wait for either.
    lifecycle_->doStop([weak](bool) {
      if (std::shared_ptr<Lifecycle> self = weak.lock()) self->doStart({});
    });
  } else {
    lifecycle_->doStart({});
  }
  return sdk::CallStatus::makeSuccess();
}

std::shared_ptr<NativeCamera> NativeCameraModuleInternal::getCurrentCamera() {
  std::lock_guard lock(lifecycle_->mutex);
  return lifecycle_->currentCamera;
}

NativeCameraControls* NativeCameraModuleInternal::getCameraControls() {
  std::shared_ptr<MediaCaptureInternal> record = getCapture();
  if (!record) return nullptr;
  std::lock_guard lock(record->mutex);
  // The record owns the controls and the raw pointer does not keep them alive, so callers should
  // not hold it beyond the capture.
  return record->cameraControls.get();
}

void NativeCameraModuleInternal::setCameraEventHandlers(std::function<void()> opened,
                                                        std::function<void()> closed,
                                                        std::function<void(sdk::Error&&)> error) {
  // The opened and closed handlers are looked up when the event occurs, but a set-up takes its
  // copy of the error handler at doStart, so a new one applies from the next set-up.
  std::lock_guard lock(lifecycle_->mutex);
  lifecycle_->openedHandler = std::move(opened);
  lifecycle_->closedHandler = std::move(closed);
  lifecycle_->errorHandler = std::move(error);
}

void NativeCameraModuleInternal::setCameraPosition(sdk::CameraPosition position) {
  std::lock_guard lock(lifecycle_->mutex);
  lifecycle_->cameraPosition = position;
}

void NativeCameraModuleInternal::setCameraResolution(CameraResolution resolution) {
  std::lock_guard lock(lifecycle_->mutex);
  lifecycle_->cameraResolution = resolution;
}

void NativeCameraModuleInternal::setSpatialCoordinateSystem(
    std::shared_ptr<const host::CoordinateSystem> coordinateSystem) {
  std::lock_guard lock(spatialMutex_);
  spatialCoordinateSystem_ = std::move(coordinateSystem);
}

void NativeCameraModuleInternal::setAfterDeliveryHandler(std::function<void()> handler) {
  std::shared_ptr<const std::function<void()>> stored;
  // Held through a shared pointer so that onFrameArrived can copy it under the lock and call it
  // unlocked; replacing the handler during a call does not destroy the one running.
  if (handler) stored = std::make_shared<const std::function<void()>>(std::move(handler));
  std::lock_guard lock(afterDeliveryMutex_);
  afterDelivery_ = std::move(stored);
}

CameraModuleState NativeCameraModuleInternal::getState() const {
  std::lock_guard lock(lifecycle_->mutex);
  return lifecycle_->state;
}

std::shared_ptr<MediaCaptureInternal> NativeCameraModuleInternal::getCapture() const {
  std::lock_guard lock(lifecycle_->mutex);
  return lifecycle_->capture;
}

float NativeCameraModuleInternal::getFieldOfView() const {
  std::lock_guard lock(lifecycle_->mutex);
  return lifecycle_->fieldOfView;
}

// Turns one reader event into at most one delivered frame. The buffer, metadata and counter are
// used without a lock, so calls must not overlap.
void NativeCameraModuleInternal::onFrameArrived(
    host::FrameReader& reader, const std::shared_ptr<MediaCaptureInternal>& record) {
  host::FrameReference frame = reader.tryAcquireLatestFrame();
  if (!frame) return;
  const host::VideoFrame* video = frame.videoMediaFrame();
  if (video == nullptr) return;
  if (!metadataRead_.load()) {
    readFrameMetadata(video->videoFormat(), video->cameraIntrinsics(), *record);
    frameMetadata_.setLockStep(reader.pace() == host::Pace::LockStep);
    metadataRead_.store(true);
  }
  const host::FrameBitmap* bitmap = video->softwareBitmap();
  const host::CoordinateSystem* frameSystem = frame.coordinateSystem();
  if (bitmap == nullptr) return;  // the counter does not advance

  // Stays empty when the frame has no coordinate system, no target was set or no transform between
  // them is found; the frame is then delivered without a pose.
  std::optional<sdk::Matrix4> transform;
  if (frameSystem != nullptr) {
    std::shared_ptr<const host::CoordinateSystem> target;
    {
      std::lock_guard lock(spatialMutex_);
      target = spatialCoordinateSystem_;
    }
    if (target) {
      if (std::optional<std::array<float, 16>> m = frameSystem->tryGetTransformTo(*target)) {
        // Row-vector M11..M44 read in the matrix's own element order, then turned into the
        // SDK's axes: T = Rx(90) M Rx(180).
        const sdk::Matrix4 stored((*m)[0], (*m)[1], (*m)[2], (*m)[3], (*m)[4], (*m)[5], (*m)[6],
                                  (*m)[7], (*m)[8], (*m)[9], (*m)[10], (*m)[11], (*m)[12],
                                  (*m)[13], (*m)[14], (*m)[15]);
        sdk::Matrix4 toSdk;
        toSdk.rotateX(90.0f);
        sdk::Matrix4 flip;
        flip.rotateX(180.0f);
        // With M as the identity, the result is a rotation of 90 + 180 = 270 degrees about x.
        transform = toSdk.multiply(stored).multiply(flip);
      }
    }
  }

  // Wraps frameBuffer_, so the bitmap is written straight into it. Its size comes from the frame
  // that last supplied the metadata.
  ByteAccessBuffer buffer(frameBuffer_.data(), static_cast<uint32_t>(frameBuffer_.size()));
  if (!bitmap->copyToBuffer(buffer)) return;  // not delivered; the counter does not advance
  std::shared_ptr<NativeCamera> camera;
  {
    std::lock_guard lock(record->mutex);
    camera = record->camera;
  }
  const bool delivered = deliverFrame(frameBuffer_.data(), camera, transform ? &*transform : nullptr);
  // Advances even if the module was disconnected and the frame was refused, so consumers can see a
  // gap in the numbers after reconnecting.
  ++frameCounter_;
  if (!delivered) return;
  std::shared_ptr<const std::function<void()>> afterDelivery;
  {
    std::lock_guard lock(afterDeliveryMutex_);
    afterDelivery = afterDelivery_;
  }
  if (afterDelivery) (*afterDelivery)();
}

void NativeCameraModuleInternal::readFrameMetadata(
    const host::SourceFormat& format, const std::optional<host::FrameIntrinsics>& intrinsics,
    const MediaCaptureInternal& record) {
  const int32_t width = format.width;
  const int32_t height = format.height;
  // One byte per pixel plus half as many rows again: 1280x720 gives (720 + 360) * 1280 = 1382400
  // bytes. The halving rounds down for an odd height.
  frameByteSize_ = (height + height / 2) * width;
  // One buffer per capture, reused for every frame.
  frameBuffer_.assign(static_cast<std::size_t>(std::max(frameByteSize_, 0)), 0);
  float fieldOfView = 57.0f;
  sdk::CameraPosition position = sdk::CameraPosition::Unspecified;
  {
    std::lock_guard lock(record.mutex);
    fieldOfView = record.fieldOfView;
    if (record.camera) position = record.camera->getPosition();
  }
  const sdk::Size<int> size(width, height);
  // Measured intrinsics take precedence; the field of view is used only when the frame carries
  // none.
  if (intrinsics) {
    const sdk::CameraIntrinsics lens(
        0, {static_cast<double>(intrinsics->cx), static_cast<double>(intrinsics->cy)},
        {static_cast<double>(intrinsics->fx), static_cast<double>(intrinsics->fy)}, {});
    frameMetadata_ = sdk::CameraFrameMetadata(lens, size, position, 3, 1000000000);
  } else {
    frameMetadata_ = sdk::CameraFrameMetadata(fieldOfView, size, position, 3, 1000000000);
  }
}

bool NativeCameraModuleInternal::deliverFrame(const uint8_t* data,
                                              const std::shared_ptr<NativeCamera>& camera,
                                              const sdk::Matrix4* transform) {
  if (!isConnected_->load()) return false;
  // Nanoseconds since 1970, never decreasing within the module.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The system clock can be set back. If the last value was 1000 and the clock now says 900, the
  // frame gets 1000 again, so equal timestamps can occur.
  lastTimestamp_ = std::max<int64_t>(lastTimestamp_, now);
  // The plane is built on the module's reused buffer, whose contents the next frame overwrites.
  std::vector<sdk::CameraFramePlane> planes{sdk::CameraFramePlane(data, frameByteSize_, -1, -1)};
  std::string identifier = camera ? camera->getIdentifier() : std::string("Unknown");
  const sdk::CameraPosition position =
      camera ? camera->getPosition() : sdk::CameraPosition::Unknown;
  // Without a transform the frame is built by the shorter constructor, not with an identity matrix
  // that would pass for a real pose.
  if (transform != nullptr) {
    sdk::CameraFrame frame(frameCounter_, std::move(identifier), position, 1, lastTimestamp_,
                           frameMetadata_, planes, *transform);
    processCameraFrame(frame);
  } else {
    sdk::CameraFrame frame(frameCounter_, std::move(identifier), position, 1, lastTimestamp_,
                           frameMetadata_, planes);
    processCameraFrame(frame);
  }
  return true;
}

}  // namespace zentavio::platform
