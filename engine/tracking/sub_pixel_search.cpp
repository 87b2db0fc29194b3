/*
 * Moves a point's subPixPos to where a template patch fits best in a search image. The two public
 * functions choose between an SSE2 and a scalar instantiation of the same templates;
 * trackWithBuffers then checks sizes and channels and supplies scratch memory, and track does the
 * work. It samples the template patch and its gradients once, rejects weak texture, and then
 * alternates between sampling the search window and solving for a step. Both instantiations add in
 * the same order, because float sums depend on it. Nothing is kept between calls.
 */
#include "engine/tracking/sub_pixel_search.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace velmar {

namespace {

constexpr float kPixelScale = 0.003921569f;       // 1 / 255
// Scharr weights 3, 10, 3 add up to 16 over a distance of two pixels, hence the 32. A ramp of 4
// grey levels per pixel responds with 128, and 128 / 8160 equals 4 / 255, the slope of the scaled
// pixels.
constexpr float kGradientScale = 0.00012254903f;  // 1 / (32 * 255): 8-bit Scharr gradients
constexpr float kFloatEpsilon = 1.1920929e-7f;
constexpr float kOscillationLimit = 0.01f;
constexpr int32_t kStackPatchSide = 32;
constexpr int kLanes = 4;

// Window edges in pixels: left and top inclusive, right and bottom exclusive.
struct Bounds {
  float left, top, right, bottom;
};

Bounds boundsOf(const zentavio::sdk::Rectangle<int>& rectangle) {
  // Each term is converted before the addition, so x + width cannot overflow an int.
  return {static_cast<float>(rectangle.x), static_cast<float>(rectangle.y),
          static_cast<float>(rectangle.x) + static_cast<float>(rectangle.width),
          static_cast<float>(rectangle.y) + static_cast<float>(rectangle.height)};
}

// The part of the bounds whose pixels an image holds.
template <typename T>
Bounds clipTo(const Bounds& bounds, const BaseLayer<T>& image) {
  // If region and image do not overlap, right ends up at or below left, and windowReadable then
  // refuses every window.
  return {std::max(bounds.left, 0.0f), std::max(bounds.top, 0.0f),
          std::min(bounds.right, static_cast<float>(image.width)),
          std::min(bounds.bottom, static_cast<float>(image.height))};
}

// True when an n x n window at (x, y) and the pixel right and below it (bilinear reads) lie
// inside the bounds; false for NaN.
bool windowReadable(float x, float y, int32_t n, const Bounds& bounds) {
  // The right and bottom tests are strict because bilinear reads touch column ix + n. With n = 8
  // and a right edge of 40, x = 31.9 reads up to column 39, while x = 32 would read column 40.
  return x >= bounds.left && y >= bounds.top && x + n < bounds.right && y + n < bounds.bottom;
}

// The top-left pixel of a bilinear read and its four weights; the first digit of a weight is the
// column offset, the second the row offset.
struct Bilinear {
  int ix, iy;
  float w00, w10, w01, w11;
};

// The cast truncates towards zero, which equals floor only for non-negative input; the clipped
// bounds guarantee that. At (10.25, 4.5) the pixel is (10, 4) and w00, w10, w01, w11 are 0.375,
// 0.125, 0.375, 0.125.
Bilinear bilinearAt(float x, float y) {
  Bilinear b;
  b.ix = static_cast<int>(x);
  b.iy = static_cast<int>(y);
  const float fx = x - static_cast<float>(b.ix);
  const float fy = y - static_cast<float>(b.iy);
  b.w00 = (1.0f - fx) * (1.0f - fy);
  b.w10 = fx * (1.0f - fy);
  b.w01 = (1.0f - fx) * fy;
  b.w11 = 1.0f - b.w00 - b.w10 - b.w01;
  return b;
}

// Four consecutive elements as floats.
__m128 loadFour(const unsigned char* p) {
  int32_t bytes;
  // Copies exactly four bytes, so nothing past the fourth element is read and p needs no
  // alignment.
  std::memcpy(&bytes, p, sizeof(bytes));
  const __m128i zero = _mm_setzero_si128();
  const __m128i words = _mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero);
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero));
}
__m128 loadFour(const short* p) {
  // SSE2 lacks a direct 16 to 32 bit sign extension. Each value is doubled into both halves of a
  // lane and shifted back arithmetically: -3 becomes 0xFFFDFFFD, then -3 again.
  const __m128i words = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16));
}

