#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture_clock.h"
#include "platform/capture/capture_types.h"
#include "platform/capture/device_controls.h"
#include "platform/capture/frame_producer.h"
#include "platform/system/async_operation.h"

namespace zentavio::platform::host {

class CaptureSession;
class FrameReader;

// One frame source of a device to install: its formats in the order the source lists them
// (the first is the current format until a session changes it).
struct SourceDescription {
  std::string id;
  StreamType streamType = StreamType::Record;
  SourceKind kind = SourceKind::Color;
  std::vector<SourceFormat> formats;
};

// A camera device to install: what enumeration and a capture session report about it, the
// producer behind its colour sources, its pace, and the installer's callbacks.
struct CaptureDeviceDescription {
  std::string id;    // UTF-8, kept as given; unique among installed devices
  std::string name;  // UTF-8, kept as given
  std::optional<Panel> panel;
  std::optional<uint32_t> focalLength35mm;  // horizontal, 35 mm equivalent, millimetres
  // When set, initialising a session on the device fails with this code and message.
  std::optional<AsyncError> accessRefusal;
  std::vector<SourceDescription> sources;
  // The device's zoom, focus, exposure, region-of-interest and torch controls; none by default.
  DeviceControlsDescription controls;
  std::shared_ptr<FrameProducer> producer;
  Pace pace = Pace::RealTime;
  // A finite source starts again at frame 0 after its last frame instead of ending.
  bool loop = false;
  // Paces real-time frames and times the handlers; a SteadyCaptureClock when null.
  std::shared_ptr<CaptureClock> clock;
  // Called on the producer's thread when a finite, non-looping source has passed its last frame.
  std::function<void()> finished;
  // Called on the producer's thread for every source frame once its handlers returned.
  std::function<void(const FrameObservation&)> observer;
  // Test hooks per source frame (see FrameHooks).
  std::function<FrameHooks(int64_t sourceIndex)> frameHooks;
};

// A back camera with one colour source listing `formats`, fed by `producer`; its 35 mm focal
// length follows the horizontal field of view when one is given.
// Visible outside libvelmar_api for the video library.
[[gnu::visibility("default")]] CaptureDeviceDescription describeProducerDevice(std::string id, std::string name,
                                                std::shared_ptr<FrameProducer> producer,
                                                std::vector<SourceFormat> formats,
                                                std::optional<double> fieldOfViewDegrees,
                                                Pace pace);

// The registry's record of one installed device, shared by the sessions and readers that use
// it. The streaming reader and the removed flag are guarded by mutex_.
class CaptureDevice {
 public:
  explicit CaptureDevice(CaptureDeviceDescription description);

  const CaptureDeviceDescription& description() const { return description_; }
  CaptureClock& clock() const { return *clock_; }
  // The controls' values, call log and failure switches, shared by the device's sessions.
  const std::shared_ptr<DeviceControlState>& controlState() const { return controlState_; }

  bool removed() const;
  // Makes `reader` the device's one streaming reader; false when another one streams or the
  // device was removed.
  bool claim(const std::shared_ptr<FrameReader>& reader);
  void release(const FrameReader* reader);
  void addSession(const std::shared_ptr<CaptureSession>& session);
  void removeSession(const CaptureSession* session);
  // Marks the device removed; returns the reader that streams now, if any.
  std::shared_ptr<FrameReader> markRemoved();
  // Raises Failed on every open session of the device.
  void raiseFailed(const AsyncError& error);

 private:
  const CaptureDeviceDescription description_;
  const std::shared_ptr<CaptureClock> clock_;
  const std::shared_ptr<DeviceControlState> controlState_;
  mutable std::mutex mutex_;
  bool removed_ = false;                                // guarded by mutex_
  std::weak_ptr<FrameReader> streaming_;                // guarded by mutex_
  std::vector<std::weak_ptr<CaptureSession>> sessions_;  // guarded by mutex_
};

// The process-wide registry of camera devices, in installation order; what device enumeration
// finds. Tests and applications install devices backed by producers here.
class CaptureDevices {
 public:
  // Installs a device; false with a reason for an empty or taken id, a colour source without a
  // producer, a source without formats, or a format whose size is not even and positive or whose frame rate is not a
  // positive fraction.
  static bool install(CaptureDeviceDescription description, std::string* reason = nullptr);
  // Removes a device; a reader streaming from it is stopped first (waited for, unless the call
  // comes from inside that reader's handler). False when no such device is installed.
  static bool remove(const std::string& id);
  static void removeAll();
  static std::vector<std::string> installedIds();
  static std::shared_ptr<CaptureDevice> find(const std::string& id);
  // The enumeration of the video-capture class: every installed device, in order.
  static AsyncOperation<std::vector<CaptureDeviceInfo>> findAll();
  // The device the VELMAR_CAMERA environment variable chooses (see camera_choice.h), read
  // once, at the first enumeration or look-up, and only when nothing was installed through
  // install() before. A value that chooses no device writes one line to standard error and
  // installs nothing; with the variable unset there is no camera.
  static void consultEnvironment();
  // For tests: the next enumeration reads VELMAR_CAMERA again, as if nothing had been installed.
  static void rearmEnvironment();
  // Raises Failed with this code and message on every open session of the device.
  static bool raiseFailed(const std::string& id, int32_t code, const std::string& message);

 private:
  static bool installDevice(CaptureDeviceDescription description, std::string* reason);
};

// A group of frame sources that one capture session can open together; ours is one device.
struct SourceGroup {
  std::string id;
  std::string displayName;
  std::vector<FrameSourceInfo> sourceInfos;
};

class SourceGroups {
 public:
  // One group per installed device, in installation order, with every source of the device.
  static AsyncOperation<std::vector<SourceGroup>> findAll();
};

}  // namespace zentavio::platform::host
