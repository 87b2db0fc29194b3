#include "platform/capture/nv12.h"

#include <cstring>

namespace zentavio::platform::host {

namespace {

// Two 2x2 blocks: the top and bottom rows' 12 bytes each in, four luma bytes per row and two
// chroma pairs out. Whole rows are copied in and out at once: far fewer memory accesses than
// byte by byte, which is what an instrumented (sanitizer) build pays for.
template <int kBlocks>
inline void convertBlocks(const uint8_t* top, const uint8_t* bottom, uint8_t* lumaTop,
                          uint8_t* lumaBottom, uint8_t* uv) {
  constexpr int kPixels = 2 * kBlocks;
  uint8_t a[3 * kPixels];
  uint8_t b[3 * kPixels];
  std::memcpy(a, top, sizeof a);
  std::memcpy(b, bottom, sizeof b);
  uint8_t outTop[kPixels];
  uint8_t outBottom[kPixels];
  uint8_t outUv[kPixels];
  for (int k = 0; k < kPixels; ++k) {
    outTop[k] = static_cast<uint8_t>(videoLuma(a[3 * k], a[3 * k + 1], a[3 * k + 2]));
    outBottom[k] = static_cast<uint8_t>(videoLuma(b[3 * k], b[3 * k + 1], b[3 * k + 2]));
  }
  for (int block = 0; block < kBlocks; ++block) {
    const uint8_t* p = a + 6 * block;
    const uint8_t* q = b + 6 * block;
    const int r = p[0] + p[3] + q[0] + q[3];
    const int g = p[1] + p[4] + q[1] + q[4];
    const int bl = p[2] + p[5] + q[2] + q[5];
    // The sums are four times the mean: the shift takes two more bits.
    outUv[2 * block] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * bl + 512) >> 10) + 128);
    outUv[2 * block + 1] =
        static_cast<uint8_t>(((112 * r - 94 * g - 18 * bl + 512) >> 10) + 128);
  }
  std::memcpy(lumaTop, outTop, sizeof outTop);
  std::memcpy(lumaBottom, outBottom, sizeof outBottom);
  std::memcpy(uv, outUv, sizeof outUv);
}

}  // namespace

void rgbToNv12(const uint8_t* rgb, int width, int height, std::ptrdiff_t rgbStride,
               uint8_t* nv12) {
  uint8_t* chroma = nv12 + static_cast<std::ptrdiff_t>(width) * height;
  for (int y = 0; y < height; y += 2) {
    const uint8_t* top = rgb + rgbStride * y;
    const uint8_t* bottom = top + rgbStride;
    uint8_t* lumaTop = nv12 + static_cast<std::ptrdiff_t>(width) * y;
    uint8_t* lumaBottom = lumaTop + width;
    uint8_t* uv = chroma + static_cast<std::ptrdiff_t>(width) * (y / 2);
    int x = 0;
    for (; x + 4 <= width; x += 4) {
      convertBlocks<2>(top + 3 * x, bottom + 3 * x, lumaTop + x, lumaBottom + x, uv + x);
    }
    if (x < width) convertBlocks<1>(top + 3 * x, bottom + 3 * x, lumaTop + x, lumaBottom + x, uv + x);
  }
}

}  // namespace zentavio::platform::host
