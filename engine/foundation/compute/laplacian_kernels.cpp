/*
 * Computes a 4-neighbour Laplacian of a grey image and the mean and variance of its clipped
 * magnitude, and offers both as engine tasks. laplacianMeanVariance first runs laplacian4 and then
 * reads the stored values back in a second pass, so it needs a full-size buffer of shorts. The
 * statistics task uses the caller's layer for that, or a scratch buffer when none is given. Both
 * kernels and the second pass share the bounds 1 to width - 4 and 1 to height - 4, which must
 * change together.
 */
#include "engine/foundation/compute/laplacian_kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "engine/foundation/compute/buffer_pool.h"
#include "engine/foundation/compute/compute_engine.h"

namespace cmp {
namespace {

// The sum is formed in int, so nothing wraps before the cast, and the result fits a short. centre
// needs a readable pixel on all four sides.
inline short laplacianAt(const unsigned char* centre, int width) {
  return static_cast<short>(centre[-width] + centre[width] + centre[-1] + centre[1] -
                            4 * centre[0]);
}

}  // namespace

void laplacian4Scalar(const unsigned char* pixels, short* laplacian, int width, int height) {
  for (int y = 1; y <= height - 4; ++y) {
    const unsigned char* row = pixels + static_cast<long>(y) * width;
    short* out = laplacian + static_cast<long>(y) * width;
    for (int x = 1; x <= width - 4; ++x) out[x] = laplacianAt(row + x, width);
  }
}

// Each row is done in groups of eight and laplacianAt finishes the rest: at width 17, lastX is 13,
// one step covers x = 1 to 8 and the tail 9 to 13. Below width 12 only the tail runs.
void laplacian4(const unsigned char* pixels, short* laplacian, int width, int height) {
  const __m128i zero = _mm_setzero_si128();
  const int lastX = width - 4;
  for (int y = 1; y <= height - 4; ++y) {
    const unsigned char* row = pixels + static_cast<long>(y) * width;
    short* out = laplacian + static_cast<long>(y) * width;
    int x = 1;
    // Eight pixels per step; the loads read x-1 .. x+8, all inside the row while x+7 <= lastX.
    for (; x + 7 <= lastX; x += 8) {
      const __m128i centre =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x)), zero);
      const __m128i left =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x - 1)), zero);
      const __m128i right =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x + 1)), zero);
      const __m128i up = _mm_unpacklo_epi8(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x - width)), zero);
      const __m128i down = _mm_unpacklo_epi8(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x + width)), zero);
      // In 16 bits the four neighbours add up to at most 1020, as does four times the centre, so
      // neither step wraps.
      const __m128i sum = _mm_add_epi16(_mm_add_epi16(left, right), _mm_add_epi16(up, down));
      const __m128i result = _mm_sub_epi16(sum, _mm_slli_epi16(centre, 2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), result);
    }
    for (; x <= lastX; ++x) out[x] = laplacianAt(row + x, width);
  }
}

void laplacianMeanVariance(const unsigned char* pixels, short* laplacian, float& mean,
                           float& variance, int width, int height) {
  // Without this, a side of 4 would make n zero and the mean 0 times infinity.
  if (width <= 4 || height <= 4) {
    mean = 0.0f;
    variance = 0.0f;
    return;
  }
  laplacian4(pixels, laplacian, width, height);
  const int n = (width - 4) * (height - 4);
  // 64 bits: a 32-bit sum of values up to 255 overflows past about 8.4 million pixels (a
  // 640 x 16384 checkerboard gets there); below that the result is the same.
  int64_t sum = 0;
  float squares = 0.0f;
  for (int y = 1; y <= height - 4; ++y) {
    const short* row = laplacian + static_cast<long>(y) * width;
    for (int x = 1; x <= width - 4; ++x) {
      // Clipping comes before both sums, so a value of -1020 counts as 255. The float total
      // depends on the order of additions, so another traversal can change the variance slightly.
      const int d = std::min(std::abs(static_cast<int>(row[x])), 255);
      sum += d;
      squares += static_cast<float>(d * d);
    }
  }
  const float f = static_cast<float>(1.0 / n);
  mean = static_cast<float>(sum) * f;
  const float meanSquared = mean * mean;
  variance = f * squares - meanSquared;
  // Rounding can push the difference just below zero when the values are nearly equal.
  if (variance < 0.0f) variance = 0.0f;
}

void registerLaplacianTasks(ComputeEngine& engine) {
  engine.registerTask<const velmar::BaseLayer<unsigned char>&, velmar::BaseLayer<short>&>(
      TaskId::Laplacian, ComputeEngine::kDefaultImplementation,
      [](const velmar::BaseLayer<unsigned char>& source, velmar::BaseLayer<short>& destination) {
        // Only the width is passed on, so both layers must be packed at the source width.
        laplacian4(source.data, destination.data, source.width, source.height);
        return true;
      });
  engine.registerTask<const velmar::BaseLayer<unsigned char>&, velmar::BaseLayer<short>*, float&,
                      float&>(
      TaskId::LaplacianStatistics, ComputeEngine::kDefaultImplementation,
      [](const velmar::BaseLayer<unsigned char>& source, velmar::BaseLayer<short>* laplacian,
         float& mean, float& variance) {
        if (laplacian != nullptr) {
          laplacianMeanVariance(source.data, laplacian->data, mean, variance, source.width,
                                source.height);
        } else {
          // Full image size, because the kernel indexes with y * width + x even though it leaves
          // the border unwritten.
          Buffer<short> scratch(source.width * source.height);
          laplacianMeanVariance(source.data, scratch.data, mean, variance, source.width,
                                source.height);
        }
        return true;
      });
}

bool ComputeEngine::laplacianStatistics(const velmar::BaseLayer<unsigned char>& src,
                                        velmar::BaseLayer<short>* laplacian, float& mean,
                                        float& variance) {
  // The argument types repeat those used at registration; float& lets the task write to the
  // caller's mean and variance.
  return instance()->runTask<const velmar::BaseLayer<unsigned char>&, velmar::BaseLayer<short>*,
                             float&, float&>(TaskId::LaplacianStatistics, kDefaultImplementation,
                                             src, laplacian, mean, variance);
}

}  // namespace cmp
