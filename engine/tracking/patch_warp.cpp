/*
 * Cuts a square patch by mapping backwards: warpPatch inverts the homography once, clips the
 * window to the destination and hands each remaining row to a row function, whose count of valid
 * pixels decides the result. RowMap supplies those functions with source positions. Sampling mode
 * and mask pick the function; the unmasked bilinear one must stay in step, operation for
 * operation, with the bilinear branch of the warpRow template. Row functions write only pixels
 * that land in the source, so they rely on warpPatch having cleared both buffers first.
 */
#include "engine/tracking/patch_warp.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/estimators/planar_target_geometry.h"

namespace velmar {

namespace {

// Inclusive limit: 9 valid pixels succeed and 8 fail, so a window with n below 3 can never
// succeed.
constexpr int32_t kMinValidPixels = 9;
constexpr float kCeilingOffset = 0.99999f;
constexpr int32_t kLanes = 4;

// Values that stay the same for all rows of one call. It holds a reference and borrowed pointers,
// so it must not outlive the inverse matrix and images it was built from.
struct WarpInputs {
  const Matrix3x3f& inverse;
  const unsigned char* source;
  const unsigned char* sourceMask;
  // xs and ys are the unclipped window corner, possibly negative, and anchor the patch indices;
  // firstX to endX is the clipped column range, with endX exclusive.
  int32_t sw, sh, n, xs, ys, firstX, endX;
  // Destination x of the pixel in column firstX. It may carry a fraction: centre 25.5 with n = 8
  // gives column 21 but position 21.5.
  float startX;
};

// The inverse homography along one destination row: source positions of four consecutive
// pixels at a time, each with the single-precision operations of one at a time in their order.
struct RowMap {
  RowMap(const WarpInputs& in, float dy)
      : h0(_mm_set1_ps(in.inverse[0])), h3(_mm_set1_ps(in.inverse[3])),
        h6(_mm_set1_ps(in.inverse[6])), row0(_mm_set1_ps(in.inverse[1] * dy)),
        row1(_mm_set1_ps(in.inverse[4] * dy)), row2(_mm_set1_ps(in.inverse[7] * dy)),
        c0(_mm_set1_ps(in.inverse[2])), c1(_mm_set1_ps(in.inverse[5])),
        c2(_mm_set1_ps(in.inverse[8])), originX(_mm_set1_ps(in.startX)) {}

  // Pixels k .. k + 3 of the row (counted from its first pixel).
  void positions(int32_t k, __m128& sx, __m128& sy) const {
    // Each x is the origin plus a count, not a running sum, so rounding errors do not build up
    // along the row.
    const __m128 dx = _mm_add_ps(originX, _mm_cvtepi32_ps(_mm_setr_epi32(k, k + 1, k + 2, k + 3)));
    const __m128 w = _mm_add_ps(_mm_add_ps(_mm_mul_ps(h6, dx), row2), c2);
    // A zero w is not tested here: the division then gives infinity or NaN, which the range tests
    // of both row functions reject.
    sx = _mm_div_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(h0, dx), row0), c0), w);
    sy = _mm_div_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(h3, dx), row1), c1), w);
  }

  __m128 h0, h3, h6, row0, row1, row2, c0, c1, c2, originX;
};

