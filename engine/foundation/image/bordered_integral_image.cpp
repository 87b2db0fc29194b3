/*
 * Builds a zero-bordered summed-area table in one pass, adding each row's running sum to the entry
 * above.
 */
#include "engine/foundation/image/bordered_integral_image.h"

#include <cstddef>
#include <cstring>

namespace velmar {

void computeIntegralImage(uint32_t* integral, const unsigned char* source, int integralWidth,
                          int elementCount) {
  if (integralWidth <= 0 || elementCount < integralWidth) return;
  const int rows = elementCount / integralWidth;
  const int sourceWidth = integralWidth - 1;
  std::memset(integral, 0, sizeof(uint32_t) * static_cast<std::size_t>(integralWidth));
  for (int y = 1; y < rows; ++y) {
    uint32_t* out = integral + static_cast<std::ptrdiff_t>(y) * integralWidth;
    const uint32_t* above = out - integralWidth;
    const unsigned char* in = source + static_cast<std::ptrdiff_t>(y - 1) * sourceWidth;
    uint32_t rowSum = 0;
    out[0] = 0;
    for (int x = 1; x < integralWidth; ++x) {
      rowSum += in[x - 1];
      // For source rows 1 2 and 3 4, the last entry is 3 from above plus the row sum 7, giving 10.
      out[x] = above[x] + rowSum;
    }
  }
}

}  // namespace velmar
