/*
 * Slides a square grey patch over the positions of a search window, scores each by correlation and
 * refines the best one below pixel precision. `searchPatch` first takes the patch's mean and
 * deviation over the usable pixels, then calls `correlatePatch` per position, which picks the
 * vector form for 8 x 8 and the scalar form otherwise. Both forms truncate the window mean to an
 * integer and end in `correlationFromSums`, so equal sums give equal results. `scoreOf` divides by
 * the patch's deviation only after the search, since that factor is the same for all positions.
 */
#include "engine/tracking/patch_correlation.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace velmar {

namespace {

constexpr int32_t kMinPatchPixels = 4;
constexpr double kLogScoreScale = 100000.0;

float correlationFromSums(int64_t products, int64_t squares) {
  if (squares == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(products) /
                            std::sqrt(static_cast<double>(squares)));
}

// Swaps the two 64-bit halves and adds, then swaps neighbouring lanes and adds: (1, 2, 3, 4)
// becomes (4, 6, 4, 6), then 10 in each lane.
int32_t horizontalSum(__m128i lanes) {
  lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(1, 0, 3, 2)));
  lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(lanes);
}

float correlatePatch8x8Sse2(int32_t x, int32_t y, const unsigned char* patch,
                            const unsigned char* image, int32_t stride, int32_t patchMean,
                            bool useMask, const unsigned char* mask) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi8(1);
  const unsigned char* window = image + static_cast<std::ptrdiff_t>(y) * stride + x;
  // Each window row is read once and kept; the patch and the mask, 64 bytes each, are read
  // two rows at a time (fewer accesses, which instrumented builds pay for one by one).
  __m128i rows[8];
  __m128i rowMasks[8];
  for (int32_t r = 0; r < 8; ++r) {
    rows[r] = _mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(window + static_cast<std::ptrdiff_t>(r) * stride));
  }
  __m128i imageSum = zero;
  int32_t count = 0;
  if (useMask) {
    for (int32_t r = 0; r < 8; r += 2) {
      // Turns a mask byte of 1 into 0xFF and any other value, such as 2 or 255, into 0, matching
      // the scalar test `!= 1`.
      const __m128i pair =
          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + r * 8)), ones);
      rowMasks[r] = _mm_unpacklo_epi64(pair, zero);
      rowMasks[r + 1] = _mm_unpackhi_epi64(pair, zero);
    }
    for (int32_t r = 0; r < 8; ++r) {
      // The unpack left the upper eight bytes zero, so each set bit among the low eight is one
      // usable pixel.
      count += __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(rowMasks[r])) & 0xFFu);
      imageSum = _mm_add_epi64(imageSum, _mm_sad_epu8(_mm_and_si128(rows[r], rowMasks[r]), zero));
    }
  } else {
    for (int32_t r = 0; r < 8; ++r) imageSum = _mm_add_epi64(imageSum, _mm_sad_epu8(rows[r], zero));
  }
  const int32_t sum = _mm_cvtsi128_si32(imageSum);
  int32_t imageMean = 0;
  if (!useMask) {
    // The sum is at most 64 * 255 = 16320 and 1/64 is a power of two, so the product is exact and
    // truncation equals integer division: 8200 gives 128.125, then 128.
    imageMean = static_cast<int32_t>(static_cast<float>(sum) * (1.0f / 64.0f));
  } else if (count > 0) {
    imageMean = sum / count;
  }
  const __m128i imageMeans = _mm_set1_epi16(static_cast<int16_t>(imageMean));
  const __m128i patchMeans = _mm_set1_epi16(static_cast<int16_t>(patchMean));
  __m128i products = zero;
  __m128i squares = zero;
  for (int32_t r = 0; r < 8; r += 2) {
    const __m128i patchPair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(patch + r * 8));
    const __m128i patchRows[2] = {_mm_unpacklo_epi8(patchPair, zero),
                                  _mm_unpackhi_epi8(patchPair, zero)};
    for (int32_t k = 0; k < 2; ++k) {
      __m128i imageDeviation = _mm_sub_epi16(_mm_unpacklo_epi8(rows[r + k], zero), imageMeans);
      // Masking after the subtraction gives excluded pixels deviation 0; masking only before it
      // would leave them at minus the mean. Doubling each mask byte widens it to a 16-bit lane.
      if (useMask) {
        imageDeviation = _mm_and_si128(imageDeviation,
                                       _mm_unpacklo_epi8(rowMasks[r + k], rowMasks[r + k]));
      }
      const __m128i patchDeviation = _mm_sub_epi16(patchRows[k], patchMeans);
      // With means in 0..255 the deviations stay within 255 either way, so 64 products sum to at
      // most 4161600, well inside a 32-bit lane.
      products = _mm_add_epi32(products, _mm_madd_epi16(patchDeviation, imageDeviation));
      squares = _mm_add_epi32(squares, _mm_madd_epi16(imageDeviation, imageDeviation));
    }
  }
  return correlationFromSums(horizontalSum(products), horizontalSum(squares));
}

// Maps the normalised correlation from [-1, 1] to [0, 1]: correlation 160 with patch deviation 200
// gives 0.8, hence 0.9.
double scoreOf(float correlation, double patchDeviation) {
  return (static_cast<double>(correlation) / patchDeviation + 1.0) / 2.0;
}

double logScore(double score) {
  return std::log(static_cast<double>(static_cast<int32_t>(score * kLogScoreScale)));
}

}  // namespace

