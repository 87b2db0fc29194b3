#pragma once

#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>

namespace zentavio::platform::host {

// The only output subtype our capture layer produces.
inline constexpr char kNv12Subtype[] = "NV12";

// One format a frame source can deliver: size, frame rate as a fraction and pixel subtype.
struct SourceFormat {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t frameRateNumerator = 0;
  uint32_t frameRateDenominator = 1;
  std::string subtype = kNv12Subtype;

  bool operator==(const SourceFormat& other) const = default;
};

// An NV12 format whose frame rate is `rate` frames per second in thousandths, reduced
// (30 gives 30/1, 12.5 gives 25/2, 29.97 gives 2997/100). The rate must be positive and
// below four million.
inline SourceFormat nv12FormatAtRate(int32_t width, int32_t height, double rate) {
  const auto numerator = static_cast<uint32_t>(std::lround(rate * 1000.0));
  const uint32_t divisor = std::gcd(numerator, uint32_t{1000});
  return SourceFormat{width, height, numerator / divisor, 1000 / divisor, kNv12Subtype};
}

enum class StreamType : int32_t { Preview = 0, Record = 1 };
enum class SourceKind : int32_t { Custom = 0, Color = 1, Infrared = 2, Depth = 3 };
// Where a device sits in its enclosure.
enum class Panel : int32_t { Unknown = 0, Front = 1, Back = 2, Top = 3, Bottom = 4, Left = 5, Right = 6 };

// One frame source of a device as enumeration reports it.
struct FrameSourceInfo {
  std::string id;
  StreamType streamType = StreamType::Record;
  SourceKind kind = SourceKind::Color;
  std::string deviceId;
};

// One device of the video-capture class: id and name (UTF-8, as installed) and its panel when
// the device knows it.
struct CaptureDeviceInfo {
  std::string id;
  std::string name;
  std::optional<Panel> panel;
};

// A frame's lens in pixels.
struct FrameIntrinsics {
  float fx = 0.0f;
  float fy = 0.0f;
  float cx = 0.0f;
  float cy = 0.0f;
};

enum class SharingMode : int32_t { ExclusiveControl = 0, SharedReadOnly = 1 };
enum class MemoryPreference : int32_t { Auto = 0, Cpu = 1 };
enum class StreamingCaptureMode : int32_t { AudioAndVideo = 0, Audio = 1, Video = 2 };

// What CaptureSession::initialize is given.
struct CaptureSessionSettings {
  std::string videoDeviceId;
  SharingMode sharingMode = SharingMode::ExclusiveControl;
  MemoryPreference memoryPreference = MemoryPreference::Cpu;
  StreamingCaptureMode streamingCaptureMode = StreamingCaptureMode::Video;
};

// How a device paces its frames.
enum class Pace : int32_t {
  // Frame k is due at start + k / rate on the device's clock; frames whose time passed while a
  // handler ran are skipped.
  RealTime = 0,
  // The next frame comes as soon as the previous handler returned; every frame once, in order.
  LockStep = 1,
};

}  // namespace zentavio::platform::host
