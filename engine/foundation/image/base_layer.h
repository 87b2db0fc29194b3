#pragma once

#include <cstddef>
#include <cstdint>

namespace velmar {

// Buffer-type codes of a layer: the channel layout of its pixels.
namespace BufferType {
inline constexpr int32_t Rgb = 1;   // 3 interleaved channels
inline constexpr int32_t Rgba = 2;  // 4 interleaved channels
inline constexpr int32_t Grey = 3;  // 1 channel
}  // namespace BufferType

// The code a layer stores for a requested buffer type: 0 becomes grey, others stay.
constexpr int32_t storedBufferType(int32_t bufferType) {
  return bufferType == 0 ? BufferType::Grey : bufferType;
}

// Elements per pixel implied by a buffer type: 3 for RGB, 4 for RGBA, 1 otherwise.
constexpr int32_t channelsForBufferType(int32_t bufferType) {
  return bufferType == BufferType::Rgb ? 3 : (bufferType == BufferType::Rgba ? 4 : 1);
}

// Geometry of an image plane over pixels it does not own: the common base through which
// every kernel, detector and tracker reads owning layers and views alike. Pixel (x, y)
// starts (x + y * stride) * channels elements after data; nothing is bounds-checked.
template <typename T>
class BaseLayer {
 public:
  BaseLayer() = default;
  BaseLayer(int32_t width, int32_t height, int32_t stride, int32_t channels, T* data,
            int32_t bufferType)
      : width(width),
        height(height),
        stride(stride),
        channels(channels),
        data(data),
        bufferType(bufferType) {}
  BaseLayer(const BaseLayer&) = default;
  BaseLayer& operator=(const BaseLayer&) = default;
  virtual ~BaseLayer() = default;

  virtual const T* pixelAddress(int x, int y) const {
    return data +
           (static_cast<std::ptrdiff_t>(x) + static_cast<std::ptrdiff_t>(y) * stride) * channels;
  }
  virtual T* pixelAddress(int x, int y) {
    return data +
           (static_cast<std::ptrdiff_t>(x) + static_cast<std::ptrdiff_t>(y) * stride) * channels;
  }

  int32_t width = 0;   // pixels per row
  int32_t height = 0;  // rows
  int32_t stride = 0;  // row length in pixels; the row step in elements is stride * channels
  int32_t channels = 1;
  T* data = nullptr;  // element (0, 0); not owned here
  int32_t bufferType = BufferType::Grey;
};

// True when the layer has pixels to read: height x stride x channels is not 0 and data is set.
// A mask without pixels means "no mask".
template <typename T>
bool hasPixels(const BaseLayer<T>& layer) {
  return static_cast<int64_t>(layer.height) * layer.stride * layer.channels != 0 &&
         layer.data != nullptr;
}

}  // namespace velmar
