#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture/capture_types.h"

namespace zentavio::platform::host {

// A byte array with byte access, borrowed from its owner: capacity fixed at creation, a
// settable length (the bytes in use), and the data pointer.
class ByteBuffer {
 public:
  ByteBuffer(uint8_t* data, uint32_t capacity) : data_(data), capacity_(capacity), length_(capacity) {}

  uint32_t capacity() const { return capacity_; }
  uint32_t length() const { return length_; }
  void setLength(uint32_t length) { length_ = length; }
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_;
  uint32_t capacity_;
  uint32_t length_;
};

// A coordinate system. A frame's system knows, per frame, its transform to at most one other
// system; an application's system is a plain object to be named as a target.
class CoordinateSystem {
 public:
  // 16 floats M11..M44 in row-vector form (translation in M41..M43); the identity for the
  // system itself; std::nullopt when no transform is known.
  std::optional<std::array<float, 16>> tryGetTransformTo(const CoordinateSystem& target) const;

  // The producer's side: the transform of the current frame.
  void setTransform(std::shared_ptr<const CoordinateSystem> target, const std::array<float, 16>& m);

 private:
  std::shared_ptr<const CoordinateSystem> target_;
  std::array<float, 16> transform_{};
};

// The pixels of a video frame: tight NV12 of the frame's size.
class FrameBitmap {
 public:
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  // Writes (h + h/2) x w bytes and sets the buffer's length; false, writing nothing, when the
  // buffer's capacity is shorter (or the frame's copy is made to fail).
  bool copyToBuffer(ByteBuffer& buffer) const;

 private:
  friend class FrameSlot;
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<uint8_t> pixels_;
  bool failCopy_ = false;
};

class VideoFrame {
 public:
  const std::optional<FrameIntrinsics>& cameraIntrinsics() const { return intrinsics_; }
  const SourceFormat& videoFormat() const { return format_; }
  // Null for a frame without a bitmap.
  const FrameBitmap* softwareBitmap() const { return hasBitmap_ ? &bitmap_ : nullptr; }

 private:
  friend class FrameSlot;
  std::optional<FrameIntrinsics> intrinsics_;
  SourceFormat format_;
  FrameBitmap bitmap_;
  bool hasBitmap_ = true;
};

// One reusable frame of a reader's pool. holders counts the FrameReferences to it and the
// reader's latest-frame slot; the producer refills only a slot nobody holds.
class FrameSlot {
 public:
  bool free() const { return holders_.load(std::memory_order_acquire) == 0; }

  // Producer side.
  uint8_t* prepare(const SourceFormat& format);
  void setIntrinsics(const std::optional<FrameIntrinsics>& intrinsics);
  void setHooks(int64_t sourceIndex, bool withoutVideoFrame, bool withoutBitmap, bool failingCopy,
                bool withCoordinateSystem);
  CoordinateSystem& coordinateSystem() { return coordinateSystem_; }

 private:
  friend class FrameReference;
  std::atomic<int> holders_{0};
  int64_t sourceIndex_ = 0;
  VideoFrame video_;
  bool hasVideo_ = true;
  CoordinateSystem coordinateSystem_;
  bool hasCoordinateSystem_ = false;
};

// A frame taken from a reader: its video frame (null for a frame without one), its coordinate
// system (null when it has none) and its source index. A handle: copies share the frame, which
// the reader reuses once no handle remains. Empty when default-constructed.
class FrameReference {
 public:
  FrameReference() = default;
  explicit FrameReference(std::shared_ptr<FrameSlot> slot);
  FrameReference(const FrameReference& other);
  FrameReference(FrameReference&& other) noexcept;
  FrameReference& operator=(FrameReference other) noexcept;
  ~FrameReference();

  explicit operator bool() const { return slot_ != nullptr; }
  const VideoFrame* videoMediaFrame() const;
  const CoordinateSystem* coordinateSystem() const;
  int64_t sourceIndex() const { return slot_->sourceIndex_; }

 private:
  std::shared_ptr<FrameSlot> slot_;
};

}  // namespace zentavio::platform::host
