#pragma once

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/layer.h"

namespace velmar {

// Halves a packed one-channel 8-bit image in both directions. The source is
// sourceWidth elements per row and sourceCount / sourceWidth rows; the destination
// receives floor(sourceWidth / 2) x floor(rows / 2) pixels, packed. Each output pixel
// averages its 2 x 2 block as avg(avg(a, c), avg(b, d)) with avg(p, q) = (p + q + 1) >> 1,
// a, b the upper and c, d the lower pair; an odd last column or row is ignored.
// Nothing is written when sourceWidth < 1. The packed form of the compute engine's halving
// kernel (cmp::halfSample, SSE2 over 16 output pixels at a time, bit-identical to
// halfsampleScalar).
void halfsample(unsigned char* destination, const unsigned char* source, int sourceWidth,
                int sourceCount);

// Plain per-pixel form of halfsample, the reference the vector form is tested against.
void halfsampleScalar(unsigned char* destination, const unsigned char* source, int sourceWidth,
                      int sourceCount);

// Reduces a packed one-channel image to a third in both directions, reading only the
// top-left 2 x 2 of each 3 x 3 block: (s00 + s10 + ((s11 + s00) >> 1) + s01) >> 2.
// Nothing is written when sourceWidth < 3 or sourceCount < 9.
void thirdsample(unsigned char* destination, const unsigned char* source, int sourceWidth,
                 int sourceCount);

// Resamples the source to width x height into the destination. Grey sources take the exact
// reductions where the ratio allows (same size: copy; 1/2, 1/3: plain loops; 1/4, 2/3: the
// compute engine's kernels); any other ratio, and colour sources, go through the image
// library's rescale (bilinear when shrinking the width, bicubic otherwise). Views whose
// stride differs from their width are read row by row; a destination that shares or
// overlaps the source's pixels receives the result in a new buffer.
void resize(const BaseLayer<unsigned char>& source, Layer<unsigned char>& destination, int width,
            int height);

}  // namespace velmar