// One destination row: the source positions four at a time (the same single-precision
// operations in the same order as one at a time), then the samples pixel by pixel. Returns
// the number of pixels marked valid.
template <bool kBilinear, bool kMasked>
int32_t warpRow(const WarpInputs& in, int32_t y, float dy, unsigned char* patch,
                unsigned char* validity) {
  const int32_t sw = in.sw;
  const int32_t sh = in.sh;
  // A pixel reaches half a unit to either side of its index: with a width of 40, position 39.4 is
  // accepted and 39.5 is not.
  const float right = static_cast<float>(sw) - 0.5f;
  const float bottom = static_cast<float>(sh) - 0.5f;
  const unsigned char* source = in.source;
  const unsigned char* sourceMask = in.sourceMask;
  // The row number is widened before the multiplication so that the offset is not computed in 32
  // bits.
  auto pixelAt = [&](int32_t x, int32_t yy) -> int32_t {
    if constexpr (kMasked) {
      if (sourceMask[static_cast<std::ptrdiff_t>(yy) * sw + x] == 0) return 0;
    }
    return source[static_cast<std::ptrdiff_t>(yy) * sw + x];
  };
  const RowMap map(in, dy);
  alignas(16) float positionsX[kLanes];
  alignas(16) float positionsY[kLanes];
  int32_t validCount = 0;
  // Patch rows count from the unclipped corner, so a cut window keeps its layout: with ys = -2,
  // destination row 0 goes to patch row 2.
  unsigned char* patchRow = patch + static_cast<std::size_t>(y - in.ys) * in.n;
  unsigned char* validityRow = validity + static_cast<std::size_t>(y - in.ys) * in.n;
  for (int32_t x0 = in.firstX; x0 < in.endX; x0 += kLanes) {
    __m128 sx, sy;
    map.positions(x0 - in.firstX, sx, sy);
    _mm_store_ps(positionsX, sx);
    _mm_store_ps(positionsY, sy);
    // The last group may be partial: 6 columns give 4 lanes, then 2. The surplus positions are
    // computed but ignored.
    const int32_t lanes = std::min(kLanes, in.endX - x0);
    for (int32_t lane = 0; lane < lanes; ++lane) {
      const float sx = positionsX[lane];
      const float sy = positionsY[lane];
      // Written as a negated conjunction so that NaN, for which every comparison is false, is
      // skipped too. It must come before the integer casts, which need values in range.
      if (!(sx > -0.5f && sx < right && sy > -0.5f && sy < bottom)) continue;
      const int32_t ix = std::max(static_cast<int32_t>(sx), 0);
      const int32_t iy = std::max(static_cast<int32_t>(sy), 0);
      const std::size_t index = static_cast<std::size_t>(x0 + lane - in.xs);
      if constexpr (kBilinear) {
        int32_t ix2 = static_cast<int32_t>(sx + kCeilingOffset);
        // On the last column the upper neighbour falls outside: 39.3 in a width of 40 gives 40,
        // which goes back to 39, so the edge pixel is used alone.
        if (ix2 >= sw) ix2 = ix;
        int32_t iy2 = static_cast<int32_t>(sy + kCeilingOffset);
        if (iy2 >= sh) iy2 = iy;
        // Position 2.25 gives weights 0.75 and 0.25. With a single neighbour the plain differences
        // would not add up to 1 (both are 0 at 2.0), hence the fixed 1 and 0.
        const float wx0 = ix == ix2 ? 1.0f : static_cast<float>(ix2) - sx;
        const float wx1 = ix == ix2 ? 0.0f : sx - static_cast<float>(ix);
        const float wy0 = iy == iy2 ? 1.0f : static_cast<float>(iy2) - sy;
        const float wy1 = iy == iy2 ? 0.0f : sy - static_cast<float>(iy);
        const float value = wy0 * (wx0 * static_cast<float>(pixelAt(ix, iy)) +
                                   wx1 * static_cast<float>(pixelAt(ix2, iy))) +
                            wy1 * (wx0 * static_cast<float>(pixelAt(ix, iy2)) +
                                   wx1 * static_cast<float>(pixelAt(ix2, iy2)));
        patchRow[index] = static_cast<unsigned char>(value);
      } else {
        patchRow[index] =
            static_cast<unsigned char>(source[static_cast<std::ptrdiff_t>(iy) * sw + ix]);
      }
      // The patch byte is already written at this point; a masked-out pixel only loses its flag
      // and its place in the count. Only the pixel at the truncated position decides this, not the
      // other neighbours.
      if constexpr (kMasked) {
        if (sourceMask[static_cast<std::ptrdiff_t>(iy) * sw + ix] == 0) continue;
      }
      validityRow[index] = 1;
      ++validCount;
    }
  }
  return validCount;
}

