#pragma once

#include <cstdint>

#include "engine/foundation/image/base_layer.h"

namespace velmar {

// A layer laid over foreign memory, typically a camera frame's plane: packed rows
// (stride == width), channels from the buffer type. Owns nothing and must not outlive the
// memory it wraps.
template <typename T>
class WrappedLayer : public BaseLayer<T> {
 public:
  WrappedLayer() = default;
  WrappedLayer(int32_t width, int32_t height, T* pixels, int32_t type = BufferType::Grey)
      : BaseLayer<T>(width, height, width, channelsForBufferType(storedBufferType(type)), pixels,
                     storedBufferType(type)) {}
};

}  // namespace velmar
