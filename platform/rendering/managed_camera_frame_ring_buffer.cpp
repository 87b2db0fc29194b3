/*
 * Keeps recent camera frames in a fixed ring indexed by frame id, all under one mutex. push relies
 * on ids that rise by one, and get finds a frame again by the same modulo.
 */
#include "platform/rendering/managed_camera_frame_ring_buffer.h"

#include <cstdlib>

#include "engine/foundation/logging/logging.h"

namespace zentavio::platform {

// A capacity of 0 becomes 1, so the modulo in slotOf never divides by zero.
ManagedCameraFrameRingBuffer::ManagedCameraFrameRingBuffer(size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), slots_(capacity_) {}

size_t ManagedCameraFrameRingBuffer::slotOf(int frameId) const {
  if (frameId < 0) {
    velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                       "A camera frame id cannot be negative: %d", frameId);
    std::abort();
  }
  return static_cast<size_t>(frameId) % capacity_;
}

void ManagedCameraFrameRingBuffer::push(const sdk::ManagedCameraFrame& frame) {
  std::lock_guard lock(mutex_);
  const int frameId = frame.getFrameId();
  ++newestFrameId_;
  // After 7, id 8 carries on, while 10 or a second 7 empties the ring first. After clear, id 0
  // carries on from -1.
  if (newestFrameId_ != frameId) {
    newestFrameId_ = frameId;
    for (std::shared_ptr<sdk::ManagedCameraFrame>& slot : slots_) slot.reset();
  }
  const size_t slot = slotOf(frameId);
  frame.retainData();
  slots_[slot] = std::make_shared<sdk::ManagedCameraFrame>(frame);
}

std::shared_ptr<sdk::ManagedCameraFrame> ManagedCameraFrameRingBuffer::get(
    int wantedFrameId) const {
  std::lock_guard lock(mutex_);
  if (newestFrameId_ < 0) return nullptr;
  const int index =
      (wantedFrameId >= 0 && wantedFrameId <= newestFrameId_) ? wantedFrameId : newestFrameId_;
  // With capacity 5 and ids 8 to 12 kept, asking for 6 looks in slot 1 and returns frame 11.
  return slots_[slotOf(index)];
}

void ManagedCameraFrameRingBuffer::clear() {
  std::lock_guard lock(mutex_);
  for (std::shared_ptr<sdk::ManagedCameraFrame>& slot : slots_) slot.reset();
  newestFrameId_ = -1;
}

int ManagedCameraFrameRingBuffer::newestFrameId() const {
  std::lock_guard lock(mutex_);
  return newestFrameId_;
}

}  // namespace zentavio::platform
