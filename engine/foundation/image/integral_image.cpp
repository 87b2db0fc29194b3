/*
 * Computes a summed-area table in one pass, adding each row's running sum to the entry directly
 * above, so every source pixel is read once.
 */
#include "engine/foundation/image/integral_image.h"

#include <cstddef>

namespace velmar {

template <typename T>
IntegralImage<T>::IntegralImage(const BaseLayer<unsigned char>& source)
    : Layer<T>(source.width, source.height, nullptr, BufferType::Grey) {
  const int32_t w = source.width;
  const int32_t h = source.height;
  const std::ptrdiff_t sourceRowStep = static_cast<std::ptrdiff_t>(source.stride) * source.channels;
  for (int32_t y = 0; y < h; ++y) {
    const unsigned char* sourceRow = source.data + y * sourceRowStep;
    T* out = this->row(y);
    const T* above = y > 0 ? this->row(y - 1) : nullptr;
    T rowSum = 0;
    for (int32_t x = 0; x < w; ++x) {
      rowSum += sourceRow[x];
      out[x] = above != nullptr ? static_cast<T>(above[x] + rowSum) : rowSum;
    }
  }
}

// The header declares this instantiation extern; another element type needs its own line here to
// link.
template class IntegralImage<unsigned int>;

}  // namespace velmar
