/*
 * Keeps the process-wide list of capture devices and each device's link to its reader and
 * sessions. Lookups first give VELMAR_CAMERA its single chance to install a device, then work on a
 * copy of the list. Devices from code and from the variable pass through the same validation in
 * installDevice. Locks are released before readers are stopped or sessions are notified, since
 * those calls can come back into a device.
 */
#include "platform/capture/capture_devices.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>

#include "platform/capture/camera_choice.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/frame_reader.h"
#include "platform/capture/synthetic_producer.h"
#include "platform/system/operation_gates.h"

namespace zentavio::platform::host {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<CaptureDevice>> devices;  // guarded by mutex; installation order
};

// Never destroyed (as the other process-wide objects): a camera of an SDK object still alive
// while the process exits reads it.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

struct EnvironmentChoice {
  std::mutex mutex;
  bool read = false;  // guarded by mutex
  // Atomic because install() sets it without taking the mutex.
  std::atomic<bool> installedThroughApi{false};
};

EnvironmentChoice& environmentChoice() {
  static EnvironmentChoice* const instance = new EnvironmentChoice;
  return *instance;
}

// Returns a copy, so callers can walk the devices without holding the registry's lock; a device
// removed meanwhile stays alive through the copy.
std::vector<std::shared_ptr<CaptureDevice>> installedDevices() {
  CaptureDevices::consultEnvironment();
  std::lock_guard lock(registry().mutex);
  return registry().devices;
}

bool refuse(std::string* reason, const std::string& why) {
  if (reason != nullptr) *reason = why;
  return false;
}

}  // namespace

// The later members read description_ and not the parameter, which has been moved from by then.
CaptureDevice::CaptureDevice(CaptureDeviceDescription description)
    : description_(std::move(description)),
      clock_(description_.clock ? description_.clock : std::make_shared<SteadyCaptureClock>()),
      controlState_(std::make_shared<DeviceControlState>(description_.controls)) {}

bool CaptureDevice::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

// Gives the device to one reader at a time. The same reader may claim it again, and a reader that
// has been destroyed no longer counts because the reference is weak.
bool CaptureDevice::claim(const std::shared_ptr<FrameReader>& reader) {
  std::lock_guard lock(mutex_);
  if (removed_) return false;
  std::shared_ptr<FrameReader> streaming = streaming_.lock();
  if (streaming && streaming != reader) return false;
  streaming_ = reader;
  return true;
}

// A release by a reader that does not hold the device changes nothing, so a late stop cannot take
// it from the current one.
void CaptureDevice::release(const FrameReader* reader) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<FrameReader> streaming = streaming_.lock();
  if (!streaming || streaming.get() == reader) streaming_.reset();
}

void CaptureDevice::addSession(const std::shared_ptr<CaptureSession>& session) {
  std::lock_guard lock(mutex_);
  // Entries of destroyed sessions are dropped here, which keeps the list from growing with each
  // session opened.
  std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
  sessions_.push_back(session);
}

void CaptureDevice::removeSession(const CaptureSession* session) {
  // A session locked here may have become its last owner: it is released after the lock, since
  // its destructor closes it, which stops its reader (whose start claims this device) and comes
  // back here.
  std::vector<std::shared_ptr<CaptureSession>> held;
  // Declared after held, so it is destroyed first and the mutex is free when the sessions are
  // released.
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [session, &held](const auto& weak) {
    std::shared_ptr<CaptureSession> open = weak.lock();
    const bool remove = !open || open.get() == session;
    if (open) held.push_back(std::move(open));
    return remove;
  });
}

// Sets the flag under the mutex that claim() takes: a reader has either claimed already and is
// returned here, or will be refused. The caller stops the reader, as doing so under this lock
// would block its call to release().
std::shared_ptr<FrameReader> CaptureDevice::markRemoved() {
  std::lock_guard lock(mutex_);
  removed_ = true;
  return streaming_.lock();
}

// Collects the live sessions under the lock and notifies them after it, so a handler that closes
// its session can reach removeSession without deadlock. The vector also outlives the lock, in case
// it holds the last reference to a session.
void CaptureDevice::raiseFailed(const AsyncError& error) {
  std::vector<std::shared_ptr<CaptureSession>> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : sessions_) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  for (const auto& session : open) session->raiseFailed(error);
}

bool CaptureDevices::install(CaptureDeviceDescription description, std::string* reason) {
  // Set before validation, so an attempt that is refused also keeps the variable from being read.
  environmentChoice().installedThroughApi = true;
  return installDevice(std::move(description), reason);
}

void CaptureDevices::consultEnvironment() {
  EnvironmentChoice& choice = environmentChoice();
  // Held through the installation, so a concurrent first lookup waits and then sees the chosen
  // device. Code called from here must not use the lookups, which would lock this mutex again.
  std::lock_guard lock(choice.mutex);
  if (choice.read) return;
  // Marked before the attempt, so a bad value is reported once and not on each lookup.
  choice.read = true;
  if (choice.installedThroughApi) return;
  const char* value = std::getenv("VELMAR_CAMERA");
  if (value == nullptr || *value == '\0') return;
  std::string reason;
  std::optional<CaptureDeviceDescription> description = describeChosenCamera(value, &reason);
  // Calls installDevice directly, since install() would record the device as one installed in
  // code.
  if (!description || !installDevice(std::move(*description), &reason)) {
    std::cerr << "VELMAR_CAMERA: " << reason << std::endl;
  }
}

// Makes the next lookup read the variable again. Devices already installed stay, so a leftover
// "camera" would make the new choice fail as a duplicate.
void CaptureDevices::rearmEnvironment() {
  EnvironmentChoice& choice = environmentChoice();
  std::lock_guard lock(choice.mutex);
  choice.read = false;
  choice.installedThroughApi = false;
}

