#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/camera/camera_resolution.h"
#include "platform/camera/native_camera.h"
#include "platform/camera/native_camera_controls_internal.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/frame_reader.h"
#include "platform/system/async_operation.h"
#include "platform/system/dispatcher.h"
#include "sdk/core/camera_parameters.h"
#include "sdk/core/runtime_parameters.h"
#include "sdk/core/types/error.h"

namespace zentavio::platform {

class NativeCameraInternal;

// The record of one camera start: made by the module's start, filled by the set-up (dispatcher,
// session, camera, controls, field of view, reader, registration), emptied by the tear-down
// (reader, session). The set-up runs on the dispatcher while the module stops from application
// threads, so every changing field is guarded by `mutex`. Once `stopRequested` is set the
// set-up registers no frame handler and starts no reader.
struct MediaCaptureInternal {
  MediaCaptureInternal(std::shared_ptr<NativeCamera> camera, sdk::RuntimeParameters* runtimeParameters,
                       sdk::CameraParameters* cameraParameters, sdk::CameraPosition cameraPosition,
                       CameraResolution cameraResolution)
      : camera(std::move(camera)),
        runtimeParameters(runtimeParameters),
        cameraParameters(cameraParameters),
        cameraPosition(cameraPosition),
        cameraResolution(cameraResolution) {}

  mutable std::mutex mutex;
  std::shared_ptr<host::CaptureSession> mediaCapture;           // guarded by mutex
  std::shared_ptr<host::FrameReader> frameReader;               // guarded by mutex
  host::EventToken frameArrivedToken = 0;                       // guarded by mutex
  // Set before the reader starts and not changed afterwards.
  std::shared_ptr<NativeCamera> camera;                         // guarded by mutex
  float fieldOfView = 57.0f;                                    // degrees; guarded by mutex
  std::shared_ptr<NativeCameraControlsInternal> cameraControls;  // guarded by mutex
  sdk::RuntimeParameters* runtimeParameters;                    // not owned
  sdk::CameraParameters* cameraParameters;                      // not owned
  const sdk::CameraPosition cameraPosition;
  const CameraResolution cameraResolution;  // carried along, not read by the set-up
  std::weak_ptr<host::Dispatcher> dispatcher;                   // guarded by mutex
  bool readerStarted = false;                                   // guarded by mutex
  bool stopRequested = false;                                   // guarded by mutex
};

inline constexpr char kCameraModuleDomain[] = "com.zentavio.camera_module";

using CamerasCallback = std::function<void(std::vector<std::shared_ptr<NativeCameraInternal>>&&)>;
using ErrorCallback = std::function<void(sdk::Error&&)>;
using FrameHandler = std::function<void(host::FrameReader&)>;

// Every camera of the device with its formats, in device-id byte order, to `cameras` once at
// the end; one error per failing device, and error 1000 without a main view. Runs on the main
// view's dispatcher, where the callbacks are called.
host::AsyncAction enumerateCameras(CamerasCallback cameras, ErrorCallback error);

// Reports the first camera, in device-id order, at `position` with a format of the
// resolution's size, that format selected; nothing when none matches.
host::AsyncAction findMatchingCameraAsync(sdk::CameraPosition position, CameraResolution resolution,
                                          std::function<void(std::shared_ptr<NativeCamera>&&)> found,
                                          ErrorCallback error);

// Opens the record's camera (choosing one by position when it has none), creates its controls,
// measures its field of view, applies its selected format and starts an NV12 reader whose
// frames go to `frameHandler`. Ends Completed also after reporting an error, Error when a
// platform call failed, Canceled when cancelled or stopped meanwhile.
host::AsyncAction setUpMediaCapture(std::shared_ptr<MediaCaptureInternal> record,
                                    FrameHandler frameHandler, ErrorCallback error);

// Stops the record's reader and releases it and the session, on the record's dispatcher, or on
// a worker of its own when that dispatcher is gone.
host::AsyncAction tearDownMediaCapture(std::shared_ptr<MediaCaptureInternal> record);

// 2 atan(36 / (2 f)) in degrees for a 35 mm focal length f; 57 without one or for 0.
float fieldOfViewFromFocalLength(std::optional<uint32_t> focalLength35mm);

}  // namespace zentavio::platform
