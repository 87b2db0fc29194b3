#include "engine/foundation/compute/corner_detection.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <algorithm>
#include <bit>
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

// Per lane, 0xff when the 16 masks hold a run of at least 9 consecutive set entries, wrapping:
// a running count of set entries over 24 steps (a wrapping run ends by step 23), whose
// maximum can reach 9 only from step 8 on.
inline __m128i runOfNine(const __m128i (&masks)[16]) {
  __m128i count = _mm_setzero_si128();
  __m128i longest = _mm_setzero_si128();
#pragma GCC unroll 24
  for (int k = 0; k < 24; ++k) {
    const __m128i m = masks[k & 15];
    count = _mm_and_si128(_mm_sub_epi8(count, m), m);  // count + 1 where set, else 0
    if (k >= 8) longest = _mm_max_epu8(longest, count);
  }
  return _mm_cmpgt_epi8(longest, _mm_set1_epi8(8));
}

// Brightness limits of 16 centres, biased by 0x80 for signed byte comparisons. threshold is
// in [0, 255]; saturation is exact here: when c + t > 255 no byte is brighter, when c - t < 0
// none darker.
struct Limits {
  __m128i bright;
  __m128i dark;
};

inline Limits limitsAt(const unsigned char* centre, __m128i threshold) {
  const __m128i bias = _mm_set1_epi8(-128);
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(centre));
  return {_mm_xor_si128(_mm_adds_epu8(c, threshold), bias),
          _mm_xor_si128(_mm_subs_epu8(c, threshold), bias)};
}

// Every run of 9 among 16 holds at least one point of each opposite pair. First test: the
// pairs of the four points left, right, above and below. Bit i set when lane i passes for
// either polarity.
inline unsigned crossLanes(const unsigned char* centre, const std::ptrdiff_t* offsets,
                           __m128i threshold) {
  const Limits limits = limitsAt(centre, threshold);
  const Polarity p0 = classify(centre + offsets[0], limits.bright, limits.dark);
  const Polarity p8 = classify(centre + offsets[8], limits.bright, limits.dark);
  const Polarity p4 = classify(centre + offsets[4], limits.bright, limits.dark);
  const Polarity p12 = classify(centre + offsets[12], limits.bright, limits.dark);
  const __m128i brightCross =
      _mm_and_si128(_mm_or_si128(p0.bright, p8.bright), _mm_or_si128(p4.bright, p12.bright));
  const __m128i darkCross =
      _mm_and_si128(_mm_or_si128(p0.dark, p8.dark), _mm_or_si128(p4.dark, p12.dark));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(brightCross, darkCross)));
}

// Bit i set when lane i of the 16 centres at `centre` is a corner; only lanes in `lanes`
// (those that passed crossLanes) are tested. Each polarity runs its full test only when some
// lane still passes the pairs of all even points for it.
inline unsigned cornerLanes(const unsigned char* centre, const std::ptrdiff_t* offsets,
                            __m128i threshold, unsigned lanes) {
  const Limits limits = limitsAt(centre, threshold);
  Polarity points[16];
  for (int k = 0; k < 16; k += 2) {
    points[k] = classify(centre + offsets[k], limits.bright, limits.dark);
  }
  __m128i brightPairs = _mm_set1_epi8(-1), darkPairs = _mm_set1_epi8(-1);
  for (int k = 0; k < 8; k += 2) {
    brightPairs = _mm_and_si128(brightPairs, _mm_or_si128(points[k].bright, points[k + 8].bright));
    darkPairs = _mm_and_si128(darkPairs, _mm_or_si128(points[k].dark, points[k + 8].dark));
  }
  const unsigned brightLanes = static_cast<unsigned>(_mm_movemask_epi8(brightPairs)) & lanes;
  const unsigned darkLanes = static_cast<unsigned>(_mm_movemask_epi8(darkPairs)) & lanes;
  if ((brightLanes | darkLanes) == 0) return 0;
  for (int k = 1; k < 16; k += 2) {
    points[k] = classify(centre + offsets[k], limits.bright, limits.dark);
  }
  unsigned corners = 0;
  __m128i masks[16];
  if (brightLanes != 0) {
    for (int k = 0; k < 16; ++k) masks[k] = points[k].bright;
    corners |= static_cast<unsigned>(_mm_movemask_epi8(runOfNine(masks))) & brightLanes;
  }
  if (darkLanes != 0) {
    for (int k = 0; k < 16; ++k) masks[k] = points[k].dark;
    corners |= static_cast<unsigned>(_mm_movemask_epi8(runOfNine(masks))) & darkLanes;
  }
  return corners;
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

// Lane sums of the gradient products of one corner: the four 32-bit lanes of each add up to
// the corner's sum.
struct GradientSums {
  __m128i xx, yy, xy;
};

// Nine rows of eight pixels (columns x - 4 .. x + 3) give the derivatives of the six window
// columns x - 3 .. x + 2 in lanes 1 to 6; lanes 0 and 7 are cleared before the products.
inline GradientSums gradientSums(const unsigned char* pixels, int W, int x, int y) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i window = _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, 0);
  __m128i rows[9];
  for (int j = 0; j < 9; ++j) {
    const unsigned char* p = pixels + static_cast<std::ptrdiff_t>(y - 4 + j) * W + (x - 4);
    rows[j] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
  }
  GradientSums sums{zero, zero, zero};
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
    sums.xx = _mm_add_epi32(sums.xx, _mm_madd_epi16(gx, gx));
    sums.yy = _mm_add_epi32(sums.yy, _mm_madd_epi16(gy, gy));
    sums.xy = _mm_add_epi32(sums.xy, _mm_madd_epi16(gx, gy));
  }
  return sums;
}

