#pragma once

#include <array>
#include <cstdint>

#include "engine/foundation/image/layer.h"

namespace planar_match {

// Generated test images with known ground truth: a textured target and a scene that shows it
// under a homography, on a cluttered background with pixel noise. Deterministic for a seed.

using Quad = std::array<std::array<double, 2>, 4>;

// Row-major homography that maps (0,0), (w,0), (w,h), (0,h) onto the four points of `quad`.
std::array<double, 9> homographyFromCorners(int w, int h, const Quad& quad);

// Grey texture of rectangles and discs on a noise-free gradient.
velmar::Layer<unsigned char> makeTarget(int width, int height, std::uint32_t seed);

// Grey clutter of a different kind (thin bars and small blobs), without the target.
velmar::Layer<unsigned char> makeClutter(int width, int height, std::uint32_t seed);

// Draws `target` into `scene` through H (bilinear, target pixels -> scene pixels).
void warpInto(const velmar::Layer<unsigned char>& target, const std::array<double, 9>& H,
              velmar::Layer<unsigned char>& scene);

// Adds rounded Gaussian noise of the given standard deviation to every pixel.
void addNoise(velmar::Layer<unsigned char>& scene, double noiseSigma, std::uint32_t seed);

// The scene point of a target point under H.
std::array<double, 2> mapPoint(const std::array<double, 9>& H, double x, double y);

}  // namespace planar_match
