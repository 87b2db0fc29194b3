#pragma once

#include <TooN/TooN.h>
#include <gtest/gtest.h>
#include <TooN/se3.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/photo_test_support.h"

namespace velmar::tracking_test {

// A photograph of the repository's photo folder as a grey layer; empty, with a test failure
// naming its path, when it cannot be read.
inline Layer<unsigned char> loadGreyPhoto(const std::string& name) {
  Layer<unsigned char> grey;
  std::string error;
  if (!photos::loadPhoto(name, grey, true, error)) ADD_FAILURE() << error;
  return grey;
}

inline Layer<unsigned char> randomImage(int width, int height, uint32_t seed, int low = 0,
                                        int high = 255) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(low, high);
  Layer<unsigned char> image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.row(y)[x] = static_cast<unsigned char>(value(rng));
  }
  return image;
}

// Bilinear sample at pixel coordinates (pixel centres at integers); false outside the image.
inline bool sampleBilinear(const Layer<unsigned char>& image, double x, double y, double& value) {
  if (!(x >= 0.0 && y >= 0.0 && x <= image.width - 1.0 && y <= image.height - 1.0)) return false;
  const int x0 = std::min(static_cast<int>(x), image.width - 2);
  const int y0 = std::min(static_cast<int>(y), image.height - 2);
  const double fx = x - x0;
  const double fy = y - y0;
  const unsigned char* top = image.row(y0);
  const unsigned char* bottom = image.row(y0 + 1);
  value = (1 - fy) * ((1 - fx) * top[x0] + fx * top[x0 + 1]) +
          fy * ((1 - fx) * bottom[x0] + fx * bottom[x0 + 1]);
  return true;
}

// The image of a planar target seen by a pinhole camera (fx = fy = focal, centre (cx, cy)) at
// `pose`: the target plane is z = 1 of the target frame, its longer side spans 1 and it is
// centred, so target pixel i sits at plane coordinate (i + 0.5 - W / 2) / max(W, H). Pixel
// (u, v) of the frame covers the ray through (u + 0.5, v + 0.5). Background pixels are
// `background`; intensities go through gain and offset.
inline Layer<unsigned char> renderTarget(const Layer<unsigned char>& target,
                                         const TooN::SE3<double>& pose, int frameWidth,
                                         int frameHeight, double focal, double cx, double cy,
                                         double gain = 1.0, double offset = 0.0,
                                         unsigned char background = 128) {
  const TooN::Matrix<3, 3, double> rt = pose.get_rotation().get_matrix().T();
  const TooN::Vector<3, double> origin = rt * pose.get_translation();
  const double side = std::max(target.width, target.height);
  Layer<unsigned char> frame(frameWidth, frameHeight);
  for (int v = 0; v < frameHeight; ++v) {
    for (int u = 0; u < frameWidth; ++u) {
      const TooN::Vector<3, double> ray =
          rt * TooN::makeVector((u + 0.5 - cx) / focal, (v + 0.5 - cy) / focal, 1.0);
      double value = background;
      if (ray[2] != 0.0) {
        const double depth = (1.0 + origin[2]) / ray[2];
        if (depth > 0.0) {
          const double p = depth * ray[0] - origin[0];
          const double q = depth * ray[1] - origin[1];
          double sampled = 0.0;
          if (sampleBilinear(target, p * side + target.width / 2.0 - 0.5,
                             q * side + target.height / 2.0 - 0.5, sampled)) {
            value = gain * sampled + offset;
          }
        }
      }
      frame.row(v)[u] = static_cast<unsigned char>(std::clamp(std::lround(value), 0L, 255L));
    }
  }
  return frame;
}

}  // namespace velmar::tracking_test
