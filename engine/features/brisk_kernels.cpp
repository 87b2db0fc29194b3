#include "engine/features/brisk_kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace briskyBusiness {

namespace {

constexpr int kMaxPoints = BriskPattern::kMaxPoints;

// Sum of the pixels in columns x0..x1 and rows y0..y1 (inclusive), from the integral image.
inline int32_t boxSum(const BriskFrame& f, int x0, int y0, int x1, int y1) {
  const std::ptrdiff_t stride = f.width + 1;
  const uint32_t* top = f.integral + static_cast<std::ptrdiff_t>(y0) * stride;
  const uint32_t* bottom = f.integral + static_cast<std::ptrdiff_t>(y1 + 1) * stride;
  return static_cast<int32_t>(bottom[x1 + 1] - bottom[x0] - top[x1 + 1] + top[x0]);
}

[[gnu::always_inline]] inline int intensity(const BriskFrame& f, float kx, float ky,
                                            const BriskPattern::PatternPoint& q,
                                            const BriskPattern::BoxWeights& weights) {
  const float xf = q.x + kx;
  const float yf = q.y + ky;
  const float sigma = q.sigma;
  const unsigned char* pixels = f.pixels;
  const std::ptrdiff_t w = f.width;

  if (sigma < 0.5f) {
    // Bilinear interpolation.
    const int x = static_cast<int>(xf);
    const int y = static_cast<int>(yf);
    const int rx = static_cast<int>((xf - static_cast<float>(x)) * 1024);
    const int ry = static_cast<int>((yf - static_cast<float>(y)) * 1024);
    const int rx1 = 1024 - rx, ry1 = 1024 - ry;
    const unsigned char* p = pixels + y * w + x;
    return (rx1 * ry1 * p[0] + rx * ry1 * p[1] + (rx1 * p[w] + rx * p[w + 1]) * ry + 512) >> 10;
  }

  // Box of side 2 sigma with fractional border coverage; scaling = 2^22 / area and
  // scaling2 = scaling * area / 1024 depend on sigma only and come precomputed.
  const int scaling = weights.scaling;
  const float x1 = xf - sigma, x2 = xf + sigma;
  const float y1 = yf - sigma, y2 = yf + sigma;
  const int xL = static_cast<int>(x1 + 0.5);
  const int xR = static_cast<int>(x2 + 0.5);
  const int yT = static_cast<int>(y1 + 0.5);
  const int yB = static_cast<int>(y2 + 0.5);
  const float cxL = static_cast<float>((static_cast<float>(xL) - x1) + 0.5);
  const float cyT = static_cast<float>((static_cast<float>(yT) - y1) + 0.5);
  const float cxR = static_cast<float>(x2 - static_cast<float>(xR) + 0.5);
  const float cyB = static_cast<float>(y2 - static_cast<float>(yB) + 0.5);
  const int dx = xR - xL - 1;
  const int dy = yB - yT - 1;
  const float scalingF = static_cast<float>(scaling);
  const int A = static_cast<int>(cyT * cxL * scalingF);
  const int B = static_cast<int>(cxR * cyT * scalingF);
  const int C = static_cast<int>(cyB * cxR * scalingF);
  const int D = static_cast<int>(cyB * cxL * scalingF);
  const int edgeLeft = static_cast<int>(scalingF * cxL);
  const int edgeTop = static_cast<int>(scalingF * cyT);
  const int edgeRight = static_cast<int>(scalingF * cxR);
  const int edgeBottom = static_cast<int>(scalingF * cyB);

  int32_t sum;
  if (dx + dy > 2) {
    // The lower corners are sampled one row up and one column right of the box corners,
    // (xR + 1, yB - 1) and (xL + 1, yB - 1): stored descriptors depend on it. Rows are
    // packed, so (width, y) is the first pixel of row y + 1, still inside the image.
    const unsigned char* lowerRow = pixels + static_cast<std::ptrdiff_t>(yB - 1) * w;
    sum = A * pixels[yT * w + xL] + B * pixels[yT * w + xR] + C * lowerRow[xR + 1] +
          D * lowerRow[xL + 1];
    sum += edgeTop * boxSum(f, xL + 1, yT, xR - 1, yT);
    sum += edgeBottom * boxSum(f, xL + 1, yB, xR - 1, yB);
    sum += edgeLeft * boxSum(f, xL, yT + 1, xL, yB - 1);
    sum += edgeRight * boxSum(f, xR, yT + 1, xR, yB - 1);
    sum += scaling * boxSum(f, xL + 1, yT + 1, xR - 1, yB - 1);
  } else {
    const unsigned char* row = pixels + yT * w;
    sum = A * row[xL];
    for (int x = xL + 1; x < xR; ++x) sum += edgeTop * row[x];
    sum += B * row[xR];
    for (int y = yT + 1; y < yB; ++y) {
      row = pixels + y * w;
      sum += edgeLeft * row[xL];
      for (int x = xL + 1; x < xR; ++x) sum += scaling * row[x];
      sum += edgeRight * row[xR];
    }
    row = pixels + yB * w;
    sum += D * row[xL];
    for (int x = xL + 1; x < xR; ++x) sum += edgeBottom * row[x];
    sum += C * row[xR];
  }
  // sum is a non-negative weighted pixel sum below 2^31.
  return weights.divide(sum + weights.scaling2 / 2);
}

// The integral-image box sum of the vector sampler, from the box bounds and weights the
// scalar form derives: the five strips read twelve distinct integral entries. Unsigned, so
// the wrap-around of the partial sums is defined; the total is below 2^31.
// The integral-image box sum of the vector sampler, from the box corners and weights the
// scalar form derives: the five strips read twelve distinct integral entries. Unsigned, so the
// wrap-around of the partial sums is defined; the total is below 2^31.
[[gnu::always_inline]] inline uint32_t integralBoxSum(const uint32_t* integral,
                                                      const unsigned char* pixels,
                                                      std::ptrdiff_t stride, const int32_t* box) {
  const uint32_t* top = integral + box[0];           // (xL, yT)
  const uint32_t* top1 = top + stride;               // (xL, yT + 1)
  const uint32_t* bottom = integral + box[4];        // (xL, yB)
  const uint32_t* bottom1 = bottom + stride;         // (xL, yB + 1)
  const unsigned char* pixelTop = pixels + box[8];   // (xL, yT)
  const unsigned char* pixelLow = pixels + box[12];  // (xL, yB - 1)
  const uint32_t A = box[16], B = box[20], C = box[24], D = box[28];
  const uint32_t edgeLeft = box[32], edgeTop = box[36], edgeRight = box[40], edgeBottom = box[44];
  const uint32_t scaling = box[48];
  const std::ptrdiff_t c = box[52];  // xR - xL
  const uint32_t top1B = top1[1], top1C = top1[c], bottomB = bottom[1], bottomC = bottom[c];
  const uint32_t topStrip = (top1C - top[c]) - (top1B - top[1]);
  const uint32_t bottomStrip = (bottom1[c] - bottomC) - (bottom1[1] - bottomB);
  const uint32_t leftStrip = (bottomB - bottom[0]) - (top1B - top1[0]);
  const uint32_t rightStrip = (bottom[c + 1] - bottomC) - (top1[c + 1] - top1C);
  const uint32_t interior = (bottomC - bottomB) - (top1C - top1B);
  return A * pixelTop[0] + B * pixelTop[c] + C * pixelLow[c + 1] + D * pixelLow[1] +
         edgeTop * topStrip + edgeBottom * bottomStrip + edgeLeft * leftStrip +
         edgeRight * rightStrip + scaling * interior;
}

// a * b for non-negative 32-bit lanes whose products stay below 2^31 (SSE2 has no 32-bit
// low multiply).
inline __m128i multiplyLow(__m128i a, __m128i b) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(3, 1, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(3, 1, 2, 0)));
}

