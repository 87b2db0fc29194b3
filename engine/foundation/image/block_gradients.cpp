/*
 * Computes Scharr x and y gradients for one square block of a byte image, in a scalar and an SSE2
 * form that share the same checks and output addressing. Both entry points accept an empty block
 * at once, test the geometry before any write, then walk the block row by row with pointers to the
 * rows above, at and below. The vector form takes columns in groups of eight, then four, and hands
 * the remainder to the scalar pixel routine, so the two must keep the same weights and signs.
 */
#include "engine/foundation/image/block_gradients.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmar {

namespace {

// Each pixel reads one neighbour on every side, so the block must leave a one-pixel margin. In a
// 16-wide layer, x0 = 11 with size 4 ends at 15 and passes, while x0 = 12 gives 16 and is refused.
bool blockFits(const BaseLayer<short>& gx, const BaseLayer<short>& gy, const unsigned char* source,
               int x0, int y0, int size) {
  if (source == nullptr || gx.data == nullptr || gy.data == nullptr) return false;
  if (gx.channels != 1 || gy.channels != 1) return false;
  if (gy.width < gx.width || gy.height < gx.height) return false;
  if (gx.stride < gx.width || gy.stride < gy.width) return false;
  // 64-bit sums: x0 + size cannot wrap.
  return x0 >= 1 && y0 >= 1 && static_cast<int64_t>(x0) + size <= gx.width - 1 &&
         static_cast<int64_t>(y0) + size <= gx.height - 1;
}

// Widening to ptrdiff_t before the multiplication keeps stride times y out of int arithmetic.
inline short* outputRow(BaseLayer<short>& layer, int y) {
  return layer.data + static_cast<std::ptrdiff_t>(layer.stride) * y;
}

inline void scharrPixel(const unsigned char* up, const unsigned char* mid,
                        const unsigned char* down, int x, short* outX, short* outY) {
  // Right minus left, so brightness rising with x gives a positive value. The weights sum to 16
  // and a difference is at most 255, so the magnitude stays within 16 * 255 = 4080 and the cast to
  // short loses nothing.
  outX[x] = static_cast<short>(3 * (up[x + 1] - up[x - 1]) + 10 * (mid[x + 1] - mid[x - 1]) +
                               3 * (down[x + 1] - down[x - 1]));
  outY[x] = static_cast<short>(3 * (down[x - 1] - up[x - 1]) + 10 * (down[x] - up[x]) +
                               3 * (down[x + 1] - up[x + 1]));
}

inline __m128i load8(const unsigned char* p) {
  // Interleaving with zero widens the bytes as unsigned values; 255 must become 255, not -1, or
  // the later subtractions would be wrong.
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}
inline __m128i load4(const unsigned char* p) {
  int32_t word;
  // Copies exactly four bytes from an address of any alignment, so the load never reads beyond the
  // four columns asked for.
  std::memcpy(&word, p, sizeof(word));
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), _mm_setzero_si128());
}

// Gradients of the lanes given the left, centre and right neighbours of three rows.
inline void scharrLanes(__m128i upLeft, __m128i upCentre, __m128i upRight, __m128i midLeft,
                        __m128i midRight, __m128i downLeft, __m128i downCentre, __m128i downRight,
                        __m128i* dx, __m128i* dy) {
  // The low 16 bits kept by mullo are the whole product here: 255 * 10 = 2550 and 510 * 3 = 1530,
  // which add up to 4080 at most.
  const __m128i ten = _mm_set1_epi16(10);
  const __m128i three = _mm_set1_epi16(3);
  *dx = _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(midRight, midLeft), ten),
                      _mm_mullo_epi16(_mm_add_epi16(_mm_sub_epi16(upRight, upLeft),
                                                    _mm_sub_epi16(downRight, downLeft)),
                                      three));
  *dy = _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(downCentre, upCentre), ten),
                      _mm_mullo_epi16(_mm_add_epi16(_mm_sub_epi16(downLeft, upLeft),
                                                    _mm_sub_epi16(downRight, upRight)),
                                      three));
}

}  // namespace

bool computeScharrBlock(BaseLayer<short>& gx, BaseLayer<short>& gy, const unsigned char* source,
                        int x0, int y0, int size) {
  if (size <= 0) return true;
  if (!blockFits(gx, gy, source, x0, y0, size)) return false;
  // Source rows are spaced by the width of gx, not by its stride; only the output rows use
  // strides.
  const std::ptrdiff_t step = gx.width;
  for (int y = y0; y < y0 + size; ++y) {
    const unsigned char* mid = source + step * y;
    short* outX = outputRow(gx, y);
    short* outY = outputRow(gy, y);
    for (int x = x0; x < x0 + size; ++x) scharrPixel(mid - step, mid, mid + step, x, outX, outY);
  }
  return true;
}

bool computeScharrBlockVector(BaseLayer<short>& gx, BaseLayer<short>& gy,
                              const unsigned char* source, int x0, int y0, int size) {
  if (size <= 0) return true;
  if (!blockFits(gx, gy, source, x0, y0, size)) return false;
  const std::ptrdiff_t step = gx.width;
  const int x1 = x0 + size;  // one past the block; column x1 is still inside the source
  for (int y = y0; y < y0 + size; ++y) {
    const unsigned char* up = source + step * (y - 1);
    const unsigned char* mid = up + step;
    const unsigned char* down = mid + step;
    short* outX = outputRow(gx, y);
    short* outY = outputRow(gy, y);
    int x = x0;
    __m128i dx, dy;
    // Eight columns read x - 1 .. x + 8, at most column x1.
    for (; x + 8 <= x1; x += 8) {
      scharrLanes(load8(up + x - 1), load8(up + x), load8(up + x + 1), load8(mid + x - 1),
                  load8(mid + x + 1), load8(down + x - 1), load8(down + x), load8(down + x + 1),
                  &dx, &dy);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outX + x), dx);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outY + x), dy);
    }
    // Four columns read x - 1 .. x + 4 and store four lanes only.
    for (; x + 4 <= x1; x += 4) {
      scharrLanes(load4(up + x - 1), load4(up + x), load4(up + x + 1), load4(mid + x - 1),
                  load4(mid + x + 1), load4(down + x - 1), load4(down + x), load4(down + x + 1),
                  &dx, &dy);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(outX + x), dx);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(outY + x), dy);
    }
    // Takes the last zero to three columns. A size of 15 runs as one group of eight, one of four
    // and three single pixels.
    for (; x < x1; ++x) scharrPixel(up, mid, down, x, outX, outY);
  }
  return true;
}

}  // namespace velmar
