/*
 * Streams a device's frames to event handlers on a thread that the reader owns. Starting claims
 * the device and launches pump, which runs streamFrames until a stop, the end of the source or a
 * refused prepare, then gives the device back and completes the waiting stop actions. Each
 * readable frame goes from the producer into a pooled slot and from there into latest_, where a
 * handler fetches it with tryAcquireLatestFrame. mutex_ guards what callers share with the
 * producer thread and is not held while the producer, the handlers or the observer run.
 */
#include "platform/capture/frame_reader.h"

#include "engine/foundation/logging/logging.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/nv12.h"
#include "platform/system/operation_gates.h"

namespace zentavio::platform::host {

namespace {

using Time = CaptureClock::Time;

// When frame `index` is due, `start` + index / rate, in whole nanoseconds.
Time dueTime(Time start, int64_t index, const SourceFormat& format) {
  // The product needs 128 bits: with a denominator of 1001, 64 bits would overflow after about 9.2
  // million frames. At 30/1, frame 4 is due 133333333 ns after the start, rounded down.
  const __int128 offset = static_cast<__int128>(index) * format.frameRateDenominator *
                          1000000000 / format.frameRateNumerator;
  return start + Time(static_cast<int64_t>(offset));
}

// The first frame at or after `now` (frames due earlier are gone).
int64_t firstFrameNotBefore(Time start, Time now, const SourceFormat& format) {
  // Before or at the start, frame 0 is still to come; past this point the elapsed time is
  // positive.
  if (now <= start) return 0;
  const __int128 elapsed = (now - start).count();
  // The quotient is only an estimate, because dueTime rounds down. At 30/1 and 33333333 ns it
  // gives 0, although frame 1 is due at exactly that time; the loops below correct it to 1.
  auto index = static_cast<int64_t>(elapsed * format.frameRateNumerator /
                                    (static_cast<__int128>(format.frameRateDenominator) *
                                     1000000000));
  while (dueTime(start, index, format) < now) ++index;
  while (index > 0 && dueTime(start, index - 1, format) >= now) --index;
  return index;
}

}  // namespace

std::shared_ptr<FrameReader> FrameReader::create(const std::shared_ptr<CaptureSession>& session,
                                                 std::shared_ptr<CaptureDevice> device,
                                                 std::shared_ptr<FrameSource> source,
                                                 std::string subtype) {
  // The constructor is private, so make_shared cannot reach it. The reader has to be owned by a
  // shared_ptr, since start, stop and startNow call shared_from_this.
  return std::shared_ptr<FrameReader>(
      new FrameReader(session, std::move(device), std::move(source), std::move(subtype)));
}

// The session is held weakly, so a reader does not keep it alive; each use locks it and copes with
// its absence.
FrameReader::FrameReader(std::weak_ptr<CaptureSession> session,
                         std::shared_ptr<CaptureDevice> device,
                         std::shared_ptr<FrameSource> source, std::string subtype)
    : session_(std::move(session)),
      device_(std::move(device)),
      source_(std::move(source)),
      subtype_(std::move(subtype)) {}

FrameReader::~FrameReader() {
  // A running reader holds itself, so this runs once its thread is done with it: either on
  // that thread, at its very end, or after it ended.
  if (thread_.joinable()) {
    // A thread cannot join itself, and destroying a joinable std::thread ends the process, so one
    // of the two calls has to be made.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

AcquisitionMode FrameReader::acquisitionMode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

void FrameReader::setAcquisitionMode(AcquisitionMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

EventToken FrameReader::addFrameArrived(std::function<void(FrameReader&)> handler) {
  return frameArrived_.add(std::move(handler));
}

bool FrameReader::removeFrameArrived(EventToken token) { return frameArrived_.remove(token); }

AsyncOperation<FrameReaderStartStatus> FrameReader::start() {
  auto operation = AsyncOperation<FrameReaderStartStatus>::started();
  std::shared_ptr<FrameReader> self = shared_from_this();
  // The captured self keeps the reader alive while the operation is held at its gate.
  OperationGates::run(GatedOperation::StartFrameReader, operation.state(),
                      [self, operation] { operation.complete(self->startNow()); });
  return operation;
}

FrameReaderStartStatus FrameReader::startNow() {
  std::thread previous;
  {
    std::lock_guard lock(mutex_);
    if (running_) return FrameReaderStartStatus::Success;
    // The ended thread is taken out under the lock but joined outside it, because pump needs
    // mutex_ to finish.
    previous.swap(thread_);
  }
  if (previous.joinable()) {
    if (previous.get_id() == std::this_thread::get_id()) {
      previous.detach();  // started again from its own last handler
    } else {
      previous.join();
    }
  }
  std::shared_ptr<CaptureSession> session = session_.lock();
  if (!session || session->closed() || device_->removed() || !device_->description().producer) {
    return FrameReaderStartStatus::DeviceNotAvailable;
  }
  if (subtype_ != kNv12Subtype) return FrameReaderStartStatus::OutputFormatNotSupported;
  std::lock_guard lock(mutex_);
  // Checked again because another start may have got through while the lock was released for the
  // join.
  if (running_) return FrameReaderStartStatus::Success;
  // Claimed before running_ is set, so a refusal leaves the reader stopped. The device may have
  // been removed since the check above, hence the second look at removed().
  if (!device_->claim(shared_from_this())) {
    return device_->removed() ? FrameReaderStartStatus::DeviceNotAvailable
                              : FrameReaderStartStatus::ExclusiveControlNotAvailable;
  }
  running_ = true;
  // A stop source stays stopped once requested, so each run needs a new one.
  stopSource_ = std::stop_source();
  // The shared pointer argument keeps the reader alive for the run, and the format is fixed here
  // for its whole length. pump ends by locking mutex_, so even a thread that finishes at once
  // finds thread_ and threadId_ set.
  thread_ = std::thread(&FrameReader::pump, this, shared_from_this(), stopSource_.get_token(),
                        source_->currentFormat());
  threadId_ = thread_.get_id();
  return FrameReaderStartStatus::Success;
}

AsyncAction FrameReader::stop() {
  AsyncAction action = AsyncAction::started();
  std::shared_ptr<FrameReader> self = shared_from_this();
  OperationGates::run(GatedOperation::StopFrameReader, action.state(),
                      [self, action] { self->requestStop(action); });
  return action;
}

// Queues `done` under the same lock in which pump clears running_ and collects the queue. An
// action is therefore either collected by pump or completed here at once, never left behind.
void FrameReader::requestStop(const AsyncAction& done) {
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      pendingStops_.push_back(done);
      stopSource_.request_stop();
      return;
    }
  }
  done.complete();
}

void FrameReader::stopAndWait() {
  AsyncAction done = AsyncAction::started();
  requestStop(done);
  bool ownThread;
  {
    std::lock_guard lock(mutex_);
    ownThread = threadId_ == std::this_thread::get_id();
  }
  // On the reader's own thread the wait would never end, as pump completes the action only after
  // the current handler returns.
  if (!ownThread) done.wait();
}

bool FrameReader::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

Pace FrameReader::pace() const { return device_->description().pace; }

FrameReference FrameReader::tryAcquireLatestFrame() {
  std::lock_guard lock(mutex_);
  FrameReference taken = std::move(latest_);
  latest_ = FrameReference();
  return taken;
}

// Runs on the producer thread alone, so slots_ needs no lock. With one slot held by latest_, the
// second is free for the next frame.
std::shared_ptr<FrameSlot> FrameReader::freeSlot() {
  for (const auto& slot : slots_) {
    if (slot->free()) return slot;
  }
  // Only when handlers keep frames: steady delivery cycles through the first two.
  slots_.push_back(std::make_shared<FrameSlot>());
  return slots_.back();
}

void FrameReader::pump(std::shared_ptr<FrameReader> self, std::stop_token stop,
                       SourceFormat format) {
  streamFrames(stop, format);
  std::vector<AsyncAction> stops;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    latest_ = FrameReference();
    stops.swap(pendingStops_);
  }
  // The device is released before the stops complete, so whoever waited for a stop can start
  // another reader on it straight away.
  device_->release(this);
  for (const AsyncAction& done : stops) done.complete();
  self.reset();  // may destroy the reader, on this thread
}

void FrameReader::streamFrames(const std::stop_token& stop, const SourceFormat& format) {
  const CaptureDeviceDescription& description = device_->description();
  FrameProducer& producer = *description.producer;
  CaptureClock& clock = device_->clock();
  // start has already reported Success by now; a refusal here shows only as running() turning
  // false.
  if (!producer.prepare(format.width, format.height)) return;
  const std::optional<int64_t> count = producer.frameCount();
  if (count && *count <= 0) return;
  const bool realTime = description.pace == Pace::RealTime;
  while (slots_.size() < 2) slots_.push_back(std::make_shared<FrameSlot>());

  const Time start = clock.now();
  int64_t frame = 0;  // frames since start, across loops
  int64_t deliveries = 0;
  ProducedFrame produced;
  while (!stop.stop_requested()) {
    if (count && !description.loop && frame >= *count) {
      // Called on the producer thread while running_ is still true; pump clears it afterwards.
      if (description.finished) description.finished();
      return;
    }
    if (realTime && !clock.waitUntil(dueTime(start, frame, format), stop)) return;
    // The source index wraps while `frame` keeps counting, so due times go on rising: with 6
    // frames, frame 8 reads source frame 2.
    const int64_t sourceIndex = count ? frame % *count : frame;
    const FrameHooks hooks =
        description.frameHooks ? description.frameHooks(sourceIndex) : FrameHooks{};

    std::shared_ptr<FrameSlot> slot = freeSlot();
    uint8_t* pixels = slot->prepare(format);
    // `produced` is reused, so what the previous frame left in it has to be cleared.
    produced.readable = true;
    produced.intrinsics.reset();
    produced.truth.reset();
    produced.failure.reset();
    produced.warning.reset();
    producer.produce(sourceIndex, pixels, produced);
    if (produced.warning) {
      velmar::logMessage(velmar::LogLevel::Warning, velmar::LogCategory::CameraFrame, "%s",
                         produced.warning->c_str());
    }
    if (produced.failure) {
      if (std::shared_ptr<CaptureSession> session = session_.lock()) {
        session->raiseFailed(*produced.failure);
      }
    }

    FrameObservation observation;
    observation.sourceIndex = sourceIndex;
    // An unreadable frame raises no event, leaves latest_ as it was and uses up no delivery index.
    if (!produced.readable) {
      observation.readable = false;
      if (description.observer) description.observer(observation);
    } else {
      slot->setIntrinsics(produced.intrinsics);
      slot->setHooks(sourceIndex, hooks.withoutVideoFrame, hooks.withoutBitmap, hooks.failingCopy,
                     hooks.withCoordinateSystem || hooks.transformTarget != nullptr);
      // A frame without a target of its own keeps no transform from an earlier frame.
      slot->coordinateSystem().setTransform(hooks.transformTarget, hooks.transform);
      {
        std::lock_guard lock(mutex_);
        latest_ = FrameReference(slot);
      }
      slot.reset();
      const Time raised = clock.now();
      frameArrived_.raise(*this);
      observation.handlerTime = clock.now() - raised;
      observation.deliveryIndex = deliveries++;
      observation.truth = produced.truth ? &*produced.truth : nullptr;
      if (description.observer) description.observer(observation);
    }
    // After a 100 ms handler on frame 0 at 30/1 this gives max(1, 3) = 3, dropping frames 1 and 2.
    // The maximum keeps a frame from being delivered twice when the clock still stands at its due
    // time.
    frame = realTime ? std::max(frame + 1, firstFrameNotBefore(start, clock.now(), format))
                     : frame + 1;
  }
}

}  // namespace zentavio::platform::host
