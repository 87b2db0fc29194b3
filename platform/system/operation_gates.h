#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/system/async_operation.h"

namespace zentavio::platform::host {

// The asynchronous operations of the platform layer that a test can hold or fail.
enum class GatedOperation : int32_t {
  FindDevices = 0,        // CaptureDevices::findAll
  FindSourceGroups,       // SourceGroups::findAll
  InitializeSession,      // CaptureSession::initialize
  SetSourceFormat,        // FrameSource::setFormat
  CreateFrameReader,      // CaptureSession::createFrameReader
  StartFrameReader,       // FrameReader::start
  StopFrameReader,        // FrameReader::stop
  DeviceControl,          // the asynchronous operations of a device's controls
  Count
};

// Process-wide switches that let tests order and break the layer's operations. An operation
// started while its kind is held stays Started until release(), which then finishes the held
// ones in start order on the releasing thread; cancelling a held operation ends it Canceled at
// once and its work never runs. An operation started while its kind fails ends with that
// code and message instead of doing its work. Without switches operations finish before they
// are returned.
class OperationGates {
 public:
  static void hold(GatedOperation kind);
  static void release(GatedOperation kind);
  static void fail(GatedOperation kind, int32_t code, std::string message);
  static void stopFailing(GatedOperation kind);
  // Releases every held operation and clears every switch.
  static void reset();
  // Operations of the kind held now (for tests that wait until one is pending).
  static int heldCount(GatedOperation kind);

  // The layer's side: runs `work` (which ends `state`) now, later, or never, as the switches
  // say. `work` is skipped when the operation has ended meanwhile.
  static void run(GatedOperation kind, std::shared_ptr<detail::AsyncStateBase> state,
                  std::function<void()> work);
};

}  // namespace zentavio::platform::host