// The scalar form, out of line for the vector sampler's rare bilinear and small boxes, so that
// its registers stay free for the integral path.
[[gnu::noinline]] int scalarIntensity(const BriskFrame& f, float kx, float ky,
                                      const BriskPattern::PatternPoint& q,
                                      const BriskPattern::BoxWeights& weights) {
  return intensity(f, kx, ky, q, weights);
}

}  // namespace

// Per row: 16-bit prefix sums of sixteen pixels in three shift-and-add steps (at most
// 16 x 255, no overflow), widened to 32 bits, plus the row sum so far and the row above.
void briskIntegralImageSse2(const unsigned char* pixels, int width, int height,
                            uint32_t* integral) {
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(width) + 1;
  std::memset(integral, 0, sizeof(uint32_t) * static_cast<std::size_t>(stride));
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < height; ++y) {
    const unsigned char* in = pixels + static_cast<std::ptrdiff_t>(y) * width;
    const uint32_t* above = integral + static_cast<std::ptrdiff_t>(y) * stride + 1;
    uint32_t* out = integral + static_cast<std::ptrdiff_t>(y + 1) * stride + 1;
    out[-1] = 0;
    __m128i rowSum = zero;  // in every lane
    int x = 0;
    for (; x + 16 <= width; x += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
      __m128i low = _mm_unpacklo_epi8(bytes, zero);
      __m128i high = _mm_unpackhi_epi8(bytes, zero);
      low = _mm_add_epi16(low, _mm_slli_si128(low, 2));
      high = _mm_add_epi16(high, _mm_slli_si128(high, 2));
      low = _mm_add_epi16(low, _mm_slli_si128(low, 4));
      high = _mm_add_epi16(high, _mm_slli_si128(high, 4));
      low = _mm_add_epi16(low, _mm_slli_si128(low, 8));
      high = _mm_add_epi16(high, _mm_slli_si128(high, 8));
      const __m128i lowTotal = _mm_shufflehi_epi16(low, _MM_SHUFFLE(3, 3, 3, 3));
      high = _mm_add_epi16(high, _mm_unpackhi_epi64(lowTotal, lowTotal));
      const __m128i sums[4] = {
          _mm_add_epi32(_mm_unpacklo_epi16(low, zero), rowSum),
          _mm_add_epi32(_mm_unpackhi_epi16(low, zero), rowSum),
          _mm_add_epi32(_mm_unpacklo_epi16(high, zero), rowSum),
          _mm_add_epi32(_mm_unpackhi_epi16(high, zero), rowSum),
      };
      for (int k = 0; k < 4; ++k) {
        const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + x + 4 * k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 4 * k), _mm_add_epi32(sums[k], up));
      }
      rowSum = _mm_shuffle_epi32(sums[3], _MM_SHUFFLE(3, 3, 3, 3));
    }
    uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(rowSum));
    for (; x < width; ++x) {
      sum += in[x];
      out[x] = above[x] + sum;
    }
  }
}