bool isNoMatch(const PatchOffset& offset) { return std::isnan(offset[0]) || std::isnan(offset[1]); }

float correlatePatchScalar(int32_t x, int32_t y, const unsigned char* patch,
                           const unsigned char* image, int32_t stride, int32_t n, int32_t patchMean,
                           bool useMask, const unsigned char* mask) {
  const unsigned char* window = image + static_cast<std::ptrdiff_t>(y) * stride + x;
  int64_t sum = 0;
  int64_t count = 0;
  for (int32_t r = 0; r < n; ++r) {
    for (int32_t c = 0; c < n; ++c) {
      if (useMask && mask[r * n + c] != 1) continue;
      sum += window[static_cast<std::ptrdiff_t>(r) * stride + c];
      ++count;
    }
  }
  const int64_t imageMean = count > 0 ? sum / count : 0;
  int64_t products = 0;
  int64_t squares = 0;
  for (int32_t r = 0; r < n; ++r) {
    for (int32_t c = 0; c < n; ++c) {
      if (useMask && mask[r * n + c] != 1) continue;
      const int64_t imageDeviation =
          window[static_cast<std::ptrdiff_t>(r) * stride + c] - imageMean;
      products += (patch[r * n + c] - patchMean) * imageDeviation;
      squares += imageDeviation * imageDeviation;
    }
  }
  return correlationFromSums(products, squares);
}

float correlatePatch(int32_t x, int32_t y, const unsigned char* patch, const unsigned char* image,
                     int32_t stride, int32_t n, int32_t patchMean, bool useMask,
                     const unsigned char* mask) {
  if (n == 8) return correlatePatch8x8Sse2(x, y, patch, image, stride, patchMean, useMask, mask);
  return correlatePatchScalar(x, y, patch, image, stride, n, patchMean, useMask, mask);
}

// Scores 0.90, 0.95 and 0.92 give about -0.022 / -0.172 = +0.13, a step towards the larger
// neighbour; equal neighbours give 0.
double logParabolaStep(double before, double best, double after) {
  const double lBefore = logScore(before);
  const double lBest = logScore(best);
  const double lAfter = logScore(after);
  return (lBefore - lAfter) / (2.0 * lBefore - 4.0 * lBest + 2.0 * lAfter);
}

PatchOffset searchPatch(const unsigned char* patch, const unsigned char* image, int32_t stride,
                        int32_t searchWidth, int32_t searchHeight, double& score, int32_t n,
                        double threshold, bool useMask, const unsigned char* mask, bool scoreOnly) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const PatchOffset noMatch{kNaN, kNaN};
  int64_t count = 0;
  int64_t sum = 0;
  int64_t sumOfSquares = 0;
  for (int32_t i = 0; i < n * n; ++i) {
    if (useMask && mask[i] != 1) continue;
    ++count;
    sum += patch[i];
    sumOfSquares += patch[i] * patch[i];
  }
  // Returns before `score` is written, so the caller's value stays as it was; the deviation check
  // below does the same.
  if (count < kMinPatchPixels || sumOfSquares == 0) return noMatch;
  const int32_t patchMean = static_cast<int32_t>(sum / count);
  int64_t deviationSquares = 0;
  for (int32_t i = 0; i < n * n; ++i) {
    if (useMask && mask[i] != 1) continue;
    deviationSquares += (patch[i] - patchMean) * (patch[i] - patchMean);
  }
  if (deviationSquares == 0) return noMatch;
  if (searchWidth < n || searchHeight < n) {
    score = 0.0;
    return noMatch;
  }
  const double deviation = std::sqrt(static_cast<double>(deviationSquares));

  const int32_t lastX = searchWidth - n;
  const int32_t lastY = searchHeight - n;
  // No correlation falls below minus the patch's deviation, so this start stands for score 0. The
  // strict comparison below keeps the first of equal positions, going down each column before
  // moving right.
  float best = static_cast<float>(-deviation);
  int32_t bestX = 0;
  int32_t bestY = 0;
  for (int32_t x = 0; x <= lastX; ++x) {
    for (int32_t y = 0; y <= lastY; ++y) {
      const float v = correlatePatch(x, y, patch, image, stride, n, patchMean, useMask, mask);
      if (v > best) {
        best = v;
        bestX = x;
        bestY = y;
      }
    }
  }
  score = scoreOf(best, deviation);
  if (score < threshold) return noMatch;
  if (scoreOnly) return {0.0f, 0.0f};
  // Refinement needs a neighbour on all four sides; on the border at least one of them would lie
  // outside the window.
  if (bestX == 0 || bestY == 0 || bestX == lastX || bestY == lastY) {
    return {static_cast<float>(bestX), static_cast<float>(bestY)};
  }
  auto scoreAt = [&](int32_t x, int32_t y) {
    return scoreOf(correlatePatch(x, y, patch, image, stride, n, patchMean, useMask, mask),
                   deviation);
  };
  const double dx = logParabolaStep(scoreAt(bestX - 1, bestY), score, scoreAt(bestX + 1, bestY));
  const double dy = logParabolaStep(scoreAt(bestX, bestY - 1), score, scoreAt(bestX, bestY + 1));
  // Three equal truncated scores make the step 0 / 0, which leaves no usable position on that
  // axis.
  if (std::isnan(dx) || std::isnan(dy)) return noMatch;
  return {static_cast<float>(bestX + dx), static_cast<float>(bestY + dy)};
}

}  // namespace velmar
