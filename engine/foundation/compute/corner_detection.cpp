#include "engine/foundation/compute/corner_detection.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/foundation/compute/buffer_pool.h"

namespace cmp {

namespace {

// The circle of 16 pixels, in circular order starting to the right of the centre.
constexpr int kCircleX[16] = {3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1, 0, 1, 2, 3};
constexpr int kCircleY[16] = {0, -1, -2, -3, -3, -3, -2, -1, 0, 1, 2, 3, 3, 3, 2, 1};

constexpr int kBorder = 20;  // the detector never scans closer to an edge

// Occupancy cell values of the selection.
constexpr unsigned char kFree = 117;        // 'u'
constexpr unsigned char kSuppressed = 110;  // 'n'

constexpr float kScoreScale = 1.9615689e-8f;  // nearest float to (1 / (4 * 7 * 255))^2

struct ScanWindow {
  int firstRow = 0;
  int lastRow = -1;    // inclusive
  int firstGroup = 0;  // column where the first group of eight starts
  int groupLimit = 0;  // a group starting at s is scanned while s < groupLimit
  long long maxCorners = 0;
};

ScanWindow scanWindow(int W, int H, int left, int right, int top, int bottom) {
  ScanWindow window;
  left = std::max(left, 0);
  right = std::max(right, 0);
  top = std::max(top, 0);
  bottom = std::max(bottom, 0);
  window.firstRow = top + kBorder;
  window.lastRow = H - bottom - kBorder - 1;
  window.firstGroup = 8 * (left / 8) + kBorder;
  window.groupLimit = W - 8 * (right / 8) - 27;
  window.maxCorners = static_cast<long long>(W) * H / 2;
  return window;
}

// True when the 16-bit circle mask holds 9 consecutive set bits, wrapping.
inline bool hasRunOfNine(unsigned mask) {
  const uint32_t doubled = mask | (mask << 16);
  uint32_t run = doubled;
  for (int k = 1; k < 9; ++k) run &= doubled >> k;
  return (run & 0xffffu) != 0;
}

inline bool isCornerScalar(const unsigned char* centre, const std::ptrdiff_t* offsets,
                           int threshold) {
  const int brightLimit = *centre + threshold;
  const int darkLimit = *centre - threshold;
  unsigned bright = 0, dark = 0;
  for (int k = 0; k < 16; ++k) {
    const int p = centre[offsets[k]];
    if (p > brightLimit) bright |= 1u << k;
    if (p < darkLimit) dark |= 1u << k;
  }
  return hasRunOfNine(bright) || hasRunOfNine(dark);
}

inline bool maskKeeps(const velmar::BaseLayer<unsigned char>* mask, bool maskKeepsNonZero, int x,
                      int y) {
  if (mask == nullptr) return true;
  const unsigned char value = *mask->pixelAddress(x, y);
  return maskKeepsNonZero ? value != 0 : (value < 32 || value > 223);
}

void circleOffsets(int W, std::ptrdiff_t* offsets) {
  for (int k = 0; k < 16; ++k) {
    offsets[k] = kCircleX[k] + static_cast<std::ptrdiff_t>(kCircleY[k]) * W;
  }
}

// Bright and dark masks of one circle point for 16 centres, as signed comparisons of bytes
// biased by 0x80 (the limits are already biased and saturated).
struct Polarity {
  __m128i bright;
  __m128i dark;
};

inline Polarity classify(const unsigned char* p, __m128i brightLimit, __m128i darkLimit) {
  const __m128i value =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8(-128));
  return {_mm_cmpgt_epi8(value, brightLimit), _mm_cmpgt_epi8(darkLimit, value)};
}

// Per lane, 0xff when the 16 masks hold a run of at least 9 consecutive set entries, wrapping.
inline __m128i runOfNine(const __m128i (&masks)[16]) {
  __m128i count = _mm_setzero_si128();
  __m128i longest = _mm_setzero_si128();
#pragma GCC unroll 25
  for (int k = 0; k < 25; ++k) {
    const __m128i m = masks[k & 15];
    count = _mm_and_si128(_mm_sub_epi8(count, m), m);  // count + 1 where set, else 0
    longest = _mm_max_epu8(longest, count);
  }
  return _mm_cmpgt_epi8(longest, _mm_set1_epi8(8));
}

// Bit i set when lane i of the 16 centres at `centre` is a corner; lanes outside `lanes` are
// not tested. threshold is in [0, 255].
inline unsigned cornerLanes(const unsigned char* centre, const std::ptrdiff_t* offsets,
                            int threshold, unsigned lanes) {
  const __m128i bias = _mm_set1_epi8(-128);
  const __m128i t = _mm_set1_epi8(static_cast<char>(threshold));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(centre));
  // Saturation is exact here: when c + t > 255 no byte is brighter, when c - t < 0 none darker.
  const __m128i brightLimit = _mm_xor_si128(_mm_adds_epu8(c, t), bias);
  const __m128i darkLimit = _mm_xor_si128(_mm_subs_epu8(c, t), bias);