// The bilinear, unmasked row (the SLAM tracker's verification): positions, bounds, neighbour
// indices and weights four lanes at a time with the scalar form's single-precision operations
// in its order, so each sample has the same bits; only the pixel reads are per lane.
int32_t warpRowBilinear(const WarpInputs& in, int32_t y, float dy, unsigned char* patch,
                        unsigned char* validity) {
  const int32_t sw = in.sw;
  const int32_t sh = in.sh;
  const unsigned char* source = in.source;
  const RowMap map(in, dy);
  const __m128 left = _mm_set1_ps(-0.5f);
  const __m128 right = _mm_set1_ps(static_cast<float>(sw) - 0.5f);
  const __m128 bottom = _mm_set1_ps(static_cast<float>(sh) - 0.5f);
  const __m128 ceiling = _mm_set1_ps(kCeilingOffset);
  const __m128 one = _mm_set1_ps(1.0f);
  // Greater than the last index is the same test as the scalar form's ix2 >= sw.
  const __m128i lastColumn = _mm_set1_epi32(sw - 1);
  const __m128i lastRow = _mm_set1_epi32(sh - 1);
  alignas(16) int32_t inside[kLanes];
  alignas(16) int32_t x0s[kLanes], x1s[kLanes], y0s[kLanes], y1s[kLanes];
  alignas(16) int32_t p00[kLanes], p10[kLanes], p01[kLanes], p11[kLanes];
  alignas(16) int32_t values[kLanes];
  int32_t validCount = 0;
  unsigned char* patchRow = patch + static_cast<std::size_t>(y - in.ys) * in.n;
  unsigned char* validityRow = validity + static_cast<std::size_t>(y - in.ys) * in.n;
  for (int32_t x0 = in.firstX; x0 < in.endX; x0 += kLanes) {
    __m128 sx, sy;
    map.positions(x0 - in.firstX, sx, sy);
    // False for NaN, as the scalar test.
    const __m128 usable = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(sx, left), _mm_cmplt_ps(sx, right)),
                                     _mm_and_ps(_mm_cmpgt_ps(sy, left), _mm_cmplt_ps(sy, bottom)));
    const int32_t lanes = std::min(kLanes, in.endX - x0);
    _mm_store_si128(reinterpret_cast<__m128i*>(inside), _mm_castps_si128(usable));
    bool any = false;
    // Looks only at lanes within the row, so a surplus position beyond endX cannot keep a group
    // alive.
    for (int32_t lane = 0; lane < lanes; ++lane) any = any || inside[lane] != 0;
    if (!any) continue;
    // Truncation of a position above -0.5 is never negative: no clamp at 0 is needed.
    const __m128i ix = _mm_cvttps_epi32(sx);
    // Lanes that failed the test may hold NaN or huge values; the conversion turns these into
    // INT32_MIN, so their indices must never reach a pixel read.
    const __m128i iy = _mm_cvttps_epi32(sy);
    __m128i ix2 = _mm_cvttps_epi32(_mm_add_ps(sx, ceiling));
    __m128i iy2 = _mm_cvttps_epi32(_mm_add_ps(sy, ceiling));
    const __m128i pastX = _mm_cmpgt_epi32(ix2, lastColumn);
    const __m128i pastY = _mm_cmpgt_epi32(iy2, lastRow);
    // Selects by mask: ix where ix2 ran past the last column, otherwise ix2 itself.
    ix2 = _mm_or_si128(_mm_and_si128(pastX, ix), _mm_andnot_si128(pastX, ix2));
    iy2 = _mm_or_si128(_mm_and_si128(pastY, iy), _mm_andnot_si128(pastY, iy2));
    const __m128 sameX = _mm_castsi128_ps(_mm_cmpeq_epi32(ix, ix2));
    const __m128 sameY = _mm_castsi128_ps(_mm_cmpeq_epi32(iy, iy2));
    const __m128 wx0 = _mm_or_ps(_mm_and_ps(sameX, one),
                                 _mm_andnot_ps(sameX, _mm_sub_ps(_mm_cvtepi32_ps(ix2), sx)));
    // The and-not leaves 0 where both neighbours coincide, matching the 1 put into wx0.
    const __m128 wx1 = _mm_andnot_ps(sameX, _mm_sub_ps(sx, _mm_cvtepi32_ps(ix)));
    const __m128 wy0 = _mm_or_ps(_mm_and_ps(sameY, one),
                                 _mm_andnot_ps(sameY, _mm_sub_ps(_mm_cvtepi32_ps(iy2), sy)));
    const __m128 wy1 = _mm_andnot_ps(sameY, _mm_sub_ps(sy, _mm_cvtepi32_ps(iy)));
    _mm_store_si128(reinterpret_cast<__m128i*>(x0s), ix);
    _mm_store_si128(reinterpret_cast<__m128i*>(x1s), ix2);
    _mm_store_si128(reinterpret_cast<__m128i*>(y0s), iy);
    _mm_store_si128(reinterpret_cast<__m128i*>(y1s), iy2);
    for (int32_t lane = 0; lane < kLanes; ++lane) {
      // This test has to precede the reads, since the indices of a rejected lane can point outside
      // the image.
      if (lane < lanes && inside[lane] != 0) {
        const unsigned char* upper = source + static_cast<std::ptrdiff_t>(y0s[lane]) * sw;
        const unsigned char* lower = source + static_cast<std::ptrdiff_t>(y1s[lane]) * sw;
        p00[lane] = upper[x0s[lane]];
        p10[lane] = upper[x1s[lane]];
        p01[lane] = lower[x0s[lane]];
        p11[lane] = lower[x1s[lane]];
      } else {
        p00[lane] = p10[lane] = p01[lane] = p11[lane] = 0;
      }
    }
    const __m128 top = _mm_add_ps(
        _mm_mul_ps(wx0, _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(p00)))),
        _mm_mul_ps(wx1, _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(p10)))));
    const __m128 under = _mm_add_ps(
        _mm_mul_ps(wx0, _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(p01)))),
        _mm_mul_ps(wx1, _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(p11)))));
    // Keep this grouping: multiplying the weights out would round differently and could change the
    // truncated byte.
    const __m128 value = _mm_add_ps(_mm_mul_ps(wy0, top), _mm_mul_ps(wy1, under));
    _mm_store_si128(reinterpret_cast<__m128i*>(values), _mm_cvttps_epi32(value));
    for (int32_t lane = 0; lane < lanes; ++lane) {
      if (inside[lane] == 0) continue;
      const std::size_t index = static_cast<std::size_t>(x0 + lane - in.xs);
      patchRow[index] = static_cast<unsigned char>(values[lane]);
      validityRow[index] = 1;
      ++validCount;
    }
  }
  return validCount;
}

}  // namespace

