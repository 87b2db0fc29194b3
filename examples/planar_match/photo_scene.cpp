#include "examples/planar_match/photo_scene.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace planar_match {
namespace {

unsigned char clampByte(double v) {
  return static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
}

// Bilinear value at (x, y), coordinates clamped into the image.
double bilinear(const velmar::BaseLayer<unsigned char>& image, double x, double y) {
  x = std::clamp(x, 0.0, image.width - 1.0);
  y = std::clamp(y, 0.0, image.height - 1.0);
  const int x0 = std::min(static_cast<int>(x), std::max(image.width - 2, 0));
  const int y0 = std::min(static_cast<int>(y), std::max(image.height - 2, 0));
  const int x1 = std::min(x0 + 1, image.width - 1);
  const int y1 = std::min(y0 + 1, image.height - 1);
  const double fx = x - x0, fy = y - y0;
  auto at = [&](int u, int v) { return static_cast<double>(*image.pixelAddress(u, v)); };
  return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) +
         fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
}

Eigen::Matrix3d toMatrix(const std::array<double, 9>& H) {
  Eigen::Matrix3d m;
  m << H[0], H[1], H[2], H[3], H[4], H[5], H[6], H[7], H[8];
  return m;
}

}  // namespace

std::array<double, 9> viewHomography(const ViewCase& view, int targetWidth, int targetHeight,
                                     int sceneWidth, int sceneHeight, double shiftX,
                                     double shiftY) {
  const double w = targetWidth, h = targetHeight;
  // Target pixels -> plane coordinates centred on the target.
  Eigen::Matrix3d centre;
  centre << 1, 0, -0.5 * w, 0, 1, -0.5 * h, 0, 0, 1;
  Eigen::Matrix3d plane = Eigen::Matrix3d::Identity();
  if (view.slantDegrees != 0.0) {
    // Plane point (X, Y) at depth 2w, turned by t about the X axis: (X, Y cos t, 2w - Y sin t),
    // projected with focal f onto image coordinates centred on the principal point.
    const double t = view.slantDegrees * std::numbers::pi / 180.0;
    const double f =
        0.5 * sceneWidth / std::tan(0.5 * kSlantFieldOfView * std::numbers::pi / 180.0);
    const double depth = 2.0 * w;
    plane << f, 0, 0, 0, f * std::cos(t), 0, 0, -std::sin(t), depth;
  }
  const double r = view.rotationDegrees * std::numbers::pi / 180.0;
  Eigen::Matrix3d similarity;
  similarity << view.scale * std::cos(r), -view.scale * std::sin(r), 0.5 * sceneWidth + shiftX,
      view.scale * std::sin(r), view.scale * std::cos(r), 0.5 * sceneHeight + shiftY, 0, 0, 1;
  Eigen::Matrix3d H = similarity * plane * centre;
  H /= H(2, 2);
  return {H(0, 0), H(0, 1), H(0, 2), H(1, 0), H(1, 1), H(1, 2), H(2, 0), H(2, 1), H(2, 2)};
}

velmar::Layer<unsigned char> coverImage(const velmar::BaseLayer<unsigned char>& source, int width,
                                        int height) {
  velmar::Layer<unsigned char> out(width, height);
  if (source.width <= 0 || source.height <= 0) return out;
  const double factor = std::max(static_cast<double>(width) / source.width,
                                 static_cast<double>(height) / source.height);
  const double offsetX = 0.5 * (source.width * factor - width);
  const double offsetY = 0.5 * (source.height * factor - height);
  for (int y = 0; y < height; ++y) {
    unsigned char* row = out.pixelAddress(0, y);
    for (int x = 0; x < width; ++x) {
      // Pixel centres map onto pixel centres.
      const double sx = (x + offsetX + 0.5) / factor - 0.5;
      const double sy = (y + offsetY + 0.5) / factor - 0.5;
      row[x] = clampByte(bilinear(source, sx, sy));
    }
  }
  return out;
}