int briskIntensity(const BriskFrame& frame, float kx, float ky, const BriskPattern::PatternPoint& q,
                   const BriskPattern::BoxWeights& weights) {
  return intensity(frame, kx, ky, q, weights);
}

void sampleBriskPatternScalar(const BriskFrame& frame, const BriskPattern& pattern, float kx,
                              float ky, int scale, int rotation, int32_t* values) {
  const BriskPattern::PatternPoint* points = &pattern.point(scale, rotation, 0);
  const BriskPattern::BoxWeights* weights = &pattern.boxWeights(scale, 0);
  const uint32_t count = std::min<uint32_t>(pattern.pointCount, kMaxPoints);
  for (uint32_t p = 0; p < count; ++p) {
    values[p] = intensity(frame, kx, ky, points[p], weights[p]);
  }
  std::fill(values + count, values + kMaxPoints, 0);
}

// Four points at a time: the float box geometry and integer weights in SSE2 lanes, then the
// integral-image reads per point. With x1, y1 >= 0.5 (the border test), the float sum
// x1 + 0.5f truncates to the same integer as the scalar form's double sum, and the coverage
// (float(xL) - x1) + 0.5f rounds once to the same float as its double detour. Bilinear and
// small (pixel by pixel) boxes take the scalar form.
void sampleBriskPatternSse2(const BriskFrame& frame, const BriskPattern& pattern, float kx,
                            float ky, int scale, int rotation, int32_t* values) {
  const BriskPattern::PatternPoint* points = &pattern.point(scale, rotation, 0);
  const BriskPattern::BoxWeights* weights = &pattern.boxWeights(scale, 0);
  const float* sigmas = &pattern.boxSigmas[static_cast<std::size_t>(scale) * kMaxPoints];
  const float* scalings = &pattern.boxScalings[static_cast<std::size_t>(scale) * kMaxPoints];
  const uint32_t count = std::min<uint32_t>(pattern.pointCount, kMaxPoints);
  const uint32_t groups = count / 4;

  // [group][row][lane], rows: integral index of (xL, yT) and of (xL, yB), pixel index of
  // (xL, yT) and of (xL, yB - 1), A, B, C, D, edgeLeft, edgeTop, edgeRight, edgeBottom,
  // scaling, xR - xL.
  alignas(16) int32_t boxes[kMaxPoints / 4][14][4];
  const __m128i stride = _mm_set1_epi32(frame.width + 1), width = _mm_set1_epi32(frame.width);
  uint64_t scalarPoints = 0;  // bilinear or small boxes
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 keyX = _mm_set1_ps(kx), keyY = _mm_set1_ps(ky);
  for (uint32_t g = 0; g < groups; ++g) {
    // Points are (x, y, sigma) triples: x = (a0, a3, b2, c1), y = (a1, b0, b3, c2).
    const float* raw = &points[4 * g].x;
    const __m128 a = _mm_loadu_ps(raw), b = _mm_loadu_ps(raw + 4), c = _mm_loadu_ps(raw + 8);
    const __m128 bcX = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2));
    const __m128 px = _mm_shuffle_ps(a, bcX, _MM_SHUFFLE(2, 0, 3, 0));
    const __m128 abY = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));
    const __m128 bcY = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));
    const __m128 py = _mm_shuffle_ps(abY, bcY, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 sigma = _mm_loadu_ps(sigmas + 4 * g);
    const __m128 scalingF = _mm_loadu_ps(scalings + 4 * g);

    const __m128 xf = _mm_add_ps(px, keyX), yf = _mm_add_ps(py, keyY);
    const __m128 x1 = _mm_sub_ps(xf, sigma), x2 = _mm_add_ps(xf, sigma);
    const __m128 y1 = _mm_sub_ps(yf, sigma), y2 = _mm_add_ps(yf, sigma);
    const __m128i xL = _mm_cvttps_epi32(_mm_add_ps(x1, half));
    const __m128i xR = _mm_cvttps_epi32(_mm_add_ps(x2, half));
    const __m128i yT = _mm_cvttps_epi32(_mm_add_ps(y1, half));
    const __m128i yB = _mm_cvttps_epi32(_mm_add_ps(y2, half));
    const __m128 cxL = _mm_add_ps(_mm_sub_ps(_mm_cvtepi32_ps(xL), x1), half);
    const __m128 cyT = _mm_add_ps(_mm_sub_ps(_mm_cvtepi32_ps(yT), y1), half);
    const __m128 cxR = _mm_add_ps(_mm_sub_ps(x2, _mm_cvtepi32_ps(xR)), half);
    const __m128 cyB = _mm_add_ps(_mm_sub_ps(y2, _mm_cvtepi32_ps(yB)), half);

    int32_t(*box)[4] = boxes[g];
    const __m128i topIndex = _mm_add_epi32(multiplyLow(yT, stride), xL);
    const __m128i bottomIndex = _mm_add_epi32(multiplyLow(yB, stride), xL);
    _mm_store_si128(reinterpret_cast<__m128i*>(box[0]), topIndex);
    _mm_store_si128(reinterpret_cast<__m128i*>(box[1]), bottomIndex);
    _mm_store_si128(reinterpret_cast<__m128i*>(box[2]), _mm_sub_epi32(topIndex, yT));
    _mm_store_si128(reinterpret_cast<__m128i*>(box[3]),
                    _mm_sub_epi32(_mm_sub_epi32(bottomIndex, yB), width));
    _mm_store_si128(reinterpret_cast<__m128i*>(box[13]), _mm_sub_epi32(xR, xL));
    const auto storeProduct = [&](int row, __m128 first, __m128 second) {
      _mm_store_si128(reinterpret_cast<__m128i*>(box[row]),
                      _mm_cvttps_epi32(_mm_mul_ps(_mm_mul_ps(first, second), scalingF)));
    };
    storeProduct(4, cyT, cxL);
    storeProduct(5, cxR, cyT);
    storeProduct(6, cyB, cxR);
    storeProduct(7, cyB, cxL);
    _mm_store_si128(reinterpret_cast<__m128i*>(box[8]),
                    _mm_cvttps_epi32(_mm_mul_ps(scalingF, cxL)));
    _mm_store_si128(reinterpret_cast<__m128i*>(box[9]),
                    _mm_cvttps_epi32(_mm_mul_ps(scalingF, cyT)));
    _mm_store_si128(reinterpret_cast<__m128i*>(box[10]),
                    _mm_cvttps_epi32(_mm_mul_ps(scalingF, cxR)));
    _mm_store_si128(reinterpret_cast<__m128i*>(box[11]),
                    _mm_cvttps_epi32(_mm_mul_ps(scalingF, cyB)));
    _mm_store_si128(reinterpret_cast<__m128i*>(box[12]), _mm_cvttps_epi32(scalingF));

    // Scalar form for sigma < 0.5 and for (xR - xL) + (yB - yT) <= 4.
    const __m128i extent = _mm_add_epi32(_mm_sub_epi32(xR, xL), _mm_sub_epi32(yB, yT));
    const __m128i small = _mm_cmplt_epi32(extent, _mm_set1_epi32(5));
    const __m128 bilinear = _mm_cmplt_ps(sigma, half);
    const int mask = _mm_movemask_ps(_mm_or_ps(_mm_castsi128_ps(small), bilinear));
    scalarPoints |= static_cast<uint64_t>(mask) << (4 * g);
  }

  // Locals, so that the stores to values do not make the frame be read again.
  const uint32_t* const integral = frame.integral;
  const unsigned char* const pixels = frame.pixels;
  const std::ptrdiff_t rowStride = static_cast<std::ptrdiff_t>(frame.width) + 1;
  for (uint32_t g = 0; g < groups; ++g) {
    for (uint32_t lane = 0; lane < 4; ++lane) {
      const uint32_t p = 4 * g + lane;
      const BriskPattern::BoxWeights& w = weights[p];
      if ((scalarPoints >> p) & 1) {
        values[p] = scalarIntensity(frame, kx, ky, points[p], w);
        continue;
      }
      const uint32_t sum = integralBoxSum(integral, pixels, rowStride, &boxes[g][0][lane]);
      values[p] = w.divide(static_cast<int32_t>(sum + (static_cast<uint32_t>(w.scaling2) >> 1)));
    }
  }
  for (uint32_t p = 4 * groups; p < count; ++p) {
    values[p] = scalarIntensity(frame, kx, ky, points[p], weights[p]);
  }
  std::fill(values + count, values + kMaxPoints, 0);
}

