/*
 * Ties a session to one installed device and hands out that device's sources, controls and
 * readers. The asynchronous calls return an action at once and do their work through
 * OperationGates::run, so their checks see the state at the time the work runs. A successful
 * initialize() builds the sources and the controller, and readers can be created only between that
 * and close(). The session's mutex guards its fields, while each source guards its own current
 * format.
 */
#include "platform/capture/capture_session.h"

#include <algorithm>

#include "platform/capture/frame_reader.h"
#include "platform/system/operation_gates.h"

namespace zentavio::platform::host {

FrameSource::FrameSource(FrameSourceInfo info, std::vector<SourceFormat> formats)
    : info_(std::move(info)), formats_(std::move(formats)) {}

// Falls back to the first listed format until one is set, and to a default 0x0 format when the
// source lists none.
SourceFormat FrameSource::currentFormat() const {
  std::lock_guard lock(mutex_);
  if (current_) return *current_;
  return formats_.empty() ? SourceFormat{} : formats_.front();
}

// The source must be owned by a shared_ptr, since the work holds one to outlive its callers.
AsyncAction FrameSource::setFormat(const SourceFormat& format) {
  AsyncAction action = AsyncAction::started();
  std::shared_ptr<FrameSource> self = shared_from_this();
  OperationGates::run(GatedOperation::SetSourceFormat, action.state(), [self, action, format] {
    const auto& formats = self->formats_;
    // The whole format must match, the rate as written included: 60/2 is refused where the source
    // lists 30/1.
    if (std::find(formats.begin(), formats.end(), format) == formats.end()) {
      action.fail(CaptureSession::kInvalidArgument, "the source does not offer this format");
      return;
    }
    {
      // The lock ends before complete(), so code that reacts to the completion can call
      // currentFormat().
      std::lock_guard lock(self->mutex_);
      self->current_ = format;
    }
    action.complete();
  });
  return action;
}

std::shared_ptr<CaptureSession> CaptureSession::create() {
  return std::shared_ptr<CaptureSession>(new CaptureSession());
}

// No shared_ptr to the session is left here, which is why close() identifies it to the device by
// raw pointer.
CaptureSession::~CaptureSession() { close(); }

AsyncAction CaptureSession::initialize(const CaptureSessionSettings& settings) {
  AsyncAction action = AsyncAction::started();
  std::weak_ptr<CaptureSession> weak = weak_from_this();
  // The work holds the session weakly, so waiting work does not keep an abandoned session open.
  OperationGates::run(GatedOperation::InitializeSession, action.state(), [weak, action, settings] {
    std::shared_ptr<CaptureSession> self = weak.lock();
    if (!self) {
      action.fail(kWrongState, "the capture session is gone");
      return;
    }
    std::shared_ptr<CaptureDevice> device = CaptureDevices::find(settings.videoDeviceId);
    if (!device) {
      action.fail(kNoDevice, "no capture device has the id " + settings.videoDeviceId);
      return;
    }
    // Up to here nothing in the session has changed, so a failed call can be followed by another
    // initialize().
    if (const auto& refusal = device->description().accessRefusal) {
      action.fail(refusal->code, refusal->message);
      return;
    }
    {
      std::lock_guard lock(self->mutex_);
      // Tested under the lock that also covers the changes below, so of two overlapping calls only
      // one succeeds.
      if (self->initialized_ || self->closed_) {
        action.fail(kWrongState, "the capture session was initialised or closed before");
        return;
      }
      for (const SourceDescription& source : device->description().sources) {
        // Each session gets its own FrameSource objects, so setFormat() in one leaves the formats
        // of another alone.
        self->sources_.push_back(std::make_shared<FrameSource>(
            FrameSourceInfo{source.id, source.streamType, source.kind, device->description().id},
            source.formats));
      }
      self->device_ = device;
      // Control values, unlike formats, belong to the device and are shared by its sessions.
      self->controller_ = std::make_shared<VideoDeviceController>(device->controlState());
      self->initialized_ = true;
    }
    // Registered before completion, so the device can already reach a session whose caller has
    // seen it complete.
    device->addSession(self);
    action.complete();
  });
  return action;
}

EventToken CaptureSession::addFailed(std::function<void(const AsyncError&)> handler) {
  return failed_.add(std::move(handler));
}

bool CaptureSession::removeFailed(EventToken token) { return failed_.remove(token); }

void CaptureSession::raiseFailed(const AsyncError& error) { failed_.raise(error); }

std::vector<std::shared_ptr<FrameSource>> CaptureSession::frameSources() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

std::shared_ptr<FrameSource> CaptureSession::frameSource(const std::string& sourceId) const {
  std::lock_guard lock(mutex_);
  for (const auto& source : sources_) {
    if (source->info().id == sourceId) return source;
  }
  return nullptr;
}

std::shared_ptr<VideoDeviceController> CaptureSession::videoDeviceController() const {
  std::lock_guard lock(mutex_);
  return controller_;
}

// Empty before initialisation or when the device gives no focal length; still answers after
// close(), which keeps device_.
std::optional<uint32_t> CaptureSession::horizontal35mmFocalLength() const {
  std::lock_guard lock(mutex_);
  if (!device_) return std::nullopt;
  return device_->description().focalLength35mm;
}

AsyncOperation<std::shared_ptr<FrameReader>> CaptureSession::createFrameReader(
    const std::string& sourceId, const std::string& subtype) {
  auto operation = AsyncOperation<std::shared_ptr<FrameReader>>::started();
  std::weak_ptr<CaptureSession> weak = weak_from_this();
  OperationGates::run(
      GatedOperation::CreateFrameReader, operation.state(), [weak, operation, sourceId, subtype] {
        std::shared_ptr<CaptureSession> self = weak.lock();
        if (!self) {
          operation.fail(kWrongState, "the capture session is gone");
          return;
        }
        // close() takes the same lock, so a reader is either listed before close() collects the
        // readers or refused here.
        std::lock_guard lock(self->mutex_);
        if (!self->initialized_ || self->closed_) {
          operation.fail(kWrongState, "the capture session is not initialised");
          return;
        }
        std::shared_ptr<FrameSource> source;
        for (const auto& each : self->sources_) {
          if (each->info().id == sourceId) source = each;
        }
        if (!source) {
          operation.fail(kInvalidArgument, "the session has no source " + sourceId);
          return;
        }
        std::shared_ptr<FrameReader> reader =
            FrameReader::create(self, self->device_, std::move(source), subtype);
        // Dropping dead entries keeps the list from growing with every reader ever created.
        std::erase_if(self->readers_, [](const auto& each) { return each.expired(); });
        self->readers_.push_back(reader);
        operation.complete(std::move(reader));
      });
  return operation;
}

void CaptureSession::close() {
  std::vector<std::weak_ptr<FrameReader>> readers;
  std::shared_ptr<CaptureDevice> device;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    readers.swap(readers_);
    device = device_;
  }
  // Readers are stopped without the lock: a handler still running may call a session method that
  // needs it, and waiting for that handler would deadlock.
  for (const auto& weak : readers) {
    if (std::shared_ptr<FrameReader> reader = weak.lock()) reader->stopAndWait();
  }
  if (device) device->removeSession(this);
}

bool CaptureSession::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::shared_ptr<CaptureDevice> CaptureSession::device() const {
  std::lock_guard lock(mutex_);
  return device_;
}

}  // namespace zentavio::platform::host
