#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/serialization/serializable.h"
#include "engine/foundation/serialization/variant.h"

namespace zentavio::sdk {
class ManagedCameraFrame;
}

namespace velmar {

// Releases a pixel buffer with the C allocator.
struct PixelBufferDeleter {
  void operator()(void* pixels) const { std::free(pixels); }
};

// An owning image plane: width x height x channels packed elements (stride == width) in a
// reference-counted buffer. Copies share the buffer, so a write through one copy is seen
// through the others; assign() with a new geometry detaches only the assigned layer.
// Persists as "width", "height", "bufferType" and the packed pixels as the blob "data".
// Not locked: a layer and the copies sharing its buffer belong to one thread at a time.
template <typename T>
class Layer : public BaseLayer<T>, public Serializable {
  // Elements are plain values copied as bytes (std::pair<short, short> included).
  static_assert(std::is_trivially_copy_constructible_v<T> && std::is_trivially_destructible_v<T>,
                "layer elements are copied as bytes");

 public:
  using BaseLayer<T>::width;
  using BaseLayer<T>::height;
  using BaseLayer<T>::stride;
  using BaseLayer<T>::channels;
  using BaseLayer<T>::data;
  using BaseLayer<T>::bufferType;

  // Empty grey layer without pixels.
  Layer() = default;

  // A new buffer of width x height pixels, channels from the buffer type (0 is stored as
  // grey); the packed source is copied in, or the pixels are zeroed when source is null.
  // Throws std::invalid_argument for a negative size, std::bad_alloc when the buffer cannot
  // be had.
  Layer(int32_t w, int32_t h, const T* source = nullptr, int32_t type = BufferType::Grey) {
    assign(w, h, source, 0, type);
  }

  Layer(const Layer& other) : BaseLayer<T>(other), Serializable(other), buffer_(other.buffer_) {}
  Layer& operator=(const Layer& other) {
    BaseLayer<T>::operator=(other);
    Serializable::operator=(other);
    buffer_ = other.buffer_;
    return *this;
  }
  ~Layer() override = default;

  // Gives the layer w x h pixels of the buffer type (0 stored as grey). A new buffer is
  // made when w differs from stride, h from height or type (as given) from bufferType;
  // otherwise the shared buffer is overwritten in place. Source rows are sourceStride
  // elements apart (0: packed); without a source the pixels are zeroed.
  void assign(int32_t w, int32_t h, const T* source, int32_t sourceStride, int32_t type) {
    if (w < 0 || h < 0) throw std::invalid_argument("negative layer size");
    // Keeps the previous pixels alive while the source may point into them.
    std::shared_ptr<T> previous = buffer_;
    if (w != stride || h != height || type != bufferType) {
      const int32_t newChannels = channelsForBufferType(storedBufferType(type));
      buffer_ = allocatePixels(checkedElementCount(w, h, newChannels));
      stride = w;
      height = h;
      bufferType = storedBufferType(type);
      channels = newChannels;
      data = buffer_.get();
    }
    width = w;
    if (w == 0 || h == 0) return;
    const std::size_t rowElements = static_cast<std::size_t>(w) * channels;
    if (source == nullptr) {
      std::memset(static_cast<void*>(data), 0, rowElements * h * sizeof(T));
    } else if (sourceStride != 0 && sourceStride != w) {
      for (int32_t row = 0; row < h; ++row) {
        std::memmove(static_cast<void*>(data + static_cast<std::size_t>(row) * channels * stride),
                     source + static_cast<std::ptrdiff_t>(row) * sourceStride,
                     rowElements * sizeof(T));
      }
    } else {
      std::memmove(static_cast<void*>(data), source, rowElements * h * sizeof(T));
    }
  }

  // Writes the three sizes as ints and the width x height x channels elements, little
  // endian and packed, as "data" (empty while the cache skips content).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    dictionary["width"].setInt(width);
    dictionary["height"].setInt(height);
    dictionary["bufferType"].setInt(bufferType);
    dictionary["data"].setBytes(data, elementCount() * sizeof(T), cache);
  }

