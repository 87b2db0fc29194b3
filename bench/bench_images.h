#pragma once

#include <algorithm>
#include <random>

#include "engine/foundation/image/layer.h"

namespace velmar::bench {

// Random overlapping rectangles: corners at every scale, like a textured scene. Seeded, so
// every benchmark and its peer see the same image.
inline Layer<unsigned char> rectanglesImage(int width, int height) {
  Layer<unsigned char> image(width, height);
  std::mt19937 random(42);
  std::uniform_int_distribution<int> value(0, 255);
  for (int y = 0; y < height; ++y) std::fill(image.row(y), image.row(y) + width, 90);
  for (int n = 0; n < width * height / 400; ++n) {
    const int w = 6 + value(random) % 40, h = 6 + value(random) % 40;
    const int x0 = value(random) * width / 256 - 10, y0 = value(random) * height / 256 - 10;
    const auto shade = static_cast<unsigned char>(value(random));
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y) {
      for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) image.row(y)[x] = shade;
    }
  }
  return image;
}

}  // namespace velmar::bench
