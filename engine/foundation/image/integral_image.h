#pragma once

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/layer.h"

namespace velmar {

// Summed-area table of an 8-bit grey layer: element (x, y) is the sum of source pixels
// (0..x, 0..y), in 32-bit arithmetic that wraps past 2^32. Same size as the source, grey.
template <typename T>
class IntegralImage : public Layer<T> {
 public:
  IntegralImage() = default;
  explicit IntegralImage(const BaseLayer<unsigned char>& source);
};

extern template class IntegralImage<unsigned int>;

}  // namespace velmar
