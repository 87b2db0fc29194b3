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
#include <utility>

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

// For every byte value, the numbers of its set bits in ascending order, and how many there are:
// the lanes of eight detector columns that hold corners.
struct LaneTable {
  alignas(16) uint8_t lanes[256][8];
  uint8_t counts[256];
};

constexpr LaneTable makeLaneTable() {
  LaneTable table{};
  for (int bits = 0; bits < 256; ++bits) {
    int count = 0;
    for (int lane = 0; lane < 8; ++lane) {
      if (bits & (1 << lane)) table.lanes[bits][count++] = static_cast<uint8_t>(lane);
    }
    table.counts[bits] = static_cast<uint8_t>(count);
  }
  return table;
}

constexpr LaneTable kLaneTable = makeLaneTable();

// Appends the corners of the 16 lanes in `found` (columns s .. s + 15 of row y) at `corners`
// without a branch per corner: eight (x, y) pairs are stored per half whatever its count, so up
// to 16 pairs past the new end are overwritten. Returns the number appended.
inline int appendLanes(unsigned short* corners, unsigned found, int s, int y) {
  const __m128i row = _mm_set1_epi16(static_cast<short>(y));
  int appended = 0;
  for (int half = 0; half < 2; ++half) {
    const unsigned bits = (found >> (8 * half)) & 0xffu;
    const __m128i lanes =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kLaneTable.lanes[bits])),
                          _mm_setzero_si128());
    const __m128i columns = _mm_add_epi16(lanes, _mm_set1_epi16(static_cast<short>(s + 8 * half)));
    unsigned short* out = corners + 2 * appended;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(columns, row));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi16(columns, row));
    appended += kLaneTable.counts[bits];
  }
  return appended;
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

// Byte shuffles of a row of eight pixels (columns x - 4 .. x + 3 in bytes 0 .. 7) that place,
// for window column i = 0 .. 5 (column x - 3 + i, bytes i .. i + 2 around it), the pair of bytes
// a multiply-add of neighbouring bytes turns into one 16-bit lane; -128 gives 0, so lanes 6
// and 7 stay 0 and need no masking.
constexpr int kOff = -128;
inline __m128i horizontalDifferencePairs() {  // (right, left), weights (1, -1)
  return _mm_setr_epi8(2, 0, 3, 1, 4, 2, 5, 3, 6, 4, 7, 5, kOff, kOff, kOff, kOff);
}
inline __m128i leftCentrePairs() {  // (left, centre), weights (1, 2)
  return _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, kOff, kOff, kOff, kOff);
}
inline __m128i rightAsWords() {  // (right, 0): the right neighbour as a 16-bit lane
  return _mm_setr_epi8(2, kOff, 3, kOff, 4, kOff, 5, kOff, 6, kOff, 7, kOff, kOff, kOff, kOff,
                       kOff);
}

