#pragma once

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/layer.h"

namespace velmar {

// A blurred 0/255 mask of the flat pixels of a target image: a pixel is marked when none
// of its eight neighbours reaches its value plus a contrast threshold t, which grows with
// the image's Laplacian variance v (t = trunc(17 v / 300 + 3) below 300, else 20). Sources
// above 640x480 are first reduced by 2, 3 or 4; the destination gets the reduced size.
void computeTextureMask(const BaseLayer<unsigned char>& source, Layer<unsigned char>& destination);

// The contrast threshold for a Laplacian variance.
int textureMaskThreshold(float variance);

}  // namespace velmar
