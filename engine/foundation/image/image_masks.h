#pragma once

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/layer.h"

namespace velmar {

// Mask of the white background around a target: `destination` becomes a grey layer of the
// source's size holding 0 on every white (255) region 4-connected to one of the four image
// corners and 255 elsewhere. Used by the recognisers to ignore the paper around a printed
// target. Runs on the calling thread; the fill's stack is allocated per call.
void maskCornerConnectedWhite(const BaseLayer<unsigned char>& source,
                              Layer<unsigned char>& destination);

// The 4-connected flood fill behind it: from (x, y), sets mask to 0 on every pixel reachable
// through source pixels of 255 whose mask is not yet 0 (neighbours in the order left, right,
// up, down, depth first). Nothing happens when (x, y) is outside the source, its source pixel
// is not 255 or its mask is already 0, or when the mask is smaller than the source.
void clearConnectedWhite(int x, int y, const BaseLayer<unsigned char>& source,
                         BaseLayer<unsigned char>& mask);

}  // namespace velmar
