#pragma once

#include <algorithm>
#include <cstdint>

// Shared arithmetic of the segment-test corner detectors, for a ring of kRing pixels and
// a required arc of kArc contiguous pixels (wrapping around the ring's end).
namespace segment_test {

// True when the kRing-bit ring mask holds kArc contiguous set bits, cyclically.
template <int kRing, int kArc>
inline bool hasArc(uint32_t mask) {
  const uint64_t ring = mask | (static_cast<uint64_t>(mask) << kRing);
  uint64_t run = ring;
  for (int i = 1; i < kArc; ++i) run &= ring >> i;
  return run != 0;
}

// Segment test of the ring values around centre value c at threshold b: bright is p > c + b,
// dark is p < c - b, both strict.
template <int kRing, int kArc>
inline bool isCorner(const unsigned char* pixel, const int* offsets, int b) {
  const int c = *pixel;
  const int bright = c + b, dark = c - b;
  uint32_t brightMask = 0, darkMask = 0;
  for (int k = 0; k < kRing; ++k) {
    const int p = pixel[offsets[k]];
    brightMask |= static_cast<uint32_t>(p > bright) << k;
    darkMask |= static_cast<uint32_t>(p < dark) << k;
  }
  return hasArc<kRing, kArc>(brightMask) || hasArc<kRing, kArc>(darkMask);
}

// The largest threshold t at which the pixel passes the segment test: the best arc's
// smallest |p - c| minus one. The test passes for every threshold up to it and for none
// above, so the binary search over [threshold, 255] lands on clamp(t, threshold, 254).
template <int kRing, int kArc>
inline int maxPassingThreshold(const unsigned char* pixel, const int* offsets) {
  const int c = *pixel;
  int diff[kRing + kArc - 1];
  for (int k = 0; k < kRing; ++k) diff[k] = pixel[offsets[k]] - c;
  for (int k = kRing; k < kRing + kArc - 1; ++k) diff[k] = diff[k - kRing];
  int bestBright = -256, bestDark = -256;
  for (int start = 0; start < kRing; ++start) {
    int low = diff[start], high = diff[start];
    for (int k = start + 1; k < start + kArc; ++k) {
      low = std::min(low, diff[k]);
      high = std::max(high, diff[k]);
    }
    bestBright = std::max(bestBright, low);
    bestDark = std::max(bestDark, -high);
  }
  return std::max(bestBright, bestDark) - 1;
}

// Score as the binary search defines it: the threshold itself when the test fails there,
// at most 254.
inline int clampScore(int maxThreshold, int threshold) {
  return std::max(threshold, std::min(maxThreshold, 254));
}

}  // namespace segment_test
