#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/capture_devices.h"
#include "platform/capture/video_frame.h"
#include "platform/system/async_operation.h"
#include "platform/system/event.h"

namespace zentavio::platform::host {

class CaptureSession;
class FrameSource;

enum class AcquisitionMode : int32_t { Realtime = 0, Buffered = 1 };

enum class FrameReaderStartStatus : int32_t {
  Success = 0,
  UnknownFailure = 1,
  DeviceNotAvailable = 2,
  OutputFormatNotSupported = 3,
  ExclusiveControlNotAvailable = 4,
};

// Reads NV12 frames of one source. A started reader runs the device's producer on a thread of
// its own: it fills the reader's one latest-frame slot (the newest frame wins) and raises
// FrameArrived synchronously on that thread, so frames that come due while a handler runs are
// dropped. Frame buffers are pooled: steady delivery allocates nothing. Both acquisition modes
// keep the one slot. A running reader keeps itself alive until it has stopped.
class FrameReader : public std::enable_shared_from_this<FrameReader> {
 public:
  static std::shared_ptr<FrameReader> create(const std::shared_ptr<CaptureSession>& session,
                                             std::shared_ptr<CaptureDevice> device,
                                             std::shared_ptr<FrameSource> source,
                                             std::string subtype);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  AcquisitionMode acquisitionMode() const;
  void setAcquisitionMode(AcquisitionMode mode);

  // See Event for when removal returns.
  EventToken addFrameArrived(std::function<void(FrameReader&)> handler);
  bool removeFrameArrived(EventToken token);
  // Removals from other threads waiting for a handler call to return (for tests).
  int frameArrivedRemovalsWaiting() const { return frameArrived_.removalsWaiting(); }

  // Success (also for a running reader), DeviceNotAvailable (device removed, session closed,
  // no producer), OutputFormatNotSupported (a subtype other than NV12) or
  // ExclusiveControlNotAvailable (another reader streams from the device).
  AsyncOperation<FrameReaderStartStatus> start();
  // Completes once the producer thread has ended: after the handler in progress returned.
  // Callable from inside the reader's own handler.
  AsyncAction stop();
  // Stops and waits for the end, except from the reader's own thread.
  void stopAndWait();
  bool running() const;
  // The device's pace: lock-step readers deliver every frame once, in order.
  Pace pace() const;

  // Takes the newest frame out of the slot; empty when there is none.
  FrameReference tryAcquireLatestFrame();

 private:
  FrameReader(std::weak_ptr<CaptureSession> session, std::shared_ptr<CaptureDevice> device,
              std::shared_ptr<FrameSource> source, std::string subtype);
  FrameReaderStartStatus startNow();
  void requestStop(const AsyncAction& done);
  void pump(std::shared_ptr<FrameReader> self, std::stop_token stop, SourceFormat format);
  void streamFrames(const std::stop_token& stop, const SourceFormat& format);
  std::shared_ptr<FrameSlot> freeSlot();

  const std::weak_ptr<CaptureSession> session_;
  const std::shared_ptr<CaptureDevice> device_;
  const std::shared_ptr<FrameSource> source_;
  const std::string subtype_;
  Event<FrameReader&> frameArrived_;

  mutable std::mutex mutex_;
  AcquisitionMode mode_ = AcquisitionMode::Realtime;  // guarded by mutex_
  bool running_ = false;                              // guarded by mutex_
  FrameReference latest_;                             // guarded by mutex_
  std::vector<AsyncAction> pendingStops_;             // guarded by mutex_
  std::stop_source stopSource_;                       // guarded by mutex_
  std::thread thread_;                                // guarded by mutex_
  std::thread::id threadId_;                          // guarded by mutex_

  std::vector<std::shared_ptr<FrameSlot>> slots_;  // the producer thread's
};

}  // namespace zentavio::platform::host
