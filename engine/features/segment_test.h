#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/features/ast_detector.h"

// Shared arithmetic of the segment-test corner detectors, for a ring of kRing pixels and
// a required arc of kArc contiguous pixels (wrapping around the ring's end).
namespace segment_test {

// True when the kRing-bit ring mask holds kArc contiguous set bits, cyclically.
template <int kRing, int kArc>
inline bool hasArc(uint32_t mask) {
  const uint64_t ring = mask | (static_cast<uint64_t>(mask) << kRing);
  uint64_t run = ring;
  for (int i = 1; i < kArc; ++i) run &= ring >> i;
  return run != 0;
}

// Necessary condition for a corner: every arc of kArc > kRing / 2 pixels contains one of
// the ring pixels 0 and kRing / 2 and one of kRing / 4 and 3 kRing / 4.
template <int kRing>
inline bool passesPretest(const unsigned char* p, const int* offsets, int b) {
  const int bright = p[0] + b, dark = p[0] - b;
  const int n = p[offsets[0]], e = p[offsets[kRing / 4]];
  const int s = p[offsets[kRing / 2]], w = p[offsets[3 * kRing / 4]];
  const bool brightPair = (n > bright || s > bright) && (e > bright || w > bright);
  const bool darkPair = (n < dark || s < dark) && (e < dark || w < dark);
  return brightPair || darkPair;
}

// Address distance from the centre to each ring pixel, in ring order, for rows of `width`.
template <int kRing>
inline void ringOffsets(const int (&dx)[kRing], const int (&dy)[kRing], int width, int* offsets) {
  for (int k = 0; k < kRing; ++k) offsets[k] = dx[k] + dy[k] * width;
}

// Bright and dark ring masks at threshold b: bright is p > c + b, dark is p < c - b.
template <int kRing>
inline void ringMasks(const unsigned char* pixel, const int* offsets, int b, uint32_t& brightMask,
                      uint32_t& darkMask) {
  const int c = *pixel;
  const int bright = c + b, dark = c - b;
  brightMask = 0;
  darkMask = 0;
  for (int k = 0; k < kRing; ++k) {
    const int p = pixel[offsets[k]];
    brightMask |= static_cast<uint32_t>(p > bright) << k;
    darkMask |= static_cast<uint32_t>(p < dark) << k;
  }
}

// Segment test at threshold b.
template <int kRing, int kArc>
inline bool isCorner(const unsigned char* pixel, const int* offsets, int b) {
  uint32_t brightMask, darkMask;
  ringMasks<kRing>(pixel, offsets, b, brightMask, darkMask);
  return hasArc<kRing, kArc>(brightMask) || hasArc<kRing, kArc>(darkMask);
}

// Appends (x, y) for each x in [xBegin, xEnd) of image row y (at `row`) that passes the
// pretest and the segment test at threshold b.
template <int kRing, int kArc>
inline void scanRow(const unsigned char* row, int y, int xBegin, int xEnd, const int* offsets,
                    int b, std::vector<AstCorner>& corners) {
  for (int x = xBegin; x < xEnd; ++x) {
    if (passesPretest<kRing>(row + x, offsets, b) && isCorner<kRing, kArc>(row + x, offsets, b)) {
      corners.push_back({x, y});
    }
  }
}

// The plain detector: appends the corners at least `border` pixels inside every side of a
// packed width x height image, in raster order.
template <int kRing, int kArc>
inline void scanImage(const unsigned char* image, int width, int height, int border,
                      const int* offsets, int b, std::vector<AstCorner>& corners) {
  for (int y = border; y < height - border; ++y) {
    scanRow<kRing, kArc>(image + static_cast<std::ptrdiff_t>(y) * width, y, border, width - border,
                         offsets, b, corners);
  }
}

// max over the kRing cyclic windows of kArc values of their minimum; values holds the ring
// followed by its first kArc - 1 entries again. Window minima by doubling the run length.
template <int kRing, int kArc>
inline int maxWindowMinimum(int* values) {
  constexpr int kCount = kRing + kArc - 1;
  int length = 1;
  while (2 * length <= kArc) {
    for (int k = 0; k + 2 * length <= kCount; ++k)
      values[k] = std::min(values[k], values[k + length]);
    length *= 2;
  }
  int best = std::min(values[0], values[kArc - length]);
  for (int k = 1; k < kRing; ++k)
    best = std::max(best, std::min(values[k], values[k + kArc - length]));
  return best;
}

// SSE2 form of maxWindowMinimum over the bright and the dark side at once, for the two
// masks in use. Ring differences p - c fit 16-bit lanes; windows by doubling on cyclic
// lane rotations. Returns max(bright best, dark best), as the scalar form computes it.
namespace detail {

// The 16-lane ring (lo = entries 0..7, hi = 8..15) rotated down by kLanes entries.
template <int kLanes>
inline void rotate16(__m128i lo, __m128i hi, __m128i& outLo, __m128i& outHi) {
  outLo = _mm_or_si128(_mm_srli_si128(lo, 2 * kLanes), _mm_slli_si128(hi, 16 - 2 * kLanes));
  outHi = _mm_or_si128(_mm_srli_si128(hi, 2 * kLanes), _mm_slli_si128(lo, 16 - 2 * kLanes));
}

// The 8-lane ring rotated down by kLanes entries.
template <int kLanes>
inline __m128i rotate8(__m128i v) {
  return _mm_or_si128(_mm_srli_si128(v, 2 * kLanes), _mm_slli_si128(v, 16 - 2 * kLanes));
}

inline int horizontalMax(__m128i v) {
  v = _mm_max_epi16(v, _mm_srli_si128(v, 8));
  v = _mm_max_epi16(v, _mm_srli_si128(v, 4));
  v = _mm_max_epi16(v, _mm_srli_si128(v, 2));
  return static_cast<int16_t>(_mm_cvtsi128_si32(v));
}

inline int horizontalMin(__m128i v) {
  v = _mm_min_epi16(v, _mm_srli_si128(v, 8));
  v = _mm_min_epi16(v, _mm_srli_si128(v, 4));
  v = _mm_min_epi16(v, _mm_srli_si128(v, 2));
  return static_cast<int16_t>(_mm_cvtsi128_si32(v));
}

inline __m128i loadRing8(const unsigned char* pixel, const int* offsets) {
  __m128i v = _mm_cvtsi32_si128(pixel[offsets[0]]);
  v = _mm_insert_epi16(v, pixel[offsets[1]], 1);
  v = _mm_insert_epi16(v, pixel[offsets[2]], 2);
  v = _mm_insert_epi16(v, pixel[offsets[3]], 3);
  v = _mm_insert_epi16(v, pixel[offsets[4]], 4);
  v = _mm_insert_epi16(v, pixel[offsets[5]], 5);
  v = _mm_insert_epi16(v, pixel[offsets[6]], 6);
  v = _mm_insert_epi16(v, pixel[offsets[7]], 7);
  return v;
}

}  // namespace detail

template <int kRing, int kArc>
inline int bestArcSse2(const unsigned char* pixel, const int* offsets);

// 9 of 16: runs of 2, 4, 8, then 8 + the entry 8 further on (the other half).
template <>
inline int bestArcSse2<16, 9>(const unsigned char* pixel, const int* offsets) {
  const __m128i centre = _mm_set1_epi16(static_cast<int16_t>(*pixel));
  const __m128i lo = _mm_sub_epi16(detail::loadRing8(pixel, offsets), centre);
  const __m128i hi = _mm_sub_epi16(detail::loadRing8(pixel, offsets + 8), centre);
  __m128i aLo, aHi, bLo, bHi;
  detail::rotate16<1>(lo, hi, aLo, aHi);
  __m128i minLo = _mm_min_epi16(lo, aLo), minHi = _mm_min_epi16(hi, aHi);
  __m128i maxLo = _mm_max_epi16(lo, aLo), maxHi = _mm_max_epi16(hi, aHi);
  detail::rotate16<2>(minLo, minHi, aLo, aHi);
  detail::rotate16<2>(maxLo, maxHi, bLo, bHi);
  minLo = _mm_min_epi16(minLo, aLo), minHi = _mm_min_epi16(minHi, aHi);
  maxLo = _mm_max_epi16(maxLo, bLo), maxHi = _mm_max_epi16(maxHi, bHi);
  detail::rotate16<4>(minLo, minHi, aLo, aHi);
  detail::rotate16<4>(maxLo, maxHi, bLo, bHi);
  minLo = _mm_min_epi16(minLo, aLo), minHi = _mm_min_epi16(minHi, aHi);
  maxLo = _mm_max_epi16(maxLo, bLo), maxHi = _mm_max_epi16(maxHi, bHi);
  // Rotating the 16-lane ring by 8 swaps its halves.
  minLo = _mm_min_epi16(minLo, hi), minHi = _mm_min_epi16(minHi, lo);
  maxLo = _mm_max_epi16(maxLo, hi), maxHi = _mm_max_epi16(maxHi, lo);
  const int bright = detail::horizontalMax(_mm_max_epi16(minLo, minHi));
  const int dark = -detail::horizontalMin(_mm_min_epi16(maxLo, maxHi));
  return std::max(bright, dark);
}

// 5 of 8: runs of 2, 4, then 4 + the entry 4 further on.
template <>
inline int bestArcSse2<8, 5>(const unsigned char* pixel, const int* offsets) {
  const __m128i centre = _mm_set1_epi16(static_cast<int16_t>(*pixel));
  const __m128i d = _mm_sub_epi16(detail::loadRing8(pixel, offsets), centre);
  __m128i mn = _mm_min_epi16(d, detail::rotate8<1>(d));
  __m128i mx = _mm_max_epi16(d, detail::rotate8<1>(d));
  mn = _mm_min_epi16(mn, detail::rotate8<2>(mn));
  mx = _mm_max_epi16(mx, detail::rotate8<2>(mx));
  mn = _mm_min_epi16(mn, detail::rotate8<4>(d));
  mx = _mm_max_epi16(mx, detail::rotate8<4>(d));
  return std::max(detail::horizontalMax(mn), -detail::horizontalMin(mx));
}

// Scalar twin of bestArcSse2: the best arc's smallest |p - c| over both sides.
template <int kRing, int kArc>
inline int bestArcScalar(const unsigned char* pixel, const int* offsets) {
  const int c = *pixel;
  int values[kRing + kArc - 1];
  for (int k = 0; k < kRing; ++k) values[k] = pixel[offsets[k]] - c;
  for (int k = kRing; k < kRing + kArc - 1; ++k) values[k] = values[k - kRing];
  const int bright = maxWindowMinimum<kRing, kArc>(values);
  for (int k = 0; k < kRing; ++k) values[k] = c - pixel[offsets[k]];
  for (int k = kRing; k < kRing + kArc - 1; ++k) values[k] = values[k - kRing];
  return std::max(bright, maxWindowMinimum<kRing, kArc>(values));
}

// Corner score: the largest threshold in [b, 254] at which the pixel passes the test, b itself
// when it fails at b. The test passes for every threshold up to t = (best arc's smallest
// |p - c|) - 1 and for none above, so the binary search over [b, 255] that defines the
// score lands on clamp(t, b, 254). A pixel failing the pretest fails at b: score b.
template <int kRing, int kArc>
inline int cornerScore(const unsigned char* pixel, const int* offsets, int b) {
  if (!passesPretest<kRing>(pixel, offsets, b)) return b;
  return std::max(b, std::min(bestArcSse2<kRing, kArc>(pixel, offsets) - 1, 254));
}

// Scalar twin of cornerScore.
template <int kRing, int kArc>
inline int cornerScoreScalar(const unsigned char* pixel, const int* offsets, int b) {
  if (!passesPretest<kRing>(pixel, offsets, b)) return b;
  return std::max(b, std::min(bestArcScalar<kRing, kArc>(pixel, offsets) - 1, 254));
}

}  // namespace segment_test
