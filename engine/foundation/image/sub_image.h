#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/foundation/image/base_layer.h"

namespace velmar {

// A rectangle (x0, y0, width, height) of a grey parent layer, read in place: the parent's
// stride, one channel. Owns nothing; built on the stack around a parent that outlives it.
template <typename T>
class SubImage : public BaseLayer<T> {
 public:
  SubImage() = default;
  SubImage(int32_t x0, int32_t y0, int32_t width, int32_t height, const BaseLayer<T>& parent)
      : BaseLayer<T>(
            width, height, parent.stride, 1,
            parent.data + static_cast<std::ptrdiff_t>(y0) * parent.stride * parent.channels + x0,
            BufferType::Grey) {}
};

// A sparse reading of a larger grey parent as if it were reduced by `scale`: view pixel
// (x, y) reads the parent pixel at (trunc(x * scale), trunc(y * scale)) relative to the
// view's origin, clamped into the covered region of regionWidth x regionHeight parent
// pixels. Used as a detection mask at the resolution of a key frame's level 0.
template <typename T>
class ScaledSubImage : public SubImage<T> {
 public:
  using BaseLayer<T>::width;
  using BaseLayer<T>::height;
  using BaseLayer<T>::stride;
  using BaseLayer<T>::channels;
  using BaseLayer<T>::data;
  using BaseLayer<T>::bufferType;

  // Empty view: origin (0, 0), size 0, scale 1.
  ScaledSubImage() = default;

  // View of width x height pixels with its origin at view pixel (originX, originY).
  ScaledSubImage(int32_t x0, int32_t y0, int32_t w, int32_t h, const BaseLayer<T>& parent, float s)
      : scale(s),
        regionWidth(static_cast<int32_t>(static_cast<float>(w) * s)),
        regionHeight(static_cast<int32_t>(static_cast<float>(h) * s)),
        viewWidth(w),
        viewHeight(h),
        originX(x0),
        originY(y0),
        parentData(parent.data) {
    width = w;
    height = h;
    stride = parent.stride;
    channels = 1;
    bufferType = BufferType::Grey;
    const int32_t parentColumn = clampToRegion(x0, regionWidth);
    const int32_t parentRow = clampToRegion(y0, regionHeight);
    data = parent.data + static_cast<std::ptrdiff_t>(parentRow) * parent.stride * parent.channels +
           parentColumn;
  }

  const T* pixelAddress(int x, int y) const override {
    return data + clampToRegion(x, regionWidth) +
           static_cast<std::ptrdiff_t>(clampToRegion(y, regionHeight)) * stride;
  }
  T* pixelAddress(int x, int y) override {
    return data + clampToRegion(x, regionWidth) +
           static_cast<std::ptrdiff_t>(clampToRegion(y, regionHeight)) * stride;
  }

  float scale = 1.0f;        // parent pixels per view pixel
  int32_t regionWidth = 0;   // floor(width * scale): parent columns covered
  int32_t regionHeight = 0;  // floor(height * scale): parent rows covered
  int32_t viewWidth = 0;     // the requested width
  int32_t viewHeight = 0;    // the requested height
  int32_t originX = 0;       // in view pixels
  int32_t originY = 0;       // in view pixels
  T* parentData = nullptr;   // the parent's pixel (0, 0)

 private:
  // max(0, min(extent - 1, trunc(coordinate * scale))) in single precision.
  int32_t clampToRegion(int coordinate, int32_t extent) const {
    const int32_t scaled = static_cast<int32_t>(static_cast<float>(coordinate) * scale);
    return std::max<int32_t>(0, std::min<int32_t>(extent - 1, scaled));
  }
};

}  // namespace velmar
