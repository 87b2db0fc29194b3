#pragma once

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/layer.h"

namespace velmar {

// Smoothing with an a x a window without its four corner pixels, from an integral image, so
// the cost per pixel does not depend on a: with n = (a - 1) / 2, each pixel at least n from
// every edge becomes (B_h + B_v) / (2 a (a - 2)) (integer division), B_h the sum over the
// a-wide, (a - 2)-high box and B_v over the (a - 2)-wide, a-high box around it (the inner
// block counts twice). With a = 3: (2 centre + left + right + up + down) / 6. Pixels within n
// of an edge are copied. `destination` becomes a grey layer of the source's size; it stays
// all zero when the source is narrower or lower than 3 pixels, not one-channel, or a < 3.
// Runs on the calling thread.
void crossBoxSmooth(const BaseLayer<unsigned char>& source, Layer<unsigned char>& destination,
                    int a);

}  // namespace velmar