void prefetchBriskPattern(const BriskPattern& pattern, int scale, int rotation) {
  const char* first = reinterpret_cast<const char*>(&pattern.point(scale, rotation, 0));
  const char* last = first + sizeof(BriskPattern::PatternPoint) * pattern.pointCount - 1;
  for (const char* line = first; line <= last; line += 64) _mm_prefetch(line, _MM_HINT_T0);
  _mm_prefetch(last, _MM_HINT_T0);
}

void briskGradientScalar(const BriskPattern& pattern, const int32_t* values, int32_t& gx,
                         int32_t& gy) {
  int32_t sumX = 0, sumY = 0;
  for (const BriskPattern::LongPair& pair : pattern.longPairs) {
    const int32_t difference = values[pair.i] - values[pair.j];
    sumX += difference * pair.weightedDx / 1024;
    sumY += difference * pair.weightedDy / 1024;
  }
  gx = sumX;
  gy = sumY;
}

// Four pairs (first + l, fixed) a block. Each value is split once into the 16-bit halves
// (v & 15, v >> 4); their differences, one _mm_madd_epi16 with the packed weights (w, 16 w),
// give (v_i - v_j) * w, and the division by 1024 truncates toward zero as the scalar form
// does. Integer sums, so the order of the pairs is free.
void briskGradientSse2(const BriskPattern& pattern, const int32_t* values, int32_t& gx,
                       int32_t& gy) {
  if (pattern.longPairBlocks.empty() && !pattern.longPairs.empty()) {
    briskGradientScalar(pattern, values, gx, gy);
    return;
  }
  alignas(16) int32_t split[kMaxPoints];
  const __m128i lowMask = _mm_set1_epi32(15);
  for (int p = 0; p < kMaxPoints; p += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + p));
    _mm_store_si128(
        reinterpret_cast<__m128i*>(split + p),
        _mm_or_si128(_mm_and_si128(v, lowMask), _mm_slli_epi32(_mm_srai_epi32(v, 4), 16)));
  }
  const auto divide1024 = [](__m128i product) {
    const __m128i bias = _mm_srli_epi32(_mm_srai_epi32(product, 31), 22);  // 1023 if negative
    return _mm_srai_epi32(_mm_add_epi32(product, bias), 10);
  };
  __m128i sumX = _mm_setzero_si128(), sumY = _mm_setzero_si128();
  for (const BriskPattern::LongPairBlock& block : pattern.longPairBlocks) {
    const __m128i difference =
        _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(split + block.first)),
                      _mm_set1_epi32(split[block.fixed]));
    const __m128i productX = _mm_madd_epi16(
        difference, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.packedDx)));
    const __m128i productY = _mm_madd_epi16(
        difference, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.packedDy)));
    sumX = _mm_add_epi32(sumX, divide1024(productX));
    sumY = _mm_add_epi32(sumY, divide1024(productY));
  }
  const auto horizontal = [](__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
  };
  gx = horizontal(sumX);
  gy = horizontal(sumY);
}