bool warpPatch(unsigned char* patch, int32_t n, const unsigned char* source,
               SourceWidth sourceWidth, SourceHeight sourceHeight,
               DestinationHeight destinationHeight, DestinationWidth destinationWidth,
               const std::array<float, 9>& homography, bool bilinear, float centreX, float centreY,
               unsigned char* validity, bool& incomplete, const unsigned char* sourceMask) {
  // Set before the first exit, so each early failure reports an incomplete patch.
  incomplete = true;
  if (n < 1) return false;
  const int32_t sw = sourceWidth.value;
  const int32_t sh = sourceHeight.value;
  const std::size_t patchBytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  // Clearing comes before the inversion and the clipping, so failures there leave zeros. For n
  // below 1 the buffers are not touched.
  std::memset(patch, 0, patchBytes);
  std::memset(validity, 0, patchBytes);

  Matrix3x3f inverse{};
  if (!invert3x3(inverse, homography)) return false;

  const int32_t halfSide = n / 2;
  const float originX = centreX - static_cast<float>(halfSide);
  const float originY = centreY - static_cast<float>(halfSide);
  // Floor, not a cast: an origin of -0.5 must give -1, where truncation would give 0 and shift the
  // window.
  const int32_t xs = static_cast<int32_t>(std::floor(originX));
  const int32_t ys = static_cast<int32_t>(std::floor(originY));
  const int32_t firstX = std::max(xs, 0);
  const int32_t firstY = std::max(ys, 0);
  const int32_t endX = std::min(xs + n, destinationWidth.value);
  const int32_t endY = std::min(ys + n, destinationHeight.value);
  if (firstX >= endX || firstY >= endY) return false;

  // Keeps the fraction of a window that begins inside the destination; one cut at the left or top
  // starts at exactly 0.
  const float startX = std::max(originX, 0.0f);
  const float startY = std::max(originY, 0.0f);
  const WarpInputs inputs{inverse, source, sourceMask, sw, sh, n, xs, ys, firstX, endX, startX};
  int32_t validCount = 0;
  for (int32_t y = firstY; y < endY; ++y) {
    const float dy = startY + static_cast<float>(y - firstY);
    if (bilinear) {
      validCount += sourceMask == nullptr ? warpRowBilinear(inputs, y, dy, patch, validity)
                                          : warpRow<true, true>(inputs, y, dy, patch, validity);
    } else {
      validCount += sourceMask == nullptr ? warpRow<false, false>(inputs, y, dy, patch, validity)
                                          : warpRow<false, true>(inputs, y, dy, patch, validity);
    }
  }
  // Compared with the full square, so pixels clipped by the destination count as missing too.
  incomplete = validCount < n * n;
  // Unlike the early exits, a false result here can leave up to 8 valid samples in the buffers.
  return validCount >= kMinValidPixels;
}

}  // namespace velmar
