#pragma once

#include <cstdint>

namespace velmar {

// The zero-bordered integral image of the binary descriptor: `integral` has `integralWidth`
// columns and elementCount / integralWidth rows; row 0 and column 0 are 0, and element (x, y)
// for x, y >= 1 is the 32-bit sum of the source over its first x columns and first y rows. The
// source is integralWidth - 1 bytes wide (packed) and one row fewer than the integral. Exactly
// the integral's rows are written (one row: zeros only); elements past the last whole row are
// left alone.
void computeIntegralImage(uint32_t* integral, const unsigned char* source, int integralWidth,
                          int elementCount);

}  // namespace velmar