void packBriskBitsScalar(const BriskPattern& pattern, const int32_t* values, unsigned char* out) {
  std::memset(out, 0, static_cast<std::size_t>(pattern.descriptorBytes));
  const std::size_t bits = pattern.shortPairs.size();
  for (std::size_t b = 0; b < bits; ++b) {
    const BriskPattern::ShortPair& pair = pattern.shortPairs[b];
    out[b / 8] |= static_cast<unsigned char>((values[pair.i] > values[pair.j]) << (b % 8));
  }
}

// A run of up to four short pairs (i, firstJ + l) a step: one comparison of values[i] with
// four neighbouring values, its sign mask placed at the run's first bit; a 64-bit word at a
// time.
void packBriskBitsSse2(const BriskPattern& pattern, const int32_t* values, unsigned char* out) {
  const BriskPattern::ShortPairRun* runs = pattern.shortPairRuns.data();
  const std::size_t words = pattern.shortPairRunStarts.size() - 1;
  for (std::size_t w = 0; w < words; ++w) {
    uint64_t word = 0;
    const uint32_t end = pattern.shortPairRunStarts[w + 1];
    for (uint32_t r = pattern.shortPairRunStarts[w]; r < end; ++r) {
      const __m128i greater = _mm_cmpgt_epi32(
          _mm_set1_epi32(values[runs[r].i]),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + runs[r].firstJ)));
      const uint32_t mask =
          static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(greater))) & runs[r].laneMask;
      word |= static_cast<uint64_t>(mask) << runs[r].shift;
    }
    std::memcpy(out + 8 * w, &word, sizeof word);
  }
}

}  // namespace briskyBusiness
