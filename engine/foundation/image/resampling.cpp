#include "engine/foundation/image/resampling.h"

#include <emmintrin.h>

namespace velmar {

namespace {

inline unsigned char average2x2(unsigned a, unsigned b, unsigned c, unsigned d) {
  const unsigned left = (a + c + 1) >> 1;
  const unsigned right = (b + d + 1) >> 1;
  return static_cast<unsigned char>((left + right + 1) >> 1);
}

void halfsampleRow(unsigned char* out, const unsigned char* upper, const unsigned char* lower,
                   int outWidth, int first) {
  for (int x = first; x < outWidth; ++x) {
    out[x] = average2x2(upper[2 * x], upper[2 * x + 1], lower[2 * x], lower[2 * x + 1]);
  }
}

}  // namespace

void halfsampleScalar(unsigned char* destination, const unsigned char* source, int sourceWidth,
                      int sourceCount) {
  if (sourceWidth < 1 || sourceCount < 1) return;
  const int outWidth = sourceWidth / 2;
  const int outHeight = (sourceCount / sourceWidth) / 2;
  for (int y = 0; y < outHeight; ++y) {
    const unsigned char* upper = source + static_cast<long>(2 * y) * sourceWidth;
    halfsampleRow(destination + static_cast<long>(y) * outWidth, upper, upper + sourceWidth,
                  outWidth, 0);
  }
}

void halfsample(unsigned char* destination, const unsigned char* source, int sourceWidth,
                int sourceCount) {
  if (sourceWidth < 1 || sourceCount < 1) return;
  const int outWidth = sourceWidth / 2;
  const int outHeight = (sourceCount / sourceWidth) / 2;
  const int vectorWidth = outWidth - outWidth % 16;
  const __m128i lowBytes = _mm_set1_epi16(0x00ff);
  for (int y = 0; y < outHeight; ++y) {
    const unsigned char* upper = source + static_cast<long>(2 * y) * sourceWidth;
    const unsigned char* lower = upper + sourceWidth;
    unsigned char* out = destination + static_cast<long>(y) * outWidth;
    for (int x = 0; x < vectorWidth; x += 16) {
      // _mm_avg_epu8/_epu16 compute (p + q + 1) >> 1 exactly, as the scalar rule does.
      const __m128i v0 =
          _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 2 * x)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + 2 * x)));
      const __m128i v1 =
          _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 2 * x + 16)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + 2 * x + 16)));
      const __m128i h0 = _mm_avg_epu16(_mm_and_si128(v0, lowBytes), _mm_srli_epi16(v0, 8));
      const __m128i h1 = _mm_avg_epu16(_mm_and_si128(v1, lowBytes), _mm_srli_epi16(v1, 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(h0, h1));
    }
    halfsampleRow(out, upper, lower, outWidth, vectorWidth);
  }
}

}  // namespace velmar