// Nine rows around the corner give, per row, the horizontal difference I(u + 1) - I(u - 1) and
// smoothing I(u - 1) + 2 I(u) + I(u + 1) of the six window columns; the Sobel derivatives of
// a window row combine three rows of them: gx = h(v - 1) + 2 h(v) + h(v + 1) and
// gy = s(v + 1) - s(v - 1).
inline GradientSums gradientSums(const unsigned char* pixels, int W, int x, int y) {
  const __m128i differenceWeights = _mm_set1_epi16(static_cast<short>(0xff01));  // (1, -1)
  const __m128i smoothingWeights = _mm_set1_epi16(0x0201);                       // (1, 2)
  __m128i difference[9], smoothing[9];
  for (int j = 0; j < 9; ++j) {
    const unsigned char* p = pixels + static_cast<std::ptrdiff_t>(y - 4 + j) * W + (x - 4);
    const __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    difference[j] =
        _mm_maddubs_epi16(_mm_shuffle_epi8(row, horizontalDifferencePairs()), differenceWeights);
    smoothing[j] =
        _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(row, leftCentrePairs()), smoothingWeights),
                      _mm_shuffle_epi8(row, rightAsWords()));
  }
  const __m128i zero = _mm_setzero_si128();
  GradientSums sums{zero, zero, zero};
  for (int j = 1; j <= 7; ++j) {
    const __m128i gx = _mm_add_epi16(_mm_add_epi16(difference[j - 1], difference[j + 1]),
                                     _mm_slli_epi16(difference[j], 1));
    const __m128i gy = _mm_sub_epi16(smoothing[j + 1], smoothing[j - 1]);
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

// 64-bit keys in ascending order, sorted lazily: one counting pass spreads them over about one
// bucket per two keys by their high halves (bucket = (high - lowest high) >> shift, so buckets
// follow the key order), and a bucket is sorted only when a reader reaches it: insertion sort
// for the few keys a bucket usually holds, std::sort for crowded ones (many equal scores). A
// walk that stops early leaves the later buckets unsorted.
class BucketedKeys {
 public:
  // lowestHigh and highestHigh bound the high halves of the keys.
  BucketedKeys(const uint64_t* keys, int count, uint32_t lowestHigh, uint32_t highestHigh)
      : bucketBits_(
            count < 256
                ? 0
                : std::min(static_cast<int>(std::bit_width(static_cast<unsigned>(count))) - 1, 16)),
        shift_(
            std::max(static_cast<int>(std::bit_width(highestHigh - lowestHigh)) - bucketBits_, 0)),
        lowest_(lowestHigh),
        bucketCount_(1 << bucketBits_),
        starts_(bucketCount_ + 1),
        keys_(count) {
    uint32_t* const starts = starts_.data;
    std::memset(starts, 0, sizeof(uint32_t) * static_cast<std::size_t>(bucketCount_ + 1));
    for (int i = 0; i < count; ++i) ++starts[bucketOf(keys[i]) + 1];
    for (int b = 0; b < bucketCount_; ++b) starts[b + 1] += starts[b];
    // Filling moves each start to the next bucket's; they are moved back after.
    for (int i = 0; i < count; ++i) keys_.data[starts[bucketOf(keys[i])]++] = keys[i];
    for (int b = bucketCount_; b > 0; --b) starts[b] = starts[b - 1];
    starts[0] = 0;
  }

  int bucketCount() const { return bucketCount_; }

  // Sorts bucket b and returns its keys as [first, last).
  std::pair<const uint64_t*, const uint64_t*> sortedBucket(int b) {
    uint64_t* const first = keys_.data + starts_.data[b];
    const uint32_t size = starts_.data[b + 1] - starts_.data[b];
    constexpr uint32_t kInsertionLimit = 24;
    if (size > kInsertionLimit) {
      std::sort(first, first + size);
    } else {
      for (uint32_t i = 1; i < size; ++i) {
        const uint64_t key = first[i];
        uint32_t j = i;
        for (; j > 0 && first[j - 1] > key; --j) first[j] = first[j - 1];
        first[j] = key;
      }
    }
    return {first, first + size};
  }

 private:
  uint32_t bucketOf(uint64_t key) const {
    // 64 bits wide: with a single bucket the shift may be 32.
    return static_cast<uint32_t>(
        static_cast<uint64_t>(static_cast<uint32_t>(key >> 32) - lowest_) >> shift_);
  }

  int bucketBits_;
  int shift_;
  uint32_t lowest_;
  int bucketCount_;
  Buffer<uint32_t> starts_;  // bucket b holds keys_[starts_[b], starts_[b + 1])
  Buffer<uint64_t> keys_;
};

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
        if (mask == nullptr && count + 16 <= window.maxCorners) {
          count += appendLanes(corners + 2 * count, found, s, y);
          if (count >= window.maxCorners) return static_cast<int>(count);
          continue;
        }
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
  uint32_t lowestHigh = std::numeric_limits<uint32_t>::max(), highestHigh = 0;
  for (int i = 0; i < count; ++i) {
    const int x = corners[2 * i], y = corners[2 * i + 1];
    if (x >= W || y >= H) continue;
    const uint32_t position = static_cast<uint32_t>(y) * static_cast<uint32_t>(W) + x;
    const uint64_t key = sortKey(scores[position], position);
    keys.data[valid++] = key;
    lowestHigh = std::min(lowestHigh, static_cast<uint32_t>(key >> 32));
    highestHigh = std::max(highestHigh, static_cast<uint32_t>(key >> 32));
    occupancy.data[position] = kFree;
  }
  if (valid == 0) return 0;
  // Equal keys are the same corner listed twice: their order cannot change the output.
  BucketedKeys sorted(keys.data, valid, lowestHigh, highestHigh);

  const int limit = budget > 0 ? budget : count;
  int kept = 0;
  for (int b = 0; b < sorted.bucketCount() && kept < limit; ++b) {
    const auto [first, last] = sorted.sortedBucket(b);
    for (const uint64_t* key = first; key != last; ++key) {
      const uint32_t position = static_cast<uint32_t>(*key);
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
  }
  return kept;
}

}  // namespace cmp
