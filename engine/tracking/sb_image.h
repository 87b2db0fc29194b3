#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "engine/tracking/image_pyramid.h"

namespace velmar {

// A target image prepared for dense alignment: a small grey pyramid, a validity mask per level,
// per-level central-difference gradients and, per pixel, the inverse of the grey variance in
// the surrounding 11x11 window (the alignment's residual weight). Large inputs are reduced
// first (to a quarter from 640 pixels on, 320-wide or -high ones to a half), so alignment
// always runs on small levels. Built once when a track starts, then only read.
class SBImage {
 public:
  SBImage() = default;
  virtual ~SBImage() = default;

  // Builds every member from the image and its mask (empty: every pixel usable; else the
  // image's size, non-zero = usable) with `levelCount` levels, and returns *this. Throws
  // std::invalid_argument for a non-empty mask of another size or levels < 1.
  SBImage& build(const BaseLayer<unsigned char>& image, const BaseLayer<unsigned char>& mask,
                 int32_t levelCount);
  // Fills `gradients` (x+1 minus x-1 and y+1 minus y-1, not halved) and zeroes the gradients
  // and the masks on the two-pixel border of every level.
  void computeGradients();

  ImagePyramid images;
  ImagePyramid masks;                                  // same sizes as images; 0 = unusable
  std::vector<Layer<std::array<float, 2>>> gradients;  // per level: (d/dx, d/dy)
  std::vector<std::vector<float>> inverseVariances;    // per level, index y * width + x
  int32_t sourceWidth = 0;                             // size handed to build, before any reduction
  int32_t sourceHeight = 0;
};

// Inverse of the sample variance of the level's 11x11 window around (x, y), clipped to the
// level; 1 when the window is uniform or holds a single pixel.
float windowInverseVariance(const Image<unsigned char>& level, int32_t x, int32_t y);

}  // namespace velmar
