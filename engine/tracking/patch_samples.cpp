/*
 * Finds the whole-pixel shift at which a sparse set of grey samples best matches an image, then
 * refines it to a fraction of a pixel. The search computes the samples' integer mean and deviation
 * once, tries a square window of offsets through correlateSparse, and maps the best correlation to
 * a score. A failed search comes back as a NaN offset, so a caller has to test for NaN before
 * using it.
 */
#include "engine/tracking/patch_samples.h"

#include <cmath>
#include <limits>

namespace velmar {

namespace {

constexpr std::size_t kMinSamples = 4;

// Maps -sampleDeviation..sampleDeviation to 0..1: with a deviation of 20, correlations of -20, 0
// and 10 give 0, 0.5 and 0.75. The deviation must not be zero; search returns earlier for samples
// of one value.
double scoreOf(float correlation, double sampleDeviation) {
  return (static_cast<double>(correlation) / sampleDeviation + 1.0) / 2.0;
}

}  // namespace

float correlateSparse(int32_t x, int32_t y, const PatchSamples& samples, const unsigned char* image,
                      int32_t stride, int32_t width, int32_t height, int32_t sampleMean) {
  auto inside = [&](const PatchSample& sample) {
    // Added in 64 bits so that extreme positions cannot wrap into the image. pixel may add in 32
    // bits because it runs only after this test has passed.
    const int64_t sx = static_cast<int64_t>(sample.x) + x;
    const int64_t sy = static_cast<int64_t>(sample.y) + y;
    return sx >= 0 && sy >= 0 && sx < width && sy < height;
  };
  auto pixel = [&](const PatchSample& sample) -> int64_t {
    return image[static_cast<std::ptrdiff_t>(sample.y + y) * stride + (sample.x + x)];
  };
  int64_t sum = 0;
  int64_t count = 0;
  for (const PatchSample& sample : samples.samples) {
    if (!inside(sample)) continue;
    sum += pixel(sample);
    ++count;
  }
  if (count == 0) return 0.0f;
  const int64_t imageMean = sum / count;
  int64_t products = 0;
  int64_t squares = 0;
  for (const PatchSample& sample : samples.samples) {
    if (!inside(sample)) continue;
    const int64_t deviation = pixel(sample) - imageMean;
    products += (static_cast<int64_t>(sample.value) - sampleMean) * deviation;
    squares += deviation * deviation;
  }
  // A flat image area would divide by zero; the 0 returned instead becomes a score of 0.5.
  if (squares == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(products) /
                            std::sqrt(static_cast<double>(squares)));
}

PatchOffset PatchSamples::search(const unsigned char* image, int32_t stride, int32_t width,
                                 int32_t height, double& score, double threshold,
                                 int32_t window) const {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const PatchOffset noMatch{kNaN, kNaN};
  if (samples.size() < kMinSamples) return noMatch;
  int64_t sum = 0;
  for (const PatchSample& sample : samples) sum += sample.value;
  const int32_t sampleMean = static_cast<int32_t>(sum / static_cast<int64_t>(samples.size()));
  int64_t deviationSquares = 0;
  for (const PatchSample& sample : samples) {
    const int64_t deviation = static_cast<int64_t>(sample.value) - sampleMean;
    deviationSquares += deviation * deviation;
  }
  if (deviationSquares == 0) return noMatch;
  const int32_t half = window / 2;
  if (half < 1) {
    score = 0.0;
    return noMatch;
  }
  const double deviation = std::sqrt(static_cast<double>(deviationSquares));

  float best = static_cast<float>(-deviation);
  int32_t bestX = 0;
  int32_t bestY = 0;
  // A window of 5 gives half = 2 and offsets -2..1.
  for (int32_t y = -half; y < half; ++y) {
    for (int32_t x = -half; x < half; ++x) {
      const float v = correlateSparse(x, y, *this, image, stride, width, height, sampleMean);
      if (v > best) {
        best = v;
        bestX = x;
        bestY = y;
      }
    }
  }
  score = scoreOf(best, deviation);
  if (score < threshold) return noMatch;
  // With half 10 and width 12, only a bestX of -1..1 is refined; other peaks return their
  // whole-pixel offset.
  const bool refine = half - width < bestX && bestX < width - half && half - height < bestY &&
                      bestY < height - half;
  if (!refine) return {static_cast<float>(bestX), static_cast<float>(bestY)};
  auto scoreAt = [&](int32_t x, int32_t y) {
    return scoreOf(correlateSparse(x, y, *this, image, stride, width, height, sampleMean),
                   deviation);
  };
  const double dx = logParabolaStep(scoreAt(bestX - 1, bestY), score, scoreAt(bestX + 1, bestY));
  const double dy = logParabolaStep(scoreAt(bestX, bestY - 1), score, scoreAt(bestX, bestY + 1));
  if (std::isnan(dx) || std::isnan(dy)) return noMatch;
  return {static_cast<float>(bestX + dx), static_cast<float>(bestY + dy)};
}

}  // namespace velmar
