/*
 * Finds corners in a packed 8-bit image by testing whether nine contiguous pixels of a 16-pixel
 * ring are all brighter or all darker than the centre by more than the threshold. The constructor
 * turns the ring's coordinates into address offsets for the given width, and later scans and
 * scores read them. Both scans refill one shared corner list and return a reference to it, so a
 * new scan replaces the earlier result.
 */
#include "engine/features/oast_detector.h"

#include <emmintrin.h>

#include <cstddef>

#include "engine/features/segment_test.h"

namespace {

constexpr int kRing = 16;
constexpr int kArc = 9;
constexpr int kBorder = 3;
// Entries follow the ring neighbour by neighbour, and entry k + 8 lies opposite entry k; the arc
// test and the pre-test on entries 0, 4, 8 and 12 depend on that order.
constexpr int kRingDx[kRing] = {-3, -3, -2, -1, 0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3};
constexpr int kRingDy[kRing] = {0, -1, -2, -3, -3, -3, -2, -1, 0, 1, 2, 3, 3, 3, 2, 1};

// Unsigned a > b for each byte lane, as 0xff / 0x00.
inline __m128i greaterThan(__m128i a, __m128i b) {
  // The saturated a - b is zero exactly when a <= b, so the zero test is inverted: 200 against 190
  // leaves 10 and gives 0xff.
  return _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(a, b), _mm_setzero_si128()), _mm_set1_epi8(-1));
}

}  // namespace

OastDetector9_16::OastDetector9_16(int width, int height, int threshold)
    : AstDetector(width, height, threshold) {
  initPattern();
}

void OastDetector9_16::initPattern() {
  segment_test::ringOffsets<kRing>(kRingDx, kRingDy, width, offsets);
}

bool OastDetector9_16::isCorner(const unsigned char* pixel) const {
  return segment_test::isCorner<kRing, kArc>(pixel, offsets, threshold);
}

int OastDetector9_16::cornerScore(const unsigned char* pixel) {
  return segment_test::cornerScore<kRing, kArc>(pixel, offsets, threshold);
}

std::vector<AstCorner>& OastDetector9_16::detectScalar(const unsigned char* image) {
  corners.clear();
  segment_test::scanImage<kRing, kArc>(image, width, height, kBorder, offsets, threshold, corners);
  return corners;
}

std::vector<AstCorner>& OastDetector9_16::detect(const unsigned char* image) {
  // A byte lane can hold only thresholds 0 to 255.
  if (threshold < 0 || threshold > 255) return detectScalar(image);
  corners.clear();
  if (height <= 2 * kBorder) return corners;
  const __m128i b = _mm_set1_epi8(static_cast<char>(threshold));
  for (int y = kBorder; y < height - kBorder; ++y) {
    const unsigned char* row = image + static_cast<std::ptrdiff_t>(y) * width;
    int x = kBorder;
    // Here x + 15 <= width - 4, so loads shifted by up to 3 columns stay inside the row.
    for (; x + 16 <= width - kBorder; x += 16) {
      const unsigned char* p = row + x;
      const __m128i centre = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i bright = _mm_adds_epu8(centre, b);
      const __m128i dark = _mm_subs_epu8(centre, b);
      auto load = [p](int offset) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
      };
      const __m128i p0 = load(offsets[0]), p4 = load(offsets[4]);
      const __m128i p8 = load(offsets[8]), p12 = load(offsets[12]);
      // Saturation is exact here: c + b > 255 admits no brighter pixel, c - b < 0 no darker.
      const __m128i brightPair =
          _mm_and_si128(_mm_or_si128(greaterThan(p0, bright), greaterThan(p8, bright)),
                        _mm_or_si128(greaterThan(p4, bright), greaterThan(p12, bright)));
      const __m128i darkPair =
          _mm_and_si128(_mm_or_si128(greaterThan(dark, p0), greaterThan(dark, p8)),
                        _mm_or_si128(greaterThan(dark, p4), greaterThan(dark, p12)));
      unsigned candidates =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(brightPair, darkPair)));
      while (candidates != 0) {
        // Taking the lowest lane first keeps corners in ascending x, as in the scalar scan.
        const int lane = __builtin_ctz(candidates);
        candidates &= candidates - 1;
        if (isCorner(p + lane)) corners.push_back({x + lane, y});
      }
    }
    segment_test::scanRow<kRing, kArc>(row, y, x, width - kBorder, offsets, threshold, corners);
  }
  return corners;
}
