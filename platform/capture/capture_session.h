#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture_devices.h"
#include "platform/capture/capture_types.h"
#include "platform/capture/device_controls.h"
#include "platform/system/async_operation.h"
#include "platform/system/event.h"

namespace zentavio::platform::host {

class FrameReader;

// One frame source as a session sees it: its info, the formats it supports in the device's
// order, and its current format (the first listed until setFormat changes it). Guarded by its
// own mutex; shared by the session and its readers.
class FrameSource : public std::enable_shared_from_this<FrameSource> {
 public:
  FrameSource(FrameSourceInfo info, std::vector<SourceFormat> formats);

  const FrameSourceInfo& info() const { return info_; }
  const std::vector<SourceFormat>& supportedFormats() const { return formats_; }
  SourceFormat currentFormat() const;
  // Fails (E_INVALIDARG) for a format the source does not list; takes effect at the next
  // reader start.
  AsyncAction setFormat(const SourceFormat& format);

 private:
  const FrameSourceInfo info_;
  const std::vector<SourceFormat> formats_;
  mutable std::mutex mutex_;
  std::optional<SourceFormat> current_;  // guarded by mutex_
};

// Media capture on one device: initialised with a device id and settings, it offers the
// device's frame sources, its focal length and NV12 frame readers; Failed reports failures
// of the capture (from producers, or raised by tests). Close stops its readers.
class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  static std::shared_ptr<CaptureSession> create();
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // Fails with the device's refusal code and message, or with kNoDevice for an id no device
  // has, or when the session was initialised or closed before.
  AsyncAction initialize(const CaptureSessionSettings& settings);

  EventToken addFailed(std::function<void(const AsyncError&)> handler);
  bool removeFailed(EventToken token);
  void raiseFailed(const AsyncError& error);

  // The device's sources after initialisation, in the device's order; empty before.
  std::vector<std::shared_ptr<FrameSource>> frameSources() const;
  std::shared_ptr<FrameSource> frameSource(const std::string& sourceId) const;
  std::optional<uint32_t> horizontal35mmFocalLength() const;
  // The device's controls after initialisation; null before.
  std::shared_ptr<VideoDeviceController> videoDeviceController() const;
  // A reader of the source for the subtype (which start checks); fails for an unknown source
  // or an uninitialised or closed session.
  AsyncOperation<std::shared_ptr<FrameReader>> createFrameReader(const std::string& sourceId,
                                                                 const std::string& subtype);
  void close();
  bool closed() const;
  std::shared_ptr<CaptureDevice> device() const;

  static constexpr int32_t kNoDevice = -1072873821;     // 0xC00D36A3: no such capture device
  static constexpr int32_t kInvalidArgument = -2147024809;  // 0x80070057
  static constexpr int32_t kWrongState = -2147483634;       // 0x8000000E

 private:
  CaptureSession() = default;

  mutable std::mutex mutex_;
  std::shared_ptr<CaptureDevice> device_;              // guarded by mutex_
  std::vector<std::shared_ptr<FrameSource>> sources_;  // guarded by mutex_
  std::shared_ptr<VideoDeviceController> controller_;  // guarded by mutex_
  std::vector<std::weak_ptr<FrameReader>> readers_;    // guarded by mutex_
  bool initialized_ = false;                           // guarded by mutex_
  bool closed_ = false;                                // guarded by mutex_
  Event<const AsyncError&> failed_;
};

}  // namespace zentavio::platform::host