// Bilinear samples of the n x n window at (x, y), times scale, row-major into out. The window
// and its right and bottom neighbours must be inside the image.
template <bool kVector, typename T>
void sampleWindow(const BaseLayer<T>& image, float x, float y, int32_t n, float scale, float* out) {
  // Neighbouring samples are one pixel apart, so one set of weights serves the whole window.
  const Bilinear b = bilinearAt(x, y);
  for (int32_t j = 0; j < n; ++j) {
    const T* top = image.pixelAddress(b.ix, b.iy + j);
    const T* bottom = image.pixelAddress(b.ix, b.iy + j + 1);
    float* row = out + static_cast<std::ptrdiff_t>(j) * n;
    if constexpr (kVector) {
      const __m128 w00 = _mm_set1_ps(b.w00), w10 = _mm_set1_ps(b.w10);
      const __m128 w01 = _mm_set1_ps(b.w01), w11 = _mm_set1_ps(b.w11);
      const __m128 factor = _mm_set1_ps(scale);
      // n must be a multiple of 4, or the last store would run past the row. The last load ends at
      // column ix + n, the very column windowReadable has checked.
      for (int32_t i = 0; i < n; i += kLanes) {
        __m128 value =
            _mm_add_ps(_mm_mul_ps(w00, loadFour(top + i)), _mm_mul_ps(w10, loadFour(top + i + 1)));
        value = _mm_add_ps(value, _mm_mul_ps(w01, loadFour(bottom + i)));
        value = _mm_add_ps(value, _mm_mul_ps(w11, loadFour(bottom + i + 1)));
        _mm_storeu_ps(row + i, _mm_mul_ps(value, factor));
      }
    } else {
      for (int32_t i = 0; i < n; ++i) {
        // The four products are added in the same order as in the vector branch; regrouping them
        // would change the rounding.
        float value = b.w00 * static_cast<float>(top[i]) + b.w10 * static_cast<float>(top[i + 1]);
        value = value + b.w01 * static_cast<float>(bottom[i]);
        value = value + b.w11 * static_cast<float>(bottom[i + 1]);
        row[i] = value * scale;
      }
    }
  }
}

// The pairing is part of the result: another grouping could change the last bits.
float addLanes(const float* lanes) { return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]); }

// Structure tensor sums gx^2, gx gy and gy^2 over count elements (a multiple of 4 for the
// vector form), in four lanes by element index.
template <bool kVector>
void tensorSums(const float* gx, const float* gy, int32_t count, float& xx, float& xy, float& yy) {
  alignas(16) float lanes[3][kLanes] = {};
  if constexpr (kVector) {
    __m128 sumXx = _mm_setzero_ps(), sumXy = _mm_setzero_ps(), sumYy = _mm_setzero_ps();
    for (int32_t i = 0; i < count; i += kLanes) {
      const __m128 x = _mm_loadu_ps(gx + i), y = _mm_loadu_ps(gy + i);
      sumXx = _mm_add_ps(sumXx, _mm_mul_ps(x, x));
      sumXy = _mm_add_ps(sumXy, _mm_mul_ps(x, y));
      sumYy = _mm_add_ps(sumYy, _mm_mul_ps(y, y));
    }
    _mm_store_ps(lanes[0], sumXx);
    _mm_store_ps(lanes[1], sumXy);
    _mm_store_ps(lanes[2], sumYy);
  } else {
    for (int32_t i = 0; i < count; ++i) {
      // Element i goes to lane i % 4, just where the vector branch puts it, so every lane sees the
      // same additions in the same order.
      lanes[0][i % kLanes] += gx[i] * gx[i];
      lanes[1][i % kLanes] += gx[i] * gy[i];
      lanes[2][i % kLanes] += gy[i] * gy[i];
    }
  }
  xx = addLanes(lanes[0]);
  xy = addLanes(lanes[1]);
  yy = addLanes(lanes[2]);
}

// Sums of (T - S) gx and (T - S) gy over count elements, in four lanes by element index.
template <bool kVector>
void residualSums(const float* templateValues, const float* searchValues, const float* gx,
                  const float* gy, int32_t count, float& sumX, float& sumY) {
  alignas(16) float lanes[2][kLanes] = {};
  if constexpr (kVector) {
    __m128 accumulatedX = _mm_setzero_ps(), accumulatedY = _mm_setzero_ps();
    for (int32_t i = 0; i < count; i += kLanes) {
      const __m128 residual =
          _mm_sub_ps(_mm_loadu_ps(templateValues + i), _mm_loadu_ps(searchValues + i));
      accumulatedX = _mm_add_ps(accumulatedX, _mm_mul_ps(residual, _mm_loadu_ps(gx + i)));
      accumulatedY = _mm_add_ps(accumulatedY, _mm_mul_ps(residual, _mm_loadu_ps(gy + i)));
    }
    _mm_store_ps(lanes[0], accumulatedX);
    _mm_store_ps(lanes[1], accumulatedY);
  } else {
    for (int32_t i = 0; i < count; ++i) {
      const float residual = templateValues[i] - searchValues[i];
      lanes[0][i % kLanes] += residual * gx[i];
      lanes[1][i % kLanes] += residual * gy[i];
    }
  }
  sumX = addLanes(lanes[0]);
  sumY = addLanes(lanes[1]);
}

