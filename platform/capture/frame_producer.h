#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture/capture_types.h"
#include "platform/system/async_operation.h"

namespace zentavio::platform::host {

class CoordinateSystem;

// The ground truth of a synthetic frame.
struct FrameTruth {
  // Camera-from-target, column-major 4x4; camera x right, y down, z forward; translation in
  // target units (the target's longer side is 1).
  std::array<float, 16> pose{};
  // The target image's corners (0,0), (w,0), (w,h), (0,h) in frame pixels.
  std::array<std::array<float, 2>, 4> corners{};
  // All four corners lie inside the frame (and in front of the camera).
  bool visible = false;
  FrameIntrinsics intrinsics;
};

// What a producer says about the frame it wrote.
struct ProducedFrame {
  // False when the source frame could not be read: nothing is delivered for it.
  bool readable = true;
  std::optional<FrameIntrinsics> intrinsics;
  std::optional<FrameTruth> truth;
  // A failure the capture session reports through its Failed event.
  std::optional<AsyncError> failure;
  // Damage the producer stepped over on its way to this frame (a packet that does not decode),
  // logged once as a warning; the frame itself is good.
  std::optional<std::string> warning;
};

// Test hooks for one frame: a frame reference without a video frame, a video frame without a
// bitmap, a bitmap whose copy fails, and a coordinate system on the frame with, optionally,
// its transform to one other system.
struct FrameHooks {
  bool withoutVideoFrame = false;
  bool withoutBitmap = false;
  bool failingCopy = false;
  bool withCoordinateSystem = false;
  std::shared_ptr<const CoordinateSystem> transformTarget;
  std::array<float, 16> transform{};  // M11..M44, row-vector form
};

// One observer call: it follows the return of the frame's FrameArrived handlers, on the
// producer's thread.
struct FrameObservation {
  int64_t deliveryIndex = -1;  // FrameArrived raises before this one; -1 for unreadable frames
  int64_t sourceIndex = 0;
  std::chrono::nanoseconds handlerTime{0};  // from raising FrameArrived to its return
  bool readable = true;
  const FrameTruth* truth = nullptr;  // synthetic frames only; valid during the call
};

// The source behind a device's colour frames. Every producer writes NV12 in BT.601 video range
// (rgbToNv12) at the size it was prepared for, into a buffer it is handed, and allocates
// nothing per frame once prepared. A producer serves one reader at a time; its calls come from
// that reader's producer thread.
class FrameProducer {
 public:
  virtual ~FrameProducer() = default;

  // Frames in a finite source; std::nullopt for an endless one.
  virtual std::optional<int64_t> frameCount() const = 0;
  // Frames of width x height follow (even sizes); false when the producer cannot make them.
  virtual bool prepare(int width, int height) = 0;
  // Writes source frame `index` as tight NV12 into `nv12` and describes it in `frame`.
  virtual void produce(int64_t index, uint8_t* nv12, ProducedFrame& frame) = 0;
};

}  // namespace zentavio::platform::host