  // Every run of 9 among 16 holds at least one point of each opposite pair: first the pairs of
  // the four points left, right, above and below, then the other even pairs.
  const Polarity p0 = classify(centre + offsets[0], brightLimit, darkLimit);
  const Polarity p8 = classify(centre + offsets[8], brightLimit, darkLimit);
  const Polarity p4 = classify(centre + offsets[4], brightLimit, darkLimit);
  const Polarity p12 = classify(centre + offsets[12], brightLimit, darkLimit);
  const __m128i brightCross =
      _mm_and_si128(_mm_or_si128(p0.bright, p8.bright), _mm_or_si128(p4.bright, p12.bright));
  const __m128i darkCross =
      _mm_and_si128(_mm_or_si128(p0.dark, p8.dark), _mm_or_si128(p4.dark, p12.dark));
  if ((static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(brightCross, darkCross))) & lanes) ==
      0) {
    return 0;
  }
  const Polarity p2 = classify(centre + offsets[2], brightLimit, darkLimit);
  const Polarity p10 = classify(centre + offsets[10], brightLimit, darkLimit);
  const Polarity p6 = classify(centre + offsets[6], brightLimit, darkLimit);
  const Polarity p14 = classify(centre + offsets[14], brightLimit, darkLimit);
  const __m128i brightPairs = _mm_and_si128(
      brightCross,
      _mm_and_si128(_mm_or_si128(p2.bright, p10.bright), _mm_or_si128(p6.bright, p14.bright)));
  const __m128i darkPairs = _mm_and_si128(
      darkCross, _mm_and_si128(_mm_or_si128(p2.dark, p10.dark), _mm_or_si128(p6.dark, p14.dark)));
  if ((static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(brightPairs, darkPairs))) & lanes) ==
      0) {
    return 0;
  }

  __m128i bright[16], dark[16];
  const Polarity known[8] = {p0, p2, p4, p6, p8, p10, p12, p14};
  for (int k = 0; k < 16; k += 2) {
    bright[k] = known[k / 2].bright;
    dark[k] = known[k / 2].dark;
    const Polarity odd = classify(centre + offsets[k + 1], brightLimit, darkLimit);
    bright[k + 1] = odd.bright;
    dark[k + 1] = odd.dark;
  }
  const __m128i corner = _mm_or_si128(runOfNine(bright), runOfNine(dark));
  return static_cast<unsigned>(_mm_movemask_epi8(corner)) & lanes;
}

// ---------------------------------------------------------------------------------------------
// Scoring.

inline float scoreFromSums(int32_t sumXX, int32_t sumYY, int32_t sumXY) {
  const float a = static_cast<float>(sumXX);
  const float b = static_cast<float>(sumYY);
  const float c = static_cast<float>(sumXY);
  const float root = std::sqrt((a - b) * (a - b) + c * 4.0f * c);
  return ((a + b) - root) * 0.5f * kScoreScale;
}

inline int pixel(const unsigned char* pixels, int W, int x, int y) {
  return pixels[static_cast<std::ptrdiff_t>(y) * W + x];
}

float scoreScalar(const unsigned char* pixels, int W, int x, int y) {
  int32_t sumXX = 0, sumYY = 0, sumXY = 0;
  for (int v = y - 3; v <= y + 3; ++v) {
    for (int u = x - 3; u <= x + 2; ++u) {
      const int gx = (pixel(pixels, W, u + 1, v - 1) + 2 * pixel(pixels, W, u + 1, v) +
                      pixel(pixels, W, u + 1, v + 1)) -
                     (pixel(pixels, W, u - 1, v - 1) + 2 * pixel(pixels, W, u - 1, v) +
                      pixel(pixels, W, u - 1, v + 1));
      const int gy = (pixel(pixels, W, u - 1, v + 1) + 2 * pixel(pixels, W, u, v + 1) +
                      pixel(pixels, W, u + 1, v + 1)) -
                     (pixel(pixels, W, u - 1, v - 1) + 2 * pixel(pixels, W, u, v - 1) +
                      pixel(pixels, W, u + 1, v - 1));
      sumXX += gx * gx;
      sumYY += gy * gy;
      sumXY += gx * gy;
    }
  }
  return scoreFromSums(sumXX, sumYY, sumXY);
}

inline int32_t horizontalSum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