// Expects room for 4 * n * n floats in buffers. The point is first written after a completed step,
// so an earlier refusal leaves it as it was.
template <bool kVector>
bool track(TrackingPoint& point, const BaseLayer<unsigned char>& templateImage,
           const BaseLayer<unsigned char>& searchImage,
           const TooN::Vector<2, float>& templatePosition, const BaseLayer<short>& gradientX,
           const BaseLayer<short>& gradientY, const SubPixelSearchParameters& parameters,
           const zentavio::sdk::Rectangle<int>* region, float* buffers) {
  const int32_t n = parameters.patchSide;
  const int32_t count = n * n;
  float* templateValues = buffers;
  float* gx = buffers + count;
  float* gy = buffers + 2 * count;
  float* searchValues = buffers + 3 * count;

  // Without a region the template's size sets the limits, even for a larger search image.
  const Bounds bounds = region != nullptr
                            ? boundsOf(*region)
                            : Bounds{0.0f, 0.0f, static_cast<float>(templateImage.width),
                                     static_cast<float>(templateImage.height)};
  // Template and gradients are sampled at one position, so a single test against their common area
  // covers all three.
  const Bounds templateBounds = clipTo(clipTo(clipTo(bounds, templateImage), gradientX), gradientY);
  const Bounds searchBounds = clipTo(bounds, searchImage);

  // Distance from the window's first pixel to its centre: side 8 gives 3.5, so centre 20 means
  // samples at 16.5 to 23.5.
  const float c = static_cast<float>(n - 1) / 2.0f;
  const float tx = templatePosition[0] - c;
  const float ty = templatePosition[1] - c;
  if (!windowReadable(tx, ty, n, templateBounds)) return false;

  sampleWindow<kVector>(templateImage, tx, ty, n, kPixelScale, templateValues);
  sampleWindow<kVector>(gradientX, tx, ty, n, kGradientScale, gx);
  sampleWindow<kVector>(gradientY, tx, ty, n, kGradientScale, gy);
  float a, b, cc;
  tensorSums<kVector>(gx, gy, count, a, b, cc);

  const float det = a * cc - b * b;
  // With the default exponent of -10 this bound is looser than the kFloatEpsilon test below, which
  // then decides.
  if (std::pow(10.0f, parameters.minDeterminantExponent) > det) return false;
  // Closed form for the symmetric matrix [a b; b cc]. With a = cc = 0.5 and b = 0.3 it gives (1 -
  // 0.6) / 2 = 0.2. It is small when the patch has texture in one direction only, such as a
  // straight edge.
  const float smallerEigenvalue = (a + cc - std::sqrt(4.0f * b * b + (a - cc) * (a - cc))) / 2.0f;
  // Dividing by the pixel count makes the threshold independent of the patch side: 0.2 over 64
  // pixels is about 0.003 and passes the default 0.0001.
  if (std::pow(10.0f, parameters.minEigenvalueExponent) >
          smallerEigenvalue / static_cast<float>(count) ||
      det < kFloatEpsilon) {
    return false;
  }

  // From here on u and v are the window's origin, while subPixPos holds its centre; c converts
  // between them.
  float u = point.subPixPos[0] - c;
  float v = point.subPixPos[1] - c;
  float previousDx = 0.0f, previousDy = 0.0f;
  // With maxIterations at 0 no search window is read and only the final bounds test decides.
  for (int32_t k = 0; k < parameters.maxIterations;) {
    // A refusal after some steps leaves subPixPos at the last position, which is the one just
    // refused.
    if (!windowReadable(u, v, n, searchBounds)) return false;
    sampleWindow<kVector>(searchImage, u, v, n, kPixelScale, searchValues);
    float sumX, sumY;
    residualSums<kVector>(templateValues, searchValues, gx, gy, count, sumX, sumY);
    // Solves the 2 x 2 system by Cramer's rule; the tests above keep det away from zero. If the
    // scene moved right by d, T - S is about d times gx, so sumX is positive and the window moves
    // right.
    const float dx = (sumX * cc - sumY * b) * parameters.stepScale / det;
    const float dy = (sumY * a - sumX * b) * parameters.stepScale / det;
    // Tested before u, v and the point change, so a NaN never reaches subPixPos.
    if (std::isnan(dx) || std::isnan(dy)) return false;
    u += dx;
    v += dy;
    point.subPixPos = TooN::makeVector(u + c, v + c);
    // The step has already been applied when it is judged. The default 0.05 is a squared length,
    // so a step of about 0.22 pixels or less ends the search.
    if (dx * dx + dy * dy <= parameters.convergenceThreshold) break;
    // A step that undoes the previous one: the minimum lies between the two positions.
    if (k > 0 && std::abs(dx + previousDx) < kOscillationLimit &&
        std::abs(dy + previousDy) < kOscillationLimit) {
      // Going from 13.3 to 13.7 and back to 13.3 yields 13.5. Only the point moves to the middle;
      // the return test still uses the last window.
      point.subPixPos = TooN::makeVector(u + c - dx / 2.0f, v + c - dy / 2.0f);
      break;
    }
    previousDx = dx;
    previousDy = dy;
    ++k;
  }
  // Compares with the region itself, not the clipped bounds, and lets the edges touch, since
  // nothing more is read: origin 32 with side 8 may end at 40.
  return u >= bounds.left && v >= bounds.top && u + n <= bounds.right && v + n <= bounds.bottom;
}

