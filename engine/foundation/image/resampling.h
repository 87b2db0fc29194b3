#pragma once

namespace velmar {

// Halves a packed one-channel 8-bit image in both directions. The source is
// sourceWidth elements per row and sourceCount / sourceWidth rows; the destination
// receives floor(sourceWidth / 2) x floor(rows / 2) pixels, packed. Each output pixel
// averages its 2 x 2 block as avg(avg(a, c), avg(b, d)) with avg(p, q) = (p + q + 1) >> 1,
// a, b the upper and c, d the lower pair; an odd last column or row is ignored.
// Nothing is written when sourceWidth < 1. Runs SSE2 over 16 output pixels at a time;
// the result is bit-identical to halfsampleScalar.
void halfsample(unsigned char* destination, const unsigned char* source, int sourceWidth,
                int sourceCount);

// Plain per-pixel form of halfsample, the reference the vector form is tested against.
void halfsampleScalar(unsigned char* destination, const unsigned char* source, int sourceWidth,
                      int sourceCount);

}  // namespace velmar