// Nine rows of eight pixels (columns x - 4 .. x + 3) give the derivatives of the six window
// columns x - 3 .. x + 2 in lanes 1 to 6; lanes 0 and 7 are cleared before the products.
float scoreVector(const unsigned char* pixels, int W, int x, int y) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i window = _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, 0);
  __m128i rows[9];
  for (int j = 0; j < 9; ++j) {
    const unsigned char* p = pixels + static_cast<std::ptrdiff_t>(y - 4 + j) * W + (x - 4);
    rows[j] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
  }
  __m128i sumXX = zero, sumYY = zero, sumXY = zero;
  for (int j = 1; j <= 7; ++j) {
    const __m128i smoothed =
        _mm_add_epi16(_mm_add_epi16(rows[j - 1], rows[j + 1]), _mm_slli_epi16(rows[j], 1));
    const __m128i gx = _mm_and_si128(
        _mm_sub_epi16(_mm_srli_si128(smoothed, 2), _mm_slli_si128(smoothed, 2)), window);
    const __m128i diff = _mm_sub_epi16(rows[j + 1], rows[j - 1]);
    const __m128i gy =
        _mm_and_si128(_mm_add_epi16(_mm_add_epi16(_mm_slli_si128(diff, 2), _mm_srli_si128(diff, 2)),
                                    _mm_slli_epi16(diff, 1)),
                      window);
    // |g| <= 1020, so each pairwise 32-bit sum of products is exact.
    sumXX = _mm_add_epi32(sumXX, _mm_madd_epi16(gx, gx));
    sumYY = _mm_add_epi32(sumYY, _mm_madd_epi16(gy, gy));
    sumXY = _mm_add_epi32(sumXY, _mm_madd_epi16(gx, gy));
  }
  return scoreFromSums(horizontalSum(sumXX), horizontalSum(sumYY), horizontalSum(sumXY));
}

// ---------------------------------------------------------------------------------------------
// Selection.

// Sort key of a corner: descending score, then ascending position y * W + x. The score's bits
// are mapped to an unsigned order (negative below positive, both zeros equal, NaN lowest) and
// inverted, so one ascending integer sort gives the walk order.
inline uint64_t sortKey(float score, uint32_t position) {
  uint32_t order = 0;  // NaN
  if (!std::isnan(score)) {
    if (score == 0.0f) score = 0.0f;  // -0 sorts with +0
    uint32_t bits;
    std::memcpy(&bits, &score, sizeof(bits));
    order = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
  }
  return (static_cast<uint64_t>(~order) << 32) | position;
}

// Ascending sort of 64-bit keys: least-significant-digit radix passes of 11 bits (a pass whose
// digit is the same for every key is skipped), std::sort for short lists.
void sortKeys(uint64_t* keys, int count) {
  if (count < 512) {
    std::sort(keys, keys + count);
    return;
  }
  constexpr int kDigitBits = 11;
  constexpr uint32_t kBuckets = 1u << kDigitBits;
  Buffer<uint64_t> scratch(count);
  uint64_t* from = keys;
  uint64_t* to = scratch.data;
  uint32_t offsets[kBuckets];
  for (int shift = 0; shift < 64; shift += kDigitBits) {
    std::memset(offsets, 0, sizeof(offsets));
    for (int i = 0; i < count; ++i) ++offsets[(from[i] >> shift) & (kBuckets - 1)];
    if (offsets[(from[0] >> shift) & (kBuckets - 1)] == static_cast<uint32_t>(count)) continue;
    uint32_t start = 0;
    for (uint32_t& offset : offsets) {
      const uint32_t bucket = offset;
      offset = start;
      start += bucket;
    }
    for (int i = 0; i < count; ++i) to[offsets[(from[i] >> shift) & (kBuckets - 1)]++] = from[i];
    std::swap(from, to);
  }
  if (from != keys) std::memcpy(keys, from, sizeof(uint64_t) * static_cast<std::size_t>(count));
}

}  // namespace

int detectFast9Scalar(const unsigned char* pixels, unsigned short* corners, int threshold, int W,
                      int H, int left, int right, int top, int bottom,
                      const velmar::BaseLayer<unsigned char>* mask, bool maskKeepsNonZero) {
  const ScanWindow window = scanWindow(W, H, left, right, top, bottom);
  std::ptrdiff_t offsets[16];
  circleOffsets(W, offsets);
  long long count = 0;
  for (int y = window.firstRow; y <= window.lastRow; ++y) {
    const unsigned char* row = pixels + static_cast<std::ptrdiff_t>(y) * W;
    for (int s = window.firstGroup; s < window.groupLimit; s += 8) {
      for (int x = s; x < s + 8; ++x) {
        if (!isCornerScalar(row + x, offsets, threshold)) continue;
        if (!maskKeeps(mask, maskKeepsNonZero, x, y)) continue;
        corners[2 * count] = static_cast<unsigned short>(x);
        corners[2 * count + 1] = static_cast<unsigned short>(y);
        if (++count >= window.maxCorners) return static_cast<int>(count);
      }
    }
  }
  return static_cast<int>(count);
}

