/*
 * Brings the source to a packed grey working image, reduced if it is large, and derives one
 * contrast threshold from that image's Laplacian variance. Each interior pixel is then compared
 * with its eight neighbours, and the resulting mask is blurred into the destination. The variance
 * is measured after the reduction, so the threshold fits the pixels that are tested.
 */
#include "engine/foundation/image/texture_mask.h"

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/image/resampling.h"

namespace velmar {

int textureMaskThreshold(float variance) {
  if (variance >= 300.0f) return 20;
  const float scaled = variance * 17.0f;
  // At 300 the formula would give 17 + 3 = 20, so it meets the cap without a jump; 299 gives
  // 19.94, cut to 19.
  const float threshold = scaled / 300.0f + 3.0f;
  return static_cast<int>(threshold);
}

void computeTextureMask(const BaseLayer<unsigned char>& source, Layer<unsigned char>& destination) {
  // Largest limits come first, since a large source passes the smaller tests too. Both sides must
  // exceed their limit: 1920x1080 fails the first test and is divided by 3, and 4000x400 stays
  // unreduced.
  int divisor = 1;
  if (source.width > 1920 && source.height > 1080) {
    divisor = 4;
  } else if (source.width > 1280 && source.height > 960) {
    divisor = 3;
  } else if (source.width > 640 && source.height > 480) {
    divisor = 2;
  }
  Layer<unsigned char> reduced;
  if (divisor > 1) {
    resize(source, reduced, source.width / divisor, source.height / divisor);
  } else {
    // Packed grey copy, so the per-pixel steps below can read plain rows.
    reduced.assign(source.width, source.height, nullptr, 0, BufferType::Grey);
    for (int y = 0; y < source.height; ++y) {
      const unsigned char* row = source.pixelAddress(0, y);
      unsigned char* out = reduced.row(y);
      // Takes the first channel of each pixel.
      for (int x = 0; x < source.width; ++x) out[x] = row[x * source.channels];
    }
  }
  const int w = reduced.width;
  const int h = reduced.height;

  float mean = 0.0f;
  float variance = 0.0f;
  cmp::ComputeEngine::laplacianStatistics(reduced, nullptr, mean, variance);
  const int t = textureMaskThreshold(variance);

  Layer<unsigned char> mask(w, h, nullptr, BufferType::Grey);
  for (int y = 1; y + 1 < h; ++y) {
    const unsigned char* above = reduced.row(y - 1);
    const unsigned char* row = reduced.row(y);
    const unsigned char* below = reduced.row(y + 1);
    unsigned char* out = mask.row(y);
    for (int x = 1; x + 1 < w; ++x) {
      const int e = row[x] + t;
      // Without this skip, a value such as 253 with t = 3 would give e = 256, which no 8-bit
      // neighbour can reach, and the pixel would be marked whatever surrounds it.
      if (e >= 255) continue;
      // Only brighter neighbours disqualify a pixel: with value 100 and t = 3, a neighbour of 102
      // passes, 103 fails and 0 passes.
      const bool flat = above[x - 1] < e && above[x] < e && above[x + 1] < e && row[x - 1] < e &&
                        row[x + 1] < e && below[x - 1] < e && below[x] < e && below[x + 1] < e;
      out[x] = flat ? 255 : 0;
    }
  }
  destination = Layer<unsigned char>(w, h, nullptr, BufferType::Grey);
  cmp::ComputeEngine::gaussianBlur(mask, destination);
}

}  // namespace velmar
