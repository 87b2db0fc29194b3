#pragma once

#include <cstdint>
#include <vector>

#include "engine/tracking/patch_correlation.h"

namespace velmar {

// One grey value of a reference image at its position in the searched image (before the
// search offset is added).
struct PatchSample {
  int32_t value = 0;
  int32_t x = 0;
  int32_t y = 0;
};

// A sparse template: samples of a reference image whose common 2D shift into another image is
// found by normalised cross-correlation over a square range of integer offsets, refined like
// searchPatch. Filled and searched by one tracker thread.
class PatchSamples {
 public:
  // Best offset in -window/2 .. window/2 - 1 on both axes (y outer, x inner, the first largest
  // correlation wins); `score` receives (correlation + 1) / 2 once the search ran, and below
  // `threshold` the result is no match. No match without a search for 3 or fewer samples,
  // samples of one value or a window below 2 (score 0).
  PatchOffset search(const unsigned char* image, int32_t stride, int32_t width, int32_t height,
                     double& score, double threshold, int32_t window) const;

  std::vector<PatchSample> samples;
};

// Unnormalised correlation S / sqrt(Q) of the samples shifted by (x, y) with the image, over
// the samples that land inside it: S = sum (value - sampleMean)(I - o), Q = sum (I - o)^2, o
// the integer mean of those image values; 0 when Q is 0 or no sample lands inside.
float correlateSparse(int32_t x, int32_t y, const PatchSamples& samples, const unsigned char* image,
                      int32_t stride, int32_t width, int32_t height, int32_t sampleMean);

}  // namespace velmar