// Validates the description, then adds the device under the registry's lock. A refusal leaves the
// list unchanged.
bool CaptureDevices::installDevice(CaptureDeviceDescription description, std::string* reason) {
  if (description.id.empty()) return refuse(reason, "a device needs an id");
  for (const SourceDescription& source : description.sources) {
    if (source.kind == SourceKind::Color && !description.producer) {
      return refuse(reason, "colour source " + source.id + " has no producer");
    }
    if (source.formats.empty()) return refuse(reason, "source " + source.id + " lists no format");
    for (const SourceFormat& format : source.formats) {
      // Both dimensions are tested: 641x480 fails because 641 % 2 is 1, while 10x8 passes.
      if (format.width <= 0 || format.height <= 0 || format.width % 2 != 0 ||
          format.height % 2 != 0) {
        return refuse(reason, "formats need an even, positive width and height");
      }
      // A rate is a fraction, 2997/100 for 29.97, and a zero in either part leaves no usable frame
      // interval.
      if (format.frameRateNumerator == 0 || format.frameRateDenominator == 0) {
        return refuse(reason, "formats need a positive frame rate");
      }
    }
  }
  auto device = std::make_shared<CaptureDevice>(std::move(description));
  // The search and the insertion share one lock, so of two simultaneous installations with the
  // same id just one succeeds.
  std::lock_guard lock(registry().mutex);
  for (const auto& installed : registry().devices) {
    if (installed->description().id == device->description().id) {
      return refuse(reason, "a device with id " + device->description().id + " is installed");
    }
  }
  registry().devices.push_back(std::move(device));
  return true;
}

bool CaptureDevices::remove(const std::string& id) {
  std::shared_ptr<CaptureDevice> device;
  {
    std::lock_guard lock(registry().mutex);
    auto& devices = registry().devices;
    auto found = std::find_if(devices.begin(), devices.end(),
                              [&id](const auto& each) { return each->description().id == id; });
    if (found == devices.end()) return false;
    // Keeps the device alive after it leaves the list, as its reader still has to be stopped.
    device = *found;
    devices.erase(found);
  }
  // Runs after the registry's lock is released: stopping waits for the reader, and a handler still
  // running may itself look up devices.
  if (std::shared_ptr<FrameReader> streaming = device->markRemoved()) streaming->stopAndWait();
  return true;
}

void CaptureDevices::removeAll() {
  // Walks a copy of the ids, so removing devices does not disturb the loop.
  for (const std::string& id : installedIds()) remove(id);
}

std::vector<std::string> CaptureDevices::installedIds() {
  std::vector<std::string> ids;
  for (const auto& device : installedDevices()) ids.push_back(device->description().id);
  return ids;
}

std::shared_ptr<CaptureDevice> CaptureDevices::find(const std::string& id) {
  for (auto& device : installedDevices()) {
    if (device->description().id == id) return device;
  }
  return nullptr;
}

AsyncOperation<std::vector<CaptureDeviceInfo>> CaptureDevices::findAll() {
  auto operation = AsyncOperation<std::vector<CaptureDeviceInfo>>::started();
  // The list is read when the gate runs this body, so a device installed between the call and that
  // moment is included.
  OperationGates::run(GatedOperation::FindDevices, operation.state(), [operation] {
    std::vector<CaptureDeviceInfo> infos;
    for (const auto& device : installedDevices()) {
      const CaptureDeviceDescription& description = device->description();
      infos.push_back(CaptureDeviceInfo{description.id, description.name, description.panel});
    }
    operation.complete(std::move(infos));
  });
  return operation;
}

// True means that the device exists, even if it has no open session to receive the error.
bool CaptureDevices::raiseFailed(const std::string& id, int32_t code, const std::string& message) {
  std::shared_ptr<CaptureDevice> device = find(id);
  if (!device) return false;
  device->raiseFailed(AsyncError{code, message});
  return true;
}

// Forms one group per device and lists all its sources; the device "camera" becomes
// "group:camera".
AsyncOperation<std::vector<SourceGroup>> SourceGroups::findAll() {
  auto operation = AsyncOperation<std::vector<SourceGroup>>::started();
  OperationGates::run(GatedOperation::FindSourceGroups, operation.state(), [operation] {
    std::vector<SourceGroup> groups;
    for (const auto& device : installedDevices()) {
      const CaptureDeviceDescription& description = device->description();
      SourceGroup group{"group:" + description.id, description.name, {}};
      for (const SourceDescription& source : description.sources) {
        group.sourceInfos.push_back(
            FrameSourceInfo{source.id, source.streamType, source.kind, description.id});
      }
      groups.push_back(std::move(group));
    }
    operation.complete(std::move(groups));
  });
  return operation;
}

CaptureDeviceDescription describeProducerDevice(std::string id, std::string name,
                                                std::shared_ptr<FrameProducer> producer,
                                                std::vector<SourceFormat> formats,
                                                std::optional<double> fieldOfViewDegrees,
                                                Pace pace) {
  CaptureDeviceDescription description;
  // Has to precede the move of id below: the source id is built from it, "camera" giving
  // "camera#video".
  description.sources.push_back(
      SourceDescription{id + "#video", StreamType::Record, SourceKind::Color, std::move(formats)});
  description.id = std::move(id);
  description.name = std::move(name);
  description.panel = Panel::Back;
  // Without a field of view the focal length is left unset rather than guessed.
  if (fieldOfViewDegrees) {
    description.focalLength35mm = SyntheticProducer::focalLength35mm(*fieldOfViewDegrees);
  }
  description.producer = std::move(producer);
  description.pace = pace;
  return description;
}

}  // namespace zentavio::platform::host