void drawTargetAveraged(const velmar::BaseLayer<unsigned char>& target,
                        const std::array<double, 9>& H, velmar::Layer<unsigned char>& scene,
                        int samplesPerAxis) {
  if (target.width < 2 || target.height < 2 || samplesPerAxis < 1) return;
  const Eigen::Matrix3d forward = toMatrix(H);
  const Eigen::Matrix3d inverse = forward.inverse();
  // Scene rows and columns the target can reach: its corners' bounding box.
  double minX = scene.width, minY = scene.height, maxX = -1.0, maxY = -1.0;
  const double corners[4][2] = {{-0.5, -0.5},
                                {target.width - 0.5, -0.5},
                                {target.width - 0.5, target.height - 0.5},
                                {-0.5, target.height - 0.5}};
  for (const auto& c : corners) {
    const Eigen::Vector3d p = forward * Eigen::Vector3d(c[0], c[1], 1.0);
    if (!(p.z() > 0.0)) return;  // the target would cross the horizon
    minX = std::min(minX, p.x() / p.z());
    maxX = std::max(maxX, p.x() / p.z());
    minY = std::min(minY, p.y() / p.z());
    maxY = std::max(maxY, p.y() / p.z());
  }
  const int x0 = std::max(0, static_cast<int>(std::floor(minX)) - 1);
  const int x1 = std::min(scene.width - 1, static_cast<int>(std::ceil(maxX)) + 1);
  const int y0 = std::max(0, static_cast<int>(std::floor(minY)) - 1);
  const int y1 = std::min(scene.height - 1, static_cast<int>(std::ceil(maxY)) + 1);
  const int n = samplesPerAxis;
  const double step = 1.0 / n;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      unsigned char* pixel = scene.pixelAddress(x, y);
      double sum = 0.0;
      int covered = 0;
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
          const double sx = x - 0.5 + (i + 0.5) * step;
          const double sy = y - 0.5 + (j + 0.5) * step;
          const Eigen::Vector3d p = inverse * Eigen::Vector3d(sx, sy, 1.0);
          const double tx = p.x() / p.z(), ty = p.y() / p.z();
          // Target pixel (u, v) covers [u - 0.5, u + 0.5] x [v - 0.5, v + 0.5].
          if (tx < -0.5 || ty < -0.5 || tx > target.width - 0.5 || ty > target.height - 0.5) {
            continue;
          }
          sum += bilinear(target, tx, ty);
          ++covered;
        }
      }
      if (covered == 0) continue;
      const double background = *pixel;
      *pixel = clampByte((sum + background * (n * n - covered)) / (n * n));
    }
  }
}

void gaussianBlur(velmar::Layer<unsigned char>& image, double sigma) {
  if (sigma <= 0.0 || image.width <= 0 || image.height <= 0) return;
  const int radius = static_cast<int>(std::ceil(3.0 * sigma));
  std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
  double total = 0.0;
  for (int k = -radius; k <= radius; ++k) {
    total += kernel[static_cast<std::size_t>(k + radius)] =
        std::exp(-0.5 * k * k / (sigma * sigma));
  }
  for (double& k : kernel) k /= total;
  const int w = image.width, h = image.height;
  std::vector<double> rows(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double sum = 0.0;
      for (int k = -radius; k <= radius; ++k) {
        sum += kernel[static_cast<std::size_t>(k + radius)] *
               *image.pixelAddress(std::clamp(x + k, 0, w - 1), y);
      }
      rows[static_cast<std::size_t>(y) * w + x] = sum;
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double sum = 0.0;
      for (int k = -radius; k <= radius; ++k) {
        sum += kernel[static_cast<std::size_t>(k + radius)] *
               rows[static_cast<std::size_t>(std::clamp(y + k, 0, h - 1)) * w + x];
      }
      *image.pixelAddress(x, y) = clampByte(sum);
    }
  }
}

}  // namespace planar_match
