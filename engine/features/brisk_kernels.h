#pragma once

#include <cstdint>

#include "engine/features/brisk_pattern.h"

namespace briskyBusiness {

// A packed grey image (stride == width) with its zero-bordered (width + 1) x (height + 1)
// integral image.
struct BriskFrame {
  const unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  const uint32_t* integral = nullptr;
};

// The per-key-point kernels of the BRISK descriptor: smoothed pattern samples (intensity x
// 1024), the long-pair gradient and the short-pair bits. Each SSE2 form has a scalar twin with
// the same results; the extractor runs them on the calling thread and only reads the pattern.

// The zero-bordered (width + 1) x (height + 1) integral image of a packed grey image, as
// velmar::computeIntegralImage builds it, sixteen pixels at a time.
void briskIntegralImageSse2(const unsigned char* pixels, int width, int height, uint32_t* integral);

// Smoothed intensity x 1024 of pattern point q, with box constants weights, around (kx, ky).
// The point's box must lie inside the frame.
int briskIntensity(const BriskFrame& frame, float kx, float ky, const BriskPattern::PatternPoint& q,
                   const BriskPattern::BoxWeights& weights);

// values[p] = briskIntensity of every pattern point p at (scale, rotation) around (kx, ky);
// values holds kMaxPoints entries, those past pointCount are set to 0. The key point must have
// passed the border test of its scale, so that every box starts at x, y >= 1.
void sampleBriskPatternScalar(const BriskFrame& frame, const BriskPattern& pattern, float kx,
                              float ky, int scale, int rotation, int32_t* values);
void sampleBriskPatternSse2(const BriskFrame& frame, const BriskPattern& pattern, float kx,
                            float ky, int scale, int rotation, int32_t* values);

// Asks the cache for the pattern points of (scale, rotation), ahead of a sampler call.
void prefetchBriskPattern(const BriskPattern& pattern, int scale, int rotation);

// Sums over the long pairs of (values[i] - values[j]) * weight / 1024, each term truncated
// toward zero. values as filled by the samplers.
void briskGradientScalar(const BriskPattern& pattern, const int32_t* values, int32_t& gx,
                         int32_t& gy);
void briskGradientSse2(const BriskPattern& pattern, const int32_t* values, int32_t& gx,
                       int32_t& gy);

// Writes descriptorBytes bytes: bit b (bit b % 8 of byte b / 8) is set iff
// values[i] > values[j] for short pair b; bits past the short pairs are 0.
void packBriskBitsScalar(const BriskPattern& pattern, const int32_t* values, unsigned char* out);
void packBriskBitsSse2(const BriskPattern& pattern, const int32_t* values, unsigned char* out);

}  // namespace briskyBusiness
