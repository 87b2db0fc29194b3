#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/core/types/camera_frame.h"

namespace zentavio::platform {

// The newest camera frames by frame id, so that rendering draws the frame whose tracking results
// are current rather than the last one delivered. Frame id n lives in slot n mod capacity; a jump
// in the id sequence (a camera restart, a skipped frame) discards every kept frame. Holds shared
// references only: pushing copies no pixel data.
//
// Threads: push on the delivering thread, get on the render thread, clear on the threads that
// change the camera or its frame size; all under one mutex. A frame handed out stays alive while
// its holder keeps it, even when push replaces its slot.
class ManagedCameraFrameRingBuffer {
 public:
  explicit ManagedCameraFrameRingBuffer(size_t capacity = 5);
  ManagedCameraFrameRingBuffer(const ManagedCameraFrameRingBuffer&) = delete;
  ManagedCameraFrameRingBuffer& operator=(const ManagedCameraFrameRingBuffer&) = delete;

  // Retains the frame's data and keeps a shared copy in its slot. A negative frame id ends the
  // process (it cannot name a slot).
  void push(const sdk::ManagedCameraFrame& frame);
  // The kept frame of `wantedFrameId`: the newest for a negative id or one newer than the
  // newest; for an id older than the kept ones, whatever occupies its slot now. Empty when the
  // ring is empty or the slot was emptied.
  std::shared_ptr<sdk::ManagedCameraFrame> get(int wantedFrameId) const;
  void clear();

  size_t capacity() const { return capacity_; }
  int newestFrameId() const;

 private:
  size_t slotOf(int frameId) const;

  const size_t capacity_;
  mutable std::mutex mutex_;  // guards the two below
  int newestFrameId_ = -1;
  std::vector<std::shared_ptr<sdk::ManagedCameraFrame>> slots_;
};

}  // namespace zentavio::platform
