#include "platform/capture/nv12.h"

namespace zentavio::platform::host {

void rgbToNv12(const uint8_t* rgb, int width, int height, std::ptrdiff_t rgbStride,
               uint8_t* nv12) {
  uint8_t* chroma = nv12 + static_cast<std::ptrdiff_t>(width) * height;
  for (int y = 0; y < height; y += 2) {
    const uint8_t* top = rgb + rgbStride * y;
    const uint8_t* bottom = top + rgbStride;
    uint8_t* lumaTop = nv12 + static_cast<std::ptrdiff_t>(width) * y;
    uint8_t* lumaBottom = lumaTop + width;
    uint8_t* uv = chroma + static_cast<std::ptrdiff_t>(width) * (y / 2);
    for (int x = 0; x < width; x += 2) {
      const uint8_t* a = top + 3 * x;
      const uint8_t* b = bottom + 3 * x;
      lumaTop[x] = static_cast<uint8_t>(videoLuma(a[0], a[1], a[2]));
      lumaTop[x + 1] = static_cast<uint8_t>(videoLuma(a[3], a[4], a[5]));
      lumaBottom[x] = static_cast<uint8_t>(videoLuma(b[0], b[1], b[2]));
      lumaBottom[x + 1] = static_cast<uint8_t>(videoLuma(b[3], b[4], b[5]));
      const int r = a[0] + a[3] + b[0] + b[3];
      const int g = a[1] + a[4] + b[1] + b[4];
      const int bl = a[2] + a[5] + b[2] + b[5];
      // The sums are four times the mean: the shift takes two more bits.
      uv[x] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * bl + 512) >> 10) + 128);
      uv[x + 1] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * bl + 512) >> 10) + 128);
    }
  }
}

}  // namespace zentavio::platform::host
