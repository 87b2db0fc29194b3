#pragma once

#include <vector>

#include "engine/foundation/image/base_layer.h"

namespace velmar {

// Encodes an 8-bit layer of 1, 3 (RGB) or 4 (RGBA; alpha dropped) channels as JPEG bytes at
// the image library's default quality, row 0 on top. `bytes` is replaced; an empty layer
// gives no bytes and true. False, with no bytes, when the library cannot encode the layer.
bool encodeJpeg(const BaseLayer<unsigned char>& layer, std::vector<unsigned char>& bytes);

}  // namespace velmar