template <bool kVector>
bool trackWithBuffers(TrackingPoint& point, const BaseLayer<unsigned char>& templateImage,
                      const BaseLayer<unsigned char>& searchImage,
                      const TooN::Vector<2, float>& templatePosition,
                      const BaseLayer<short>& gradientX, const BaseLayer<short>& gradientY,
                      const SubPixelSearchParameters& parameters,
                      const zentavio::sdk::Rectangle<int>* region) {
  // These checks must precede the buffers, whose size grows with n * n.
  const int32_t n = parameters.patchSide;
  // A patch as wide or high as the template never fits it (nor sizes a buffer).
  if (n < 1 || n >= templateImage.width || n >= templateImage.height ||
      templateImage.channels != 1 || searchImage.channels != 1 || gradientX.channels != 1 ||
      gradientY.channels != 1) {
    return false;
  }
  // Template, its two gradients and the search window.
  constexpr int32_t kBuffers = 4;
  if (n <= kStackPatchSide) {
    // 4096 floats, 16 KiB of stack, left uninitialised because track fills each part before
    // reading it.
    alignas(16) std::array<float, kBuffers * kStackPatchSide * kStackPatchSide> buffers;
    return track<kVector>(point, templateImage, searchImage, templatePosition, gradientX, gradientY,
                          parameters, region, buffers.data());
  }
  // Larger patches: one allocation per call.
  std::vector<float> buffers(static_cast<std::size_t>(kBuffers) * n * n);
  return track<kVector>(point, templateImage, searchImage, templatePosition, gradientX, gradientY,
                        parameters, region, buffers.data());
}

}  // namespace

bool trackPointSubPixel(TrackingPoint& point, const BaseLayer<unsigned char>& templateImage,
                        const BaseLayer<unsigned char>& searchImage,
                        const TooN::Vector<2, float>& templatePosition,
                        const BaseLayer<short>& gradientX, const BaseLayer<short>& gradientY,
                        const SubPixelSearchParameters& parameters,
                        const zentavio::sdk::Rectangle<int>* region) {
  // Side 0 and negative multiples of 4 also enter this branch; trackWithBuffers rejects them
  // before any sampling.
  if (parameters.patchSide % kLanes == 0) {
    return trackWithBuffers<true>(point, templateImage, searchImage, templatePosition, gradientX,
                                  gradientY, parameters, region);
  }
  return trackWithBuffers<false>(point, templateImage, searchImage, templatePosition, gradientX,
                                 gradientY, parameters, region);
}

// Forces the scalar path for sides divisible by 4 as well, which trackPointSubPixel would send to
// the vector path.
bool trackPointSubPixelScalar(TrackingPoint& point, const BaseLayer<unsigned char>& templateImage,
                              const BaseLayer<unsigned char>& searchImage,
                              const TooN::Vector<2, float>& templatePosition,
                              const BaseLayer<short>& gradientX, const BaseLayer<short>& gradientY,
                              const SubPixelSearchParameters& parameters,
                              const zentavio::sdk::Rectangle<int>* region) {
  return trackWithBuffers<false>(point, templateImage, searchImage, templatePosition, gradientX,
                                 gradientY, parameters, region);
}

}  // namespace velmar