// The lane totals of four vectors, one per lane.
inline __m128i laneTotals(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_hadd_epi32(_mm_hadd_epi32(a, b), _mm_hadd_epi32(c, d));
}

// Scores of four corners at once: scoreFromSums per lane, the same single-precision operations
// in the same order (the integer sums are exact, so their order does not matter).
inline __m128 scoresOfFour(const GradientSums (&sums)[4]) {
  const __m128 a = _mm_cvtepi32_ps(laneTotals(sums[0].xx, sums[1].xx, sums[2].xx, sums[3].xx));
  const __m128 b = _mm_cvtepi32_ps(laneTotals(sums[0].yy, sums[1].yy, sums[2].yy, sums[3].yy));
  const __m128 c = _mm_cvtepi32_ps(laneTotals(sums[0].xy, sums[1].xy, sums[2].xy, sums[3].xy));
  const __m128 difference = _mm_sub_ps(a, b);
  const __m128 root = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(difference, difference),
                                             _mm_mul_ps(_mm_mul_ps(c, _mm_set1_ps(4.0f)), c)));
  return _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(_mm_add_ps(a, b), root), _mm_set1_ps(0.5f)),
                    _mm_set1_ps(kScoreScale));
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

// Ascending sort of 64-bit keys. One counting pass spreads the keys over about one bucket per
// key by their high halves (bucket = (high - lowest high) >> shift, so buckets follow the
// key order), then each bucket is sorted on its own: insertion sort for the few keys a
// bucket usually holds, std::sort for crowded ones (many equal scores). std::sort for short
// lists.
void sortKeys(uint64_t* keys, int count) {
  if (count < 256) {
    std::sort(keys, keys + count);
    return;
  }
  uint32_t lowest = std::numeric_limits<uint32_t>::max(), highest = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t high = static_cast<uint32_t>(keys[i] >> 32);
    lowest = std::min(lowest, high);
    highest = std::max(highest, high);
  }
  const int bucketBits =
      std::min(static_cast<int>(std::bit_width(static_cast<unsigned>(count))), 16);
  const int shift = std::max(static_cast<int>(std::bit_width(highest - lowest)) - bucketBits, 0);
  const int bucketCount = 1 << bucketBits;
  auto bucketOf = [&](uint64_t key) {
    return (static_cast<uint32_t>(key >> 32) - lowest) >> shift;
  };

  Buffer<uint32_t> starts(bucketCount + 1);
  std::memset(starts.data, 0, sizeof(uint32_t) * static_cast<std::size_t>(bucketCount + 1));
  for (int i = 0; i < count; ++i) ++starts.data[bucketOf(keys[i]) + 1];
  for (int b = 0; b < bucketCount; ++b) starts.data[b + 1] += starts.data[b];
  Buffer<uint32_t> fill(bucketCount);
  std::memcpy(fill.data, starts.data, sizeof(uint32_t) * static_cast<std::size_t>(bucketCount));
  Buffer<uint64_t> spread(count);
  for (int i = 0; i < count; ++i) spread.data[fill.data[bucketOf(keys[i])]++] = keys[i];

  constexpr uint32_t kInsertionLimit = 24;
  for (int b = 0; b < bucketCount; ++b) {
    uint64_t* const first = spread.data + starts.data[b];
    const uint32_t size = starts.data[b + 1] - starts.data[b];
    if (size > kInsertionLimit) {
      std::sort(first, first + size);
      continue;
    }
    for (uint32_t i = 1; i < size; ++i) {
      const uint64_t key = first[i];
      uint32_t j = i;
      for (; j > 0 && first[j - 1] > key; --j) first[j] = first[j - 1];
      first[j] = key;
    }
  }
  std::memcpy(keys, spread.data, sizeof(uint64_t) * static_cast<std::size_t>(count));
}

