#include "platform/capture/nv12.h"

#include <emmintrin.h>
#include <tmmintrin.h>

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

// Red and green of the four pixels at byte `offset` of a 16-byte load as 16-bit lanes (red in
// the low half, green in the high half), and their blue in the low half.
inline __m128i redGreenMask(int offset) {
  const auto o = static_cast<char>(offset);
  return _mm_setr_epi8(o, -1, char(o + 3), -1, char(o + 6), -1, char(o + 9), -1, char(o + 1), -1,
                       char(o + 4), -1, char(o + 7), -1, char(o + 10), -1);
}
inline __m128i blueMask(int offset) {
  const auto o = static_cast<char>(offset);
  return _mm_setr_epi8(char(o + 2), -1, char(o + 5), -1, char(o + 8), -1, char(o + 11), -1, -1, -1,
                       -1, -1, -1, -1, -1, -1);
}

struct Channels {
  __m128i red[2], green[2], blue[2];  // pixels 0-7 and 8-15 as 16-bit lanes
};

// Sixteen RGB pixels (48 bytes) split into channels. The last four are loaded from byte 32 so
// that nothing past the 48 bytes is read.
inline Channels loadSixteen(const uint8_t* rgb) {
  const __m128i rg = redGreenMask(0);
  const __m128i b = blueMask(0);
  const __m128i rgLast = redGreenMask(4);
  const __m128i bLast = blueMask(4);
  const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb));
  const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 12));
  const __m128i q2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 24));
  const __m128i q3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 32));
  const __m128i rg0 = _mm_shuffle_epi8(q0, rg), rg1 = _mm_shuffle_epi8(q1, rg);
  const __m128i rg2 = _mm_shuffle_epi8(q2, rg), rg3 = _mm_shuffle_epi8(q3, rgLast);
  Channels c;
  c.red[0] = _mm_unpacklo_epi64(rg0, rg1);
  c.green[0] = _mm_unpackhi_epi64(rg0, rg1);
  c.blue[0] = _mm_unpacklo_epi64(_mm_shuffle_epi8(q0, b), _mm_shuffle_epi8(q1, b));
  c.red[1] = _mm_unpacklo_epi64(rg2, rg3);
  c.green[1] = _mm_unpackhi_epi64(rg2, rg3);
  c.blue[1] = _mm_unpacklo_epi64(_mm_shuffle_epi8(q2, b), _mm_shuffle_epi8(q3, bLast));
  return c;
}

// videoLuma of eight pixels. The weighted sum stays below 2^16, so unsigned 16-bit lanes hold
// it exactly (the products wrap, the sum does not).
inline __m128i lumaOfEight(__m128i r, __m128i g, __m128i b) {
  __m128i sum = _mm_mullo_epi16(r, _mm_set1_epi16(66));
  sum = _mm_add_epi16(sum, _mm_mullo_epi16(g, _mm_set1_epi16(129)));
  sum = _mm_add_epi16(sum, _mm_mullo_epi16(b, _mm_set1_epi16(25)));
  sum = _mm_add_epi16(sum, _mm_set1_epi16(128));
  return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

// (wr * r + wg * g + wb * b + 512) >> 10 for eight block sums, in 32-bit lanes.
inline __m128i chromaOfEight(__m128i r, __m128i g, __m128i b, short wr, short wg, short wb) {
  const __m128i redGreen = _mm_setr_epi16(wr, wg, wr, wg, wr, wg, wr, wg);
  const __m128i blueOne = _mm_setr_epi16(wb, 512, wb, 512, wb, 512, wb, 512);
  const __m128i one = _mm_set1_epi16(1);
  const __m128i low = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(r, g), redGreen),
                    _mm_madd_epi16(_mm_unpacklo_epi16(b, one), blueOne)),
      10);
  const __m128i high = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(r, g), redGreen),
                    _mm_madd_epi16(_mm_unpackhi_epi16(b, one), blueOne)),
      10);
  return _mm_add_epi16(_mm_packs_epi32(low, high), _mm_set1_epi16(128));
}

// Sixteen pixels of two rows: sixteen luma bytes per row and eight chroma pairs, with the
// arithmetic of convertBlocks.
inline void convertSixteen(const uint8_t* top, const uint8_t* bottom, uint8_t* lumaTop,
                           uint8_t* lumaBottom, uint8_t* uv) {
  const Channels a = loadSixteen(top);
  const Channels b = loadSixteen(bottom);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lumaTop),
                   _mm_packus_epi16(lumaOfEight(a.red[0], a.green[0], a.blue[0]),
                                    lumaOfEight(a.red[1], a.green[1], a.blue[1])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lumaBottom),
                   _mm_packus_epi16(lumaOfEight(b.red[0], b.green[0], b.blue[0]),
                                    lumaOfEight(b.red[1], b.green[1], b.blue[1])));
  // Sums of each 2x2 block: neighbours added across the row, then the two rows.
  const __m128i r = _mm_add_epi16(_mm_hadd_epi16(a.red[0], a.red[1]),
                                  _mm_hadd_epi16(b.red[0], b.red[1]));
  const __m128i g = _mm_add_epi16(_mm_hadd_epi16(a.green[0], a.green[1]),
                                  _mm_hadd_epi16(b.green[0], b.green[1]));
  const __m128i bl = _mm_add_epi16(_mm_hadd_epi16(a.blue[0], a.blue[1]),
                                   _mm_hadd_epi16(b.blue[0], b.blue[1]));
  const __m128i u = chromaOfEight(r, g, bl, -38, -74, 112);
  const __m128i v = chromaOfEight(r, g, bl, 112, -94, -18);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(uv),
                   _mm_packus_epi16(_mm_unpacklo_epi16(u, v), _mm_unpackhi_epi16(u, v)));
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
    for (; x + 16 <= width; x += 16) {
      convertSixteen(top + 3 * x, bottom + 3 * x, lumaTop + x, lumaBottom + x, uv + x);
    }
    for (; x + 4 <= width; x += 4) {
      convertBlocks<2>(top + 3 * x, bottom + 3 * x, lumaTop + x, lumaBottom + x, uv + x);
    }
    if (x < width) convertBlocks<1>(top + 3 * x, bottom + 3 * x, lumaTop + x, lumaBottom + x, uv + x);
  }
}

}  // namespace zentavio::platform::host
