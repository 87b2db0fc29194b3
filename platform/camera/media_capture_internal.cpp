/*
 * Lists the colour cameras, finds one by position and frame size, opens a capture session with a
 * started frame reader, and tears that down again. Listing and set-up are coroutines that move to
 * the main view's dispatcher before they create a session. Set-up and tear-down meet in one shared
 * record: set-up stores the session and reader there under its mutex, and tear-down takes them out
 * and closes them. A stop reaches a set-up in progress through the record's stopRequested flag.
 */
#include "platform/camera/media_capture_internal.h"

#include <cctype>
#include <cmath>
#include <map>
#include <thread>

#include "platform/camera/native_camera_frame_format_internal.h"
#include "platform/camera/native_camera_internal.h"
#include "platform/capture/capture_devices.h"
#include "platform/system/main_view.h"

namespace zentavio::platform {

using host::AsyncAction;
using host::AsyncStatus;

namespace {

constexpr int32_t kEnumerationError = 1000;
constexpr int32_t kSetUpError = 6000;

// An empty callback drops the error, so callers need not test it first.
void report(const ErrorCallback& error, int32_t code, const std::string& message) {
  if (error) error(sdk::Error(code, kCameraModuleDomain, message));
}

// The main view's dispatcher, or null when there is no running one.
std::shared_ptr<host::Dispatcher> mainDispatcher() {
  std::shared_ptr<host::MainView> view = host::MainView::current();
  // A stopped dispatcher counts as missing: listing and set-up then report an error, while the
  // tear-down falls back to a thread.
  if (!view || !view->dispatcher() || view->dispatcher()->stopped()) return nullptr;
  return view->dispatcher();
}

// Set-up reports this with the enumeration code 1000 as well, not with its own 6000.
void reportNoDispatcher(const ErrorCallback& error) {
  report(error, kEnumerationError, "Unable to run task on CoreWindow dispatcher");
}

// Used by both listing and set-up, so a device is probed in the same modes it is later captured
// with.
host::CaptureSessionSettings settingsFor(const std::string& deviceId) {
  host::CaptureSessionSettings settings;
  settings.videoDeviceId = deviceId;
  settings.sharingMode = host::SharingMode::ExclusiveControl;
  settings.memoryPreference = host::MemoryPreference::Cpu;
  settings.streamingCaptureMode = host::StreamingCaptureMode::Video;
  return settings;
}

// An empty panel equals neither value, so a device without one is Unspecified.
sdk::CameraPosition positionOf(const std::optional<host::Panel>& panel) {
  if (panel == host::Panel::Front) return sdk::CameraPosition::Front;
  if (panel == host::Panel::Back) return sdk::CameraPosition::Back;
  return sdk::CameraPosition::Unspecified;
}

// Strips white space at the end only. The cast matters because isspace is undefined for negative
// char values.
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

// Horizontal angle in degrees for a 36 mm wide frame, or 57 when the focal length is missing. A
// focal length of 18 gives 36 / 36 = 1, whose arctangent is 45 degrees, so the result is 90.
float fieldOfViewFromFocalLength(std::optional<uint32_t> focalLength35mm) {
  // A focal length of 0 counts as missing: 2 atan(36 / 0) would give 180 degrees.
  if (!focalLength35mm || *focalLength35mm == 0) return 57.0f;
  const auto f = static_cast<float>(*focalLength35mm);
  return 2.0f * std::atan(36.0f / (2.0f * f)) * 180.0f / 3.1415927f;
}

// A device that fails to open is reported and skipped, and the rest are still listed. The cameras
// callback then gets the list, possibly empty; without a dispatcher only the error callback is
// called.
AsyncAction enumerateCameras(CamerasCallback cameras, ErrorCallback error) {
  std::shared_ptr<host::Dispatcher> dispatcher = mainDispatcher();
  if (!dispatcher) {
    reportNoDispatcher(error);
    co_return;
  }
  // Every operand of co_await is a named local: GCC 12 may destroy temporaries of a co_await
  // expression twice.
  host::Dispatcher::SwitchAwaiter hop = dispatcher->switchTo();
  co_await hop;
  host::AsyncOperation<std::vector<host::CaptureDeviceInfo>> listing =
      host::CaptureDevices::findAll();
  const std::vector<host::CaptureDeviceInfo> devices = co_await listing;
  // The map's order also fixes the order of the final list, on which the choice among several
  // matching cameras depends.
  std::map<std::string, std::shared_ptr<NativeCameraInternal>> found;  // by the id's bytes
  for (const host::CaptureDeviceInfo& device : devices) {
    // Only a device that already yielded a camera is skipped; a repeated id whose first attempt
    // gave none is tried again.
    if (found.count(device.id) != 0) continue;
    std::shared_ptr<host::CaptureSession> session = host::CaptureSession::create();
    session->addFailed([](const host::AsyncError&) {});
    // Holds the message past the try block, so the session is closed on both paths before the
    // error is reported.
    std::optional<std::string> failure;
    try {
      const host::CaptureSessionSettings settings = settingsFor(device.id);
      AsyncAction initialization = session->initialize(settings);
      co_await initialization;
      for (const std::shared_ptr<host::FrameSource>& source : session->frameSources()) {
        const host::FrameSourceInfo& info = source->info();
        // Listing needs a Record stream, whereas set-up also accepts a Preview stream of the same
        // device.
        if (info.streamType != host::StreamType::Record || info.kind != host::SourceKind::Color) {
          continue;
        }
        // A later qualifying source of the same device replaces the earlier camera.
        auto camera = std::make_shared<NativeCameraInternal>(device.id, info.id, device.name,
                                                             positionOf(device.panel));
        for (const host::SourceFormat& format : source->supportedFormats()) {
          camera->addFormat(std::make_unique<NativeCameraFrameFormatInternal>(format));
        }
        found[device.id] = std::move(camera);
      }
    } catch (const host::AsyncFailure& platformFailure) {
      failure = platformFailure.what();
    }
    session->close();
    if (failure) report(error, kEnumerationError, "Exception occured : " + trimmed(*failure));
  }
  std::vector<std::shared_ptr<NativeCameraInternal>> list;
  list.reserve(found.size());
  for (auto& entry : found) list.push_back(std::move(entry.second));
  if (cameras) cameras(std::move(list));
}

// Takes the first camera, in id order, with the wanted position and a format of exactly the wanted
// size. A 1280 x 720 request is not met by a camera offering only 1920 x 1080.
AsyncAction findMatchingCameraAsync(sdk::CameraPosition position, CameraResolution resolution,
                                    std::function<void(std::shared_ptr<NativeCamera>&&)> found,
                                    ErrorCallback error) {
  const std::optional<sdk::Size<int>> size = frameSizeOf(resolution);
  auto select = [position, size,
                 found](std::vector<std::shared_ptr<NativeCameraInternal>>&& cameras) {
    if (!size) return;
    for (const std::shared_ptr<NativeCameraInternal>& camera : cameras) {
      if (camera->getPosition() != position) continue;
      for (NativeCameraFrameFormat* format : camera->getFormats()) {
        if (format->getSize() != *size) continue;
        // Set before the camera is handed over, because set-up reads the selected format to
        // configure the source.
        camera->setSelectedFormat(format);
        std::shared_ptr<NativeCamera> chosen = camera;
        if (found) found(std::move(chosen));
        return;
      }
    }
  };
  AsyncAction enumeration = enumerateCameras(std::move(select), std::move(error));
  co_await enumeration;
}

// A missing dispatcher, camera or source group and a failed reader start go to the error callback;
// a stop or a vanished source leaves the coroutine as an exception.
AsyncAction setUpMediaCapture(std::shared_ptr<MediaCaptureInternal> record,
                              FrameHandler frameHandler, ErrorCallback error) {
  std::shared_ptr<host::Dispatcher> dispatcher = mainDispatcher();
  if (!dispatcher) {
    reportNoDispatcher(error);
    co_return;
  }
  host::Dispatcher::SwitchAwaiter hop = dispatcher->switchTo();
  co_await hop;
  std::shared_ptr<host::CaptureSession> session = host::CaptureSession::create();
  std::shared_ptr<NativeCamera> camera;
  {
    // Storing the session before the next suspension lets a tear-down find and close it from here
    // on. Each lock in this function ends before a co_await, so the mutex is never held while
    // suspended.
    std::lock_guard lock(record->mutex);
    record->dispatcher = dispatcher;
    record->mediaCapture = session;
    camera = record->camera;
  }
  session->addFailed([error](const host::AsyncError& failure) {
    report(error, failure.code, failure.message);
  });

  if (!camera) {
    // Shared with the enumeration, which may outlive this frame when the set-up is cancelled.
    auto cameras = std::make_shared<std::vector<std::shared_ptr<NativeCameraInternal>>>();
    CamerasCallback keep = [cameras](std::vector<std::shared_ptr<NativeCameraInternal>>&& list) {
      *cameras = std::move(list);
    };
    // Failures of single devices are dropped here; set-up reports its own error if no camera
    // remains.
    ErrorCallback ignore = [](sdk::Error&&) {};
    AsyncAction enumeration = enumerateCameras(std::move(keep), std::move(ignore));
    co_await enumeration;
    // The first camera at another position, used only when none matches. With a at the back and b
    // and c at the front, a request for front gives c and one for Unspecified gives a.
    std::shared_ptr<NativeCamera> fallback;
    for (const std::shared_ptr<NativeCameraInternal>& candidate : *cameras) {
      if (candidate->getPosition() == record->cameraPosition) {
        camera = candidate;  // the last match in id order wins
      } else if (!fallback) {
        fallback = candidate;
      }
    }
    if (!camera) camera = fallback;
    if (!camera) {
      report(error, kSetUpError, "No matching camera found");
      co_return;
    }
    std::lock_guard lock(record->mutex);
    record->camera = camera;
  }
  // The record may hold another kind of NativeCamera, whose identifier then serves as the device
  // id.
  const auto* native = dynamic_cast<const NativeCameraInternal*>(camera.get());
  const std::string deviceId = native != nullptr ? native->getDeviceId() : camera->getIdentifier();

  host::AsyncOperation<std::vector<host::SourceGroup>> groupListing = host::SourceGroups::findAll();
  const std::vector<host::SourceGroup> groups = co_await groupListing;
  std::optional<host::FrameSourceInfo> chosen;
  for (const host::SourceGroup& group : groups) {
    for (const host::FrameSourceInfo& info : group.sourceInfos) {
      const bool colour = info.kind == host::SourceKind::Color;
      const bool stream = info.streamType == host::StreamType::Preview ||
                          info.streamType == host::StreamType::Record;
      if (info.deviceId == deviceId && colour && stream) chosen = info;  // the group's last
    }
    if (chosen) break;
  }

  const host::CaptureSessionSettings settings = settingsFor(deviceId);
  AsyncAction initialization = session->initialize(settings);
  co_await initialization;
  auto controls = std::make_shared<NativeCameraControlsInternal>(
      session, record->runtimeParameters, record->cameraParameters);
  {
    std::lock_guard lock(record->mutex);
    record->cameraControls = controls;
  }
  if (!chosen) {
    report(error, kSetUpError, "No compatible mediagroup found");
    co_return;
  }

  const float fieldOfView = fieldOfViewFromFocalLength(session->horizontal35mmFocalLength());
  {
    std::lock_guard lock(record->mutex);
    record->fieldOfView = fieldOfView;
  }
  std::shared_ptr<host::FrameSource> source = session->frameSource(chosen->id);
  if (!source) {
    throw host::AsyncFailure(host::CaptureSession::kInvalidArgument, "the frame source is gone");
  }
  // Without a selected format, or when the source offers no equal size, the source's format is
  // left as it is.
  if (NativeCameraFrameFormat* selected = camera->getSelectedFormat()) {
    const sdk::Size<int> size = selected->getSize();
    std::optional<host::SourceFormat> equal;
    for (const host::SourceFormat& format : source->supportedFormats()) {
      if (format.width == size.width && format.height == size.height) {
        equal = format;
        break;
      }
    }
    if (equal) {
      AsyncAction formatSet = source->setFormat(*equal);
      co_await formatSet;
    }
  }

  const std::string subtype = host::kNv12Subtype;
  host::AsyncOperation<std::shared_ptr<host::FrameReader>> creation =
      session->createFrameReader(chosen->id, subtype);
  std::shared_ptr<host::FrameReader> reader = co_await creation;
  reader->setAcquisitionMode(host::AcquisitionMode::Realtime);
  {
    // Checking the flag and storing the reader under one lock leaves no gap: a stop flagged
    // earlier ends set-up here, and a later tear-down finds the reader.
    std::lock_guard lock(record->mutex);
    if (record->stopRequested) throw host::AsyncCanceled();
    record->frameReader = reader;
    record->frameArrivedToken = reader->addFrameArrived(std::move(frameHandler));
  }
  host::AsyncOperation<host::FrameReaderStartStatus> readerStart = reader->start();
  const host::FrameReaderStartStatus status = co_await readerStart;
  const bool started = status == host::FrameReaderStartStatus::Success;
  bool stopRequested = false;
  {
    std::lock_guard lock(record->mutex);
    record->readerStarted = started;
    stopRequested = record->stopRequested;
  }
  if (stopRequested) {
    // A stop came while the reader started; its tear-down may have run before.
    reader->stop();
    throw host::AsyncCanceled();
  }
  if (!started) report(error, kSetUpError, "Unable to start the frame reader");
}

// Returns an action that ends once the session is closed. A repeated call finds neither reader nor
// session and simply completes.
AsyncAction tearDownMediaCapture(std::shared_ptr<MediaCaptureInternal> record) {
  AsyncAction done = AsyncAction::started();
  auto work = [record, done] {
    // Copied out so that the reader is stopped without the lock, which the completion handler
    // takes itself.
    std::shared_ptr<host::FrameReader> reader;
    {
      std::lock_guard lock(record->mutex);
      reader = record->frameReader;
    }
    // Closes the session even when stopping the reader failed, and only then passes that error on.
    // Every status but Error counts as completed.
    auto finish = [record, done](AsyncStatus status, const host::AsyncError& failure) {
      std::shared_ptr<host::CaptureSession> session;
      {
        std::lock_guard lock(record->mutex);
        record->frameReader.reset();
        record->readerStarted = false;
        session = std::move(record->mediaCapture);
        record->mediaCapture.reset();
      }
      if (session) session->close();
      if (status == AsyncStatus::Error) {
        done.fail(failure.code, failure.message);
      } else {
        done.complete();
      }
    };
    // Set-up may have ended before it made a reader, yet its session still has to be closed.
    if (!reader) {
      finish(AsyncStatus::Completed, {});
      return;
    }
    AsyncAction stopped = reader->stop();
    stopped.setCompleted(
        [stopped, finish](AsyncStatus status) { finish(status, stopped.error()); });
  };
  std::shared_ptr<host::Dispatcher> dispatcher;
  {
    std::lock_guard lock(record->mutex);
    // The record holds the dispatcher weakly, so this is null if it is gone or set-up never stored
    // one.
    dispatcher = record->dispatcher.lock();
  }
  if (!dispatcher) dispatcher = mainDispatcher();
  if (dispatcher == nullptr || dispatcher->stopped()) {
    // Without a dispatcher the tear-down runs on a worker, so a stop always ends.
    std::thread(work).detach();
    return done;
  }
  AsyncAction queued = dispatcher->runAsync(work);
  // Work cancelled in the queue would leave the returned action pending for ever, so it runs on a
  // thread instead.
  queued.setCompleted([work](AsyncStatus status) {
    if (status == AsyncStatus::Canceled) std::thread(work).detach();
  });
  return done;
}

}  // namespace zentavio::platform