// Marks `width` cells from `cells` suppressed; rows of a small radius take two stores.
inline void suppressRow(unsigned char* cells, int width) {
  if (width >= 8 && width <= 16) {
    const uint64_t pattern = 0x0101010101010101ull * kSuppressed;
    std::memcpy(cells, &pattern, 8);
    std::memcpy(cells + width - 8, &pattern, 8);
  } else {
    std::memset(cells, kSuppressed, static_cast<std::size_t>(width));
  }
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
  const __m128i limit = _mm_set1_epi8(static_cast<char>(std::min(threshold, 255)));
  const ScanWindow window = scanWindow(W, H, left, right, top, bottom);
  std::ptrdiff_t offsets[16];
  circleOffsets(W, offsets);
  // A row is scanned in two sweeps, in chunks of steps of 16 columns: the first runs the cheap
  // cross test on every step without branching and lists the steps with a passing lane; the
  // second runs the full test on the listed steps only. The loads reach at most 18 columns past
  // a step's start, inside the level since groups start 27 before W; a lone last group of
  // eight tests eight lanes.
  constexpr int kChunkSteps = 256;
  int candidateStarts[kChunkSteps];
  unsigned candidateLanes[kChunkSteps];
  long long count = 0;
  for (int y = window.firstRow; y <= window.lastRow; ++y) {
    const unsigned char* row = pixels + static_cast<std::ptrdiff_t>(y) * W;
    for (int chunk = window.firstGroup; chunk < window.groupLimit; chunk += 16 * kChunkSteps) {
      const int chunkEnd = std::min(window.groupLimit, chunk + 16 * kChunkSteps);
      int candidates = 0;
      for (int s = chunk; s < chunkEnd; s += 16) {
        const unsigned lanes = s + 8 < window.groupLimit ? 0xffffu : 0x00ffu;
        candidateStarts[candidates] = s;
        candidateLanes[candidates] = crossLanes(row + s, offsets, limit) & lanes;
        candidates += candidateLanes[candidates] != 0;
      }
      for (int i = 0; i < candidates; ++i) {
        const int s = candidateStarts[i];
        unsigned found = cornerLanes(row + s, offsets, limit, candidateLanes[i]);
        while (found != 0) {
          const int x = s + __builtin_ctz(found);
          found &= found - 1;
          if (!maskKeeps(mask, maskKeepsNonZero, x, y)) continue;
          corners[2 * count] = static_cast<unsigned short>(x);
          corners[2 * count + 1] = static_cast<unsigned short>(y);
          if (++count >= window.maxCorners) return static_cast<int>(count);
        }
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
  // Four corners a step, so that the float tail runs once for four.
  for (int first = 0; first < count; first += 4) {
    const int batch = std::min(4, count - first);
    GradientSums sums[4];
    for (int i = 0; i < 4; ++i) {
      const int corner = first + std::min(i, batch - 1);  // a short batch repeats its last
      sums[i] = gradientSums(pixels, W, corners[2 * corner], corners[2 * corner + 1]);
    }
    alignas(16) float batchScores[4];
    _mm_store_ps(batchScores, scoresOfFour(sums));
    for (int i = 0; i < batch; ++i) {
      const int x = corners[2 * (first + i)], y = corners[2 * (first + i) + 1];
      scores[static_cast<std::ptrdiff_t>(y) * W + x] = batchScores[i];
    }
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
      suppressRow(occupancy.data + static_cast<std::ptrdiff_t>(v) * W + x0, x1 - x0 + 1);
    }
  }
  return kept;
}

}  // namespace cmp