  // Reads the members back. Missing "width", "height" or "bufferType" (or "data" with a
  // positive size) throws std::out_of_range "invalid map<K, T> key". A width or height of
  // 0 or less, a size whose element count overflows, or a blob shorter than the pixels it
  // must hold (such as the empty blob of a content-less write) leaves the layer unchanged.
  void deserialize(VariantMap& dictionary, SerializerCache& /*cache*/) override {
    const int32_t w = requiredMember(dictionary, "width").asInt();
    const int32_t h = requiredMember(dictionary, "height").asInt();
    const int32_t type = requiredMember(dictionary, "bufferType").asInt();
    if (w <= 0 || h <= 0) return;
    const std::vector<char>* blob = requiredMember(dictionary, "data").asBytes();
    const int32_t c = channelsForBufferType(storedBufferType(type));
    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::size_t available = blob == nullptr ? 0 : blob->size() / sizeof(T);
    if (available / pixels < static_cast<std::size_t>(c)) return;
    assign(w, h, reinterpret_cast<const T*>(blob->data()), 0, type);
  }

  // First element of row y.
  T* row(int32_t y) { return data + static_cast<std::ptrdiff_t>(channels) * stride * y; }
  const T* row(int32_t y) const {
    return data + static_cast<std::ptrdiff_t>(channels) * stride * y;
  }

  // A new layer holding the w x h region whose top-left pixel is (x, y), each pixel repeated
  // zoom x zoom times (zoom 1: a plain copy). An empty layer when the region does not lie
  // inside this one or zoom is below 1.
  Layer crop(int32_t x, int32_t y, int32_t w, int32_t h, int32_t zoom = 1) const {
    Layer result;
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || zoom < 1 || w > width - x || h > height - y) {
      return result;
    }
    if (zoom == 1) {
      result.assign(w, h, row(y) + static_cast<std::ptrdiff_t>(x) * channels, stride * channels,
                    bufferType);
      return result;
    }
    result.assign(w * zoom, h * zoom, nullptr, 0, bufferType);
    for (int32_t j = 0; j < h * zoom; ++j) {
      const T* source = row(y + j / zoom) + static_cast<std::ptrdiff_t>(x) * channels;
      T* target = result.row(j);
      for (int32_t i = 0; i < w * zoom; ++i) {
        std::memcpy(static_cast<void*>(target + static_cast<std::ptrdiff_t>(i) * channels),
                    source + static_cast<std::ptrdiff_t>(i / zoom) * channels,
                    sizeof(T) * static_cast<std::size_t>(channels));
      }
    }
    return result;
  }

  // width x height x channels: the elements the buffer holds.
  std::size_t elementCount() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
           static_cast<std::size_t>(channels);
  }

  // True when both layers hold the same pixel buffer.
  bool sharesBufferWith(const Layer& other) const {
    return buffer_ != nullptr && buffer_ == other.buffer_;
  }
  long useCount() const { return buffer_.use_count(); }

  // Element count of a w x h x c buffer; std::bad_alloc when it cannot be addressed.
  static std::size_t checkedElementCount(int32_t w, int32_t h, int32_t c) {
    const std::size_t limit =
        static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T);
    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    if (c <= 0 || (pixels != 0 && limit / pixels < static_cast<std::size_t>(c))) {
      throw std::bad_alloc();
    }
    return pixels * static_cast<std::size_t>(c);
  }

 private:
  static std::shared_ptr<T> allocatePixels(std::size_t count) {
    if (count == 0) return std::shared_ptr<T>();
    void* pixels = std::malloc(count * sizeof(T));
    if (pixels == nullptr) throw std::bad_alloc();
    return std::shared_ptr<T>(static_cast<T*>(pixels), PixelBufferDeleter());
  }

  std::shared_ptr<T> buffer_;  // shared with copies; null for an empty layer
};

// An owning image; behaves and persists exactly as its Layer. Grey camera images, pyramid
// levels and target images are Image<unsigned char>.
template <typename T>
class Image : public Layer<T> {
 public:
  using Layer<T>::Layer;
  Image() = default;
  Image(const Layer<T>& layer) : Layer<T>(layer) {}  // NOLINT: shares the layer's buffer

  // A three-byte colour copy of a camera frame (defined for unsigned char only; see
  // camera_frame_image.cpp): grey, NV12 and RGB frames convert, anything else or a frame
  // whose planes are missing or shorter than its size needs gives the empty image.
  static Image<unsigned char> fromCameraFrame(const zentavio::sdk::ManagedCameraFrame& frame);
};

template <>
Image<unsigned char> Image<unsigned char>::fromCameraFrame(
    const zentavio::sdk::ManagedCameraFrame& frame);

}  // namespace velmar
