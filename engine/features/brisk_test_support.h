/*
 * Draws seeded synthetic grey scenes and derives turned or enlarged copies of them, so that a test
 * can compute where a source pixel lands. The two scene generators paint shapes on a float canvas
 * and turn it into bytes at the end, while rotate90 and magnify read a layer and return a new
 * image. hammingDistance stands apart and counts differing descriptor bits. The functions share no
 * state, so they can be called in any order.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/foundation/image/layer.h"

// Synthetic grey scenes with known geometry for the BRISK tests.
namespace brisk_test {

// Smooth random texture: random bright and dark discs over a soft random background,
// deterministic for a seed. Rich in corners at several scales.
inline velmar::Image<unsigned char> texturedImage(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<float> canvas(static_cast<std::size_t>(width) * height, 128.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // One shape per 120 pixels: 640 x 480 gives 2560 shapes, and an image of fewer than 120 pixels
  // stays flat at 128.
  const int shapes = width * height / 120;
  for (int s = 0; s < shapes; ++s) {
    // The order of the draws (centre, radius, value, shape) is part of the scene: an added or
    // moved draw changes each later shape for the same seed.
    const float cx = unit(rng) * width, cy = unit(rng) * height;
    const float radius = 2.0f + unit(rng) * 9.0f;
    const float value = unit(rng) * 255.0f;
    const bool square = (rng() & 1) != 0;
    const int x0 = std::max(0, static_cast<int>(cx - radius - 1));
    const int x1 = std::min(width - 1, static_cast<int>(cx + radius + 1));
    const int y0 = std::max(0, static_cast<int>(cy - radius - 1));
    const int y1 = std::min(height - 1, static_cast<int>(cy + radius + 1));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
        const bool inside = square ? std::max(std::abs(dx), std::abs(dy)) < radius
                                   : dx * dx + dy * dy < radius * radius;
        // Discs are opaque, so a later shape hides earlier ones and leaves sharp edges.
        if (inside) canvas[static_cast<std::size_t>(y) * width + x] = value;
      }
  }
  velmar::Image<unsigned char> image(width, height);
  for (std::size_t i = 0; i < canvas.size(); ++i) {
    image.data[i] = static_cast<unsigned char>(std::clamp(canvas[i], 0.0f, 255.0f));
  }
  return image;
}

// A calmer scene: soft shading with translucent discs and squares, box-blurred once. A
// 640 x 480 frame gives some 500 BRISK key points at threshold 40.
inline velmar::Image<unsigned char> calmScene(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> canvas(static_cast<std::size_t>(width) * height);
  // The shading stays between 60 and 140, which leaves room for both darker and brighter shapes.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      canvas[static_cast<std::size_t>(y) * width + x] =
          100.0f + 40.0f * std::sin(x * 0.02f) * std::cos(y * 0.03f);
  const int shapes = width * height / 150;
  for (int s = 0; s < shapes; ++s) {
    const float cx = unit(rng) * width, cy = unit(rng) * height;
    const float radius = 3.0f + unit(rng) * 22.0f;
    const float value = unit(rng) * 255.0f;
    const bool square = (rng() & 1) != 0;
    for (int y = std::max(0, static_cast<int>(cy - radius - 1));
         y <= std::min(height - 1, static_cast<int>(cy + radius + 1)); ++y)
      for (int x = std::max(0, static_cast<int>(cx - radius - 1));
           x <= std::min(width - 1, static_cast<int>(cx + radius + 1)); ++x) {
        const float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
        const bool inside = square ? std::max(std::abs(dx), std::abs(dy)) < radius
                                   : dx * dx + dy * dy < radius * radius;
        float& pixel = canvas[static_cast<std::size_t>(y) * width + x];
        // Blending keeps the pixel between its old value and the shape's: 100 under a shape of 200
        // becomes 60 + 80 = 140.
        if (inside) pixel = 0.6f * pixel + 0.4f * value;
      }
  }
  velmar::Image<unsigned char> image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      float sum = 0.0f;
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
          // Clamped coordinates repeat the edge pixels, so the divisor of 9 below also holds at
          // the border.
          const int xx = std::clamp(x + i, 0, width - 1), yy = std::clamp(y + j, 0, height - 1);
          sum += canvas[static_cast<std::size_t>(yy) * width + xx];
        }
      image.data[static_cast<std::size_t>(y) * width + x] =
          static_cast<unsigned char>(std::clamp(sum / 9.0f, 0.0f, 255.0f));
    }
  return image;
}

// The image rotated by 90 degrees clockwise: source (x, y) lands at (height - 1 - y, x).
inline velmar::Image<unsigned char> rotate90(const velmar::Layer<unsigned char>& source) {
  // Width and height swap. In a source 4 wide and 3 high, pixel (0, 0) lands at (2, 0). The source
  // is indexed by its width, so its rows must be packed, with one channel.
  velmar::Image<unsigned char> out(source.height, source.width);
  for (int y = 0; y < source.height; ++y)
    for (int x = 0; x < source.width; ++x)
      out.data[static_cast<std::size_t>(x) * out.width + (source.height - 1 - y)] =
          source.data[static_cast<std::size_t>(y) * source.width + x];
  return out;
}

// Bilinear magnification by `factor`: output pixel (u, v) samples the source at
// ((u + 0.5) / factor - 0.5, (v + 0.5) / factor - 0.5).
inline velmar::Image<unsigned char> magnify(const velmar::Layer<unsigned char>& source,
                                            float factor) {
  const int w = static_cast<int>(source.width * factor),
            h = static_cast<int>(source.height * factor);
  velmar::Image<unsigned char> out(w, h);
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) {
      // The upper clamp keeps x + 1 and y + 1 inside the source: at width 100, sx is at most
      // 98.999, so x is at most 98. The source needs at least two pixels each way. With factor 2,
      // u = 3 gives sx = 1.25, a quarter of the way from column 1 to column 2.
      const float sx = std::clamp((u + 0.5f) / factor - 0.5f, 0.0f, source.width - 1.001f);
      const float sy = std::clamp((v + 0.5f) / factor - 0.5f, 0.0f, source.height - 1.001f);
      const int x = static_cast<int>(sx), y = static_cast<int>(sy);
      const float fx = sx - x, fy = sy - y;
      auto at = [&](int xx, int yy) {
        return static_cast<float>(source.data[static_cast<std::size_t>(yy) * source.width + xx]);
      };
      const float value = (1 - fx) * (1 - fy) * at(x, y) + fx * (1 - fy) * at(x + 1, y) +
                          (1 - fx) * fy * at(x, y + 1) + fx * fy * at(x + 1, y + 1);
      // Adding 0.5 before the truncation rounds to the nearest grey value.
      out.data[static_cast<std::size_t>(v) * w + u] = static_cast<unsigned char>(value + 0.5f);
    }
  return out;
}

inline int hammingDistance(const unsigned char* a, const unsigned char* b, int bytes) {
  int distance = 0;
  for (int i = 0; i < bytes; ++i)
    distance += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return distance;
}

}  // namespace brisk_test
