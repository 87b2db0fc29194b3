/*
 * Implements the frames that a producer fills and an application reads. The producer side writes
 * through FrameSlot (prepare, setIntrinsics, setHooks), and the application side reads through
 * FrameReference, whose constructors and destructor keep the slot's holder count. Pointers handed
 * out by a reference point into the slot, so they are good only while some handle still holds it.
 */
#include "platform/capture/video_frame.h"

#include <cstring>

#include "platform/capture/nv12.h"

namespace zentavio::platform::host {

std::optional<std::array<float, 16>> CoordinateSystem::tryGetTransformTo(
    const CoordinateSystem& target) const {
  if (&target == this) {
    return std::array<float, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  }
  // Systems are matched by address, not by content. Owning the target keeps its address from being
  // reused by another object while the transform is stored.
  if (target_ != nullptr && target_.get() == &target) return transform_;
  return std::nullopt;
}

void CoordinateSystem::setTransform(std::shared_ptr<const CoordinateSystem> target,
                                    const std::array<float, 16>& m) {
  target_ = std::move(target);
  transform_ = m;
}

bool FrameBitmap::copyToBuffer(ByteBuffer& buffer) const {
  const std::size_t size = nv12ByteSize(width_, height_);
  // All checks come before the copy, so a refused buffer keeps its bytes and its length. A 64 x 48
  // frame needs 64 * 72 = 4608 bytes.
  if (failCopy_ || buffer.capacity() < size || buffer.data() == nullptr) return false;
  std::memcpy(buffer.data(), pixels_.data(), size);
  buffer.setLength(static_cast<uint32_t>(size));
  return true;
}

uint8_t* FrameSlot::prepare(const SourceFormat& format) {
  video_.format_ = format;
  video_.bitmap_.width_ = format.width;
  video_.bitmap_.height_ = format.height;
  // Reuses the storage when the size is unchanged; a change may move it, so fetch the pointer anew
  // for each fill.
  video_.bitmap_.pixels_.resize(nv12ByteSize(format.width, format.height));
  return video_.bitmap_.pixels_.data();
}

void FrameSlot::setIntrinsics(const std::optional<FrameIntrinsics>& intrinsics) {
  video_.intrinsics_ = intrinsics;
}

void FrameSlot::setHooks(int64_t sourceIndex, bool withoutVideoFrame, bool withoutBitmap,
                         bool failingCopy, bool withCoordinateSystem) {
  sourceIndex_ = sourceIndex;
  hasVideo_ = !withoutVideoFrame;
  video_.hasBitmap_ = !withoutBitmap;
  video_.bitmap_.failCopy_ = failingCopy;
  hasCoordinateSystem_ = withCoordinateSystem;
  // Drops the transform of an earlier fill, and with it the slot's share in the target system.
  if (!withCoordinateSystem) coordinateSystem_.setTransform(nullptr, {});
}

FrameReference::FrameReference(std::shared_ptr<FrameSlot> slot) : slot_(std::move(slot)) {
  if (slot_) slot_->holders_.fetch_add(1, std::memory_order_relaxed);
}

FrameReference::FrameReference(const FrameReference& other) : slot_(other.slot_) {
  if (slot_) slot_->holders_.fetch_add(1, std::memory_order_relaxed);
}

// The count stays as it is: the hold passes over, and the emptied source releases nothing in its
// destructor.
FrameReference::FrameReference(FrameReference&& other) noexcept : slot_(std::move(other.slot_)) {}

// The by-value parameter already carries its own hold; after the swap its destructor releases the
// old slot, which also makes self-assignment harmless.
FrameReference& FrameReference::operator=(FrameReference other) noexcept {
  std::swap(slot_, other.slot_);
  return *this;
}

FrameReference::~FrameReference() {
  // The release half pairs with the acquire load in FrameSlot::free(), so this holder's reads are
  // finished before the producer sees the slot as free and refills it.
  if (slot_) slot_->holders_.fetch_sub(1, std::memory_order_acq_rel);
}

const VideoFrame* FrameReference::videoMediaFrame() const {
  return slot_ && slot_->hasVideo_ ? &slot_->video_ : nullptr;
}

const CoordinateSystem* FrameReference::coordinateSystem() const {
  return slot_ && slot_->hasCoordinateSystem_ ? &slot_->coordinateSystem_ : nullptr;
}

}  // namespace zentavio::platform::host
