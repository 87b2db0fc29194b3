#pragma once

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/layer.h"

namespace velmar {

// grey = (4899 R + 9617 G + 1868 B) >> 14 for packed RGB pixels.
void rgbToGrey(unsigned char* destination, const unsigned char* source, int pixelCount);
// The same weights on the first three of every four bytes; the fourth (alpha) is ignored.
void rgbaToGrey(unsigned char* destination, const unsigned char* source, int pixelCount);
// Each grey byte written three times.
void greyToRgb(unsigned char* destination, const unsigned char* source, int pixelCount);

// A grey copy of the source at the same size: RGB and RGBA by the weights above, other
// layouts through the image library. Views are read row by row.
void convertToGrey(const BaseLayer<unsigned char>& source, Layer<unsigned char>& destination);

// The alpha channel of a four-channel source as a grey layer when the source is transparent
// (otherwise the destination is left unchanged); an empty grey layer for other sources.
void extractAlpha(const BaseLayer<unsigned char>& source, Layer<unsigned char>& destination);

}  // namespace velmar
