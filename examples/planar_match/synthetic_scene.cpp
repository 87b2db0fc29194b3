/*
 * Draws grey test images in which the place of the target is known exactly. Nine doubles in
 * row-major order carry the geometry: four corners are solved into a matrix, which then places the
 * target's pixels in a scene and maps single points. Each random step seeds its own generator from
 * its argument, so calls share no state. Noise belongs after the warp, so that target and
 * background both receive it.
 */
#include "examples/planar_match/synthetic_scene.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <random>

namespace planar_match {
namespace {

unsigned char clampByte(double v) {
  // Rounds before clamping: 254.5 becomes 255, 300 becomes 255 and -3.2 becomes 0. The bounds are
  // long because std::clamp needs the type that lround returns.
  return static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
}

// Half-open: x1 and y1 are not drawn. Clipping to the image lets callers pass shapes that run over
// an edge.
void fillRectangle(velmar::Layer<unsigned char>& image, int x0, int y0, int x1, int y1,
                   unsigned char value) {
  for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x) {
      *image.pixelAddress(x, y) = value;
    }
  }
}

// The rim is included, unlike a rectangle's far edge, so r = 2 spans five rows and columns.
void fillDisc(velmar::Layer<unsigned char>& image, int cx, int cy, int r, unsigned char value) {
  for (int y = std::max(0, cy - r); y <= std::min(image.height - 1, cy + r); ++y) {
    for (int x = std::max(0, cx - r); x <= std::min(image.width - 1, cx + r); ++x) {
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) *image.pixelAddress(x, y) = value;
    }
  }
}

}  // namespace

// An invertible result needs w and h above zero and no three points of the quad on one line;
// warpInto relies on that inverse.
std::array<double, 9> homographyFromCorners(int w, int h, const Quad& quad) {
  const double src[4][2] = {{0, 0}, {double(w), 0}, {double(w), double(h)}, {0, double(h)}};
  Eigen::Matrix<double, 8, 8> A;
  Eigen::Matrix<double, 8, 1> b;
  for (int i = 0; i < 4; ++i) {
    const double x = src[i][0], y = src[i][1], u = quad[i][0], v = quad[i][1];
    // Multiplying u = (p0 x + p1 y + p2) / (p6 x + p7 y + 1) by its denominator gives an equation
    // linear in p. Corner (240, 0) sent to u = 455 gives the row 240, 0, 1, 0, 0, 0, -109200, 0
    // with right side 455.
    A.row(2 * i) << x, y, 1, 0, 0, 0, -u * x, -u * y;
    A.row(2 * i + 1) << 0, 0, 0, x, y, 1, -v * x, -v * y;
    b(2 * i) = u;
    b(2 * i + 1) = v;
  }
  const Eigen::Matrix<double, 8, 1> p = A.fullPivLu().solve(b);
  return {p(0), p(1), p(2), p(3), p(4), p(5), p(6), p(7), 1.0};
}

std::array<double, 2> mapPoint(const std::array<double, 9>& H, double x, double y) {
  // The divisor varies with the point, which makes the mapping perspective; z must not be 0.
  const double z = H[6] * x + H[7] * y + H[8];
  return {(H[0] * x + H[1] * y + H[2]) / z, (H[3] * x + H[4] * y + H[5]) / z};
}

velmar::Layer<unsigned char> makeTarget(int width, int height, std::uint32_t seed) {
  velmar::Layer<unsigned char> image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      *image.pixelAddress(x, y) = clampByte(60.0 + 120.0 * x / width + 40.0 * y / height);
    }
  }
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> grey(0, 255), px(0, width - 1), py(0, height - 1), side(4, 28),
      radius(3, 12);
  // The count follows the area: 240 x 180 gives 216 shapes, every third a disc. Later shapes cover
  // earlier ones.
  const int shapes = width * height / 200;
  for (int i = 0; i < shapes; ++i) {
    const int x = px(random), y = py(random);
    const auto value = static_cast<unsigned char>(grey(random));
    if (i % 3 == 2) {
      fillDisc(image, x, y, radius(random), value);
    } else {
      fillRectangle(image, x, y, x + side(random), y + side(random), value);
    }
  }
  return image;
}

velmar::Layer<unsigned char> makeClutter(int width, int height, std::uint32_t seed) {
  velmar::Layer<unsigned char> image(width, height);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> grey(40, 215), px(0, width - 1), py(0, height - 1),
      length(20, 120), thickness(2, 5), radius(2, 6);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) *image.pixelAddress(x, y) = 128;
  }
  const int shapes = width * height / 400;
  for (int i = 0; i < shapes; ++i) {
    const int x = px(random), y = py(random);
    const auto value = static_cast<unsigned char>(grey(random));
    if (i % 3 == 0) {
      fillRectangle(image, x, y, x + length(random), y + thickness(random), value);
    } else if (i % 3 == 1) {
      fillRectangle(image, x, y, x + thickness(random), y + length(random), value);
    } else {
      fillDisc(image, x, y, radius(random), value);
    }
  }
  return image;
}

void warpInto(const velmar::Layer<unsigned char>& target, const std::array<double, 9>& H,
              velmar::Layer<unsigned char>& scene) {
  // Bilinear sampling needs two columns and two rows; below that, width - 2 or height - 2 would be
  // a negative index.
  if (target.width < 2 || target.height < 2) return;
  Eigen::Matrix3d forward;
  forward << H[0], H[1], H[2], H[3], H[4], H[5], H[6], H[7], H[8];
  // Going from scene pixels back to the target gives each covered pixel exactly one value, where a
  // forward mapping could leave holes.
  const Eigen::Matrix3d inverse = forward.inverse();
  for (int y = 0; y < scene.height; ++y) {
    for (int x = 0; x < scene.width; ++x) {
      // Pixel (x, y) is the point (x, y), as the detectors report positions.
      const Eigen::Vector3d p = inverse * Eigen::Vector3d(x, y, 1.0);
      const double tx = p.x() / p.z(), ty = p.y() / p.z();
      if (tx < 0.0 || ty < 0.0 || tx > target.width - 1.0 || ty > target.height - 1.0) continue;
      // At tx = 239 in a 240 wide target this gives x0 = 238 and fx = 1, so x0 + 1 stays inside
      // the image.
      const int x0 = std::min(static_cast<int>(tx), target.width - 2);
      const int y0 = std::min(static_cast<int>(ty), target.height - 2);
      const double fx = tx - x0, fy = ty - y0;
      auto at = [&](int u, int v) { return static_cast<double>(*target.pixelAddress(u, v)); };
      const double value = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                           fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
      *scene.pixelAddress(x, y) = clampByte(value);
    }
  }
}

void addNoise(velmar::Layer<unsigned char>& scene, double noiseSigma, std::uint32_t seed) {
  // Also keeps a zero or negative deviation away from normal_distribution, which requires a
  // positive one.
  if (noiseSigma <= 0.0) return;
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, noiseSigma);
  for (int y = 0; y < scene.height; ++y) {
    for (int x = 0; x < scene.width; ++x) {
      unsigned char* p = scene.pixelAddress(x, y);
      *p = clampByte(*p + noise(random));
    }
  }
}

}  // namespace planar_match