int detectFast9(const unsigned char* pixels, unsigned short* corners, int threshold, int W, int H,
                int left, int right, int top, int bottom,
                const velmar::BaseLayer<unsigned char>* mask, bool maskKeepsNonZero) {
  // Saturating byte limits express the rule only for thresholds that are not negative; a
  // threshold above 255 behaves as 255 (nothing passes either way).
  if (threshold < 0) {
    return detectFast9Scalar(pixels, corners, threshold, W, H, left, right, top, bottom, mask,
                             maskKeepsNonZero);
  }
  threshold = std::min(threshold, 255);
  const ScanWindow window = scanWindow(W, H, left, right, top, bottom);
  std::ptrdiff_t offsets[16];
  circleOffsets(W, offsets);
  long long count = 0;
  for (int y = window.firstRow; y <= window.lastRow; ++y) {
    const unsigned char* row = pixels + static_cast<std::ptrdiff_t>(y) * W;
    // Two groups of eight per step; a lone last group tests eight lanes. The loads reach at
    // most 18 columns past the group start, inside the level since groups start 27 before W.
    for (int s = window.firstGroup; s < window.groupLimit; s += 16) {
      const unsigned lanes = s + 8 < window.groupLimit ? 0xffffu : 0x00ffu;
      unsigned found = cornerLanes(row + s, offsets, threshold, lanes);
      while (found != 0) {
        const int lane = __builtin_ctz(found);
        found &= found - 1;
        const int x = s + lane;
        if (!maskKeeps(mask, maskKeepsNonZero, x, y)) continue;
        corners[2 * count] = static_cast<unsigned short>(x);
        corners[2 * count + 1] = static_cast<unsigned short>(y);
        if (++count >= window.maxCorners) return static_cast<int>(count);
      }
    }
  }
  return static_cast<int>(count);
}

void scoreMinEigenScalar(const unsigned char* pixels, const unsigned short* corners, float* scores,
                         int count, int W) {
  for (int i = 0; i < count; ++i) {
    const int x = corners[2 * i], y = corners[2 * i + 1];
    scores[static_cast<std::ptrdiff_t>(y) * W + x] = scoreScalar(pixels, W, x, y);
  }
}

void scoreMinEigen(const unsigned char* pixels, const unsigned short* corners, float* scores,
                   int count, int W) {
  for (int i = 0; i < count; ++i) {
    const int x = corners[2 * i], y = corners[2 * i + 1];
    scores[static_cast<std::ptrdiff_t>(y) * W + x] = scoreVector(pixels, W, x, y);
  }
}

int selectCorners(const unsigned short* corners, const float* scores, unsigned short* selected,
                  int count, int radius, int W, int H, int budget) {
  if (count <= 0 || W <= 0 || H <= 0) return 0;
  if (static_cast<long long>(W) * H > std::numeric_limits<int>::max()) return 0;
  radius = std::min(radius, std::max(W, H));  // keeps x +- radius in range

  // The walk reads occupancy only at corner positions, so only those cells are made free;
  // the rest of the pooled map may hold anything.
  Buffer<uint64_t> keys(count);
  Buffer<unsigned char> occupancy(W * H);
  int valid = 0;
  for (int i = 0; i < count; ++i) {
    const int x = corners[2 * i], y = corners[2 * i + 1];
    if (x >= W || y >= H) continue;
    const uint32_t position = static_cast<uint32_t>(y) * static_cast<uint32_t>(W) + x;
    keys.data[valid++] = sortKey(scores[position], position);
    occupancy.data[position] = kFree;
  }
  // Equal keys are the same corner listed twice: their order cannot change the output.
  sortKeys(keys.data, valid);

  const int limit = budget > 0 ? budget : count;
  int kept = 0;
  for (int k = 0; k < valid; ++k) {
    const uint32_t position = static_cast<uint32_t>(keys.data[k]);
    if (occupancy.data[position] != kFree) continue;
    const int x = static_cast<int>(position % static_cast<uint32_t>(W));
    const int y = static_cast<int>(position / static_cast<uint32_t>(W));
    selected[2 * kept] = static_cast<unsigned short>(x);
    selected[2 * kept + 1] = static_cast<unsigned short>(y);
    if (++kept >= limit) break;
    if (radius < 0) continue;
    const int x0 = std::max(x - radius, 0), x1 = std::min(x + radius, W - 1);
    const int y0 = std::max(y - radius, 0), y1 = std::min(y + radius, H - 1);
    for (int v = y0; v <= y1; ++v) {
      std::memset(occupancy.data + static_cast<std::ptrdiff_t>(v) * W + x0, kSuppressed,
                  static_cast<std::size_t>(x1 - x0 + 1));
    }
  }
  return kept;
}

}  // namespace cmp
