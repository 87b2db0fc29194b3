/*
 * Composes synthetic views of a flat target: a background picture is scaled to fill a scene, the
 * target is drawn over it under a known transform, and an image can be blurred in place.
 * viewHomography turns scale, rotation and slant into the matrix that drawTargetAveraged takes,
 * while drawTargetAffine draws under a 2x3 affine map with cheaper arithmetic. Both drawing
 * functions go backwards from scene samples to target positions and mix in what the scene already
 * holds, so the background has to be there first. They place pixel centres at integers, so an
 * image spans -0.5 to size - 0.5.
 */
#include "examples/planar_match/photo_scene.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace planar_match {
namespace {

// Rounds first and clamps second: 254.6 becomes 255, 300 becomes 255 and -3 becomes 0. The long
// bounds match the result type of lround, as std::clamp needs one common type.
unsigned char clampByte(double v) {
  return static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
}

// Bilinear value at (x, y), coordinates clamped into the image.
double bilinear(const velmar::BaseLayer<unsigned char>& image, double x, double y) {
  // Needs an image of at least one pixel, otherwise the upper bound falls below the lower one.
  // Points in the outer half-pixel border take the value of the nearest edge.
  x = std::clamp(x, 0.0, image.width - 1.0);
  y = std::clamp(y, 0.0, image.height - 1.0);
  // Stopping at width - 2 keeps the right neighbour inside: x = width - 1 gives x0 = width - 2 and
  // fx = 1. With a width of 1, x0 and x1 are both 0.
  const int x0 = std::min(static_cast<int>(x), std::max(image.width - 2, 0));
  const int y0 = std::min(static_cast<int>(y), std::max(image.height - 2, 0));
  const int x1 = std::min(x0 + 1, image.width - 1);
  const int y1 = std::min(y0 + 1, image.height - 1);
  const double fx = x - x0, fy = y - y0;
  auto at = [&](int u, int v) { return static_cast<double>(*image.pixelAddress(u, v)); };
  return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) +
         fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
}

// Eigen's comma initialiser fills row by row, so the nine numbers are read in row-major order, the
// order viewHomography returns.
Eigen::Matrix3d toMatrix(const std::array<double, 9>& H) {
  Eigen::Matrix3d m;
  m << H[0], H[1], H[2], H[3], H[4], H[5], H[6], H[7], H[8];
  return m;
}

}  // namespace

// Chains three maps, applied right to left: centre the target, slant and project it, then scale,
// rotate and move it to the scene's centre plus the shift. Without slant, the point (w / 2, h / 2)
// lands exactly on that centre.
std::array<double, 9> viewHomography(const ViewCase& view, int targetWidth, int targetHeight,
                                     int sceneWidth, int sceneHeight, double shiftX,
                                     double shiftY) {
  const double w = targetWidth, h = targetHeight;
  // Target pixels -> plane coordinates centred on the target.
  Eigen::Matrix3d centre;
  centre << 1, 0, -0.5 * w, 0, 1, -0.5 * h, 0, 0, 1;
  Eigen::Matrix3d plane = Eigen::Matrix3d::Identity();
  // Without slant the plane map stays the identity, and view.scale is scene pixels per target
  // pixel. With slant it multiplies the projection, which already magnifies by f / (2w) at the
  // target's centre.
  if (view.slantDegrees != 0.0) {
    // Plane point (X, Y) at depth 2w, turned by t about the X axis: (X, Y cos t, 2w - Y sin t),
    // projected with focal f onto image coordinates centred on the principal point.
    const double t = view.slantDegrees * std::numbers::pi / 180.0;
    // Chosen so that half the scene width is seen under half the field of view; 90 degrees would
    // give f = sceneWidth / 2.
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
  // The divisor is 1 without slant and 2w + 0.5h sin t with it. It is positive while h < 4w, so
  // the sign of the third coordinate, which drawTargetAveraged tests, is preserved.
  H /= H(2, 2);
  return {H(0, 0), H(0, 1), H(0, 2), H(1, 0), H(1, 1), H(1, 2), H(2, 0), H(2, 1), H(2, 2)};
}

// Scales by the larger of the two ratios, so both directions are filled and the surplus is cropped
// evenly. From 400x300 to 200x200 the ratios are 0.5 and 0.667; the picture becomes 266.7x200 and
// offsetX is 33.3.
velmar::Layer<unsigned char> coverImage(const velmar::BaseLayer<unsigned char>& source, int width,
                                        int height) {
  velmar::Layer<unsigned char> out(width, height);
  // The ratios below would divide by zero; out is returned without a pixel written.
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
      // Enlarging asks for points just past the edge: with factor 2 and no offset, x = 0 gives sx
      // = -0.25, which bilinear clamps to 0.
      row[x] = clampByte(bilinear(source, sx, sy));
    }
  }
  return out;
}

// Averages samplesPerAxis squared samples per scene pixel, each carried into the target by the
// inverse of H. Samples that miss count with the old scene value, which gives soft edges. H must
// be invertible.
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
    // Nothing has been drawn yet, so the scene stays as it was. The third coordinate is linear in
    // the position, so being positive at four corners makes it positive across the target, and the
    // corners' box then bounds the whole projection.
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
          // Samples sit at the centres of n equal cells: n = 2 gives x - 0.25 and x + 0.25.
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
      // Weighs the old value by the samples that missed: with n = 2, three hits summing to 600 and
      // a background of 100, the pixel becomes (600 + 100) / 4 = 175.
      const double background = *pixel;
      *pixel = clampByte((sum + background * (n * n - covered)) / (n * n));
    }
  }
}

// A holds the 2x3 map from target to scene, row by row. Being affine, it turns a sample's offset
// from its pixel centre into the same target offset everywhere, so the offsets are computed once
// and added to each mapped centre.
void drawTargetAffine(const velmar::BaseLayer<unsigned char>& target,
                      const std::array<double, 6>& A, velmar::Layer<unsigned char>& scene,
                      int samplesPerAxis) {
  if (target.width < 2 || target.height < 2 || samplesPerAxis < 1) return;
  const double determinant = A[0] * A[4] - A[1] * A[3];
  // A map that flattens the target has no inverse; the scene is left untouched.
  if (!std::isfinite(determinant) || determinant == 0.0) return;
  // Target = B (scene - (a02, a12)).
  const double b00 = A[4] / determinant, b01 = -A[1] / determinant;
  const double b10 = -A[3] / determinant, b11 = A[0] / determinant;
  const int n = samplesPerAxis;
  const double step = 1.0 / n;
  // Samples of a pixel lie within this reach of its centre, in target pixels.
  const double reachX = 0.5 * (std::abs(b00) + std::abs(b01));
  // If A halves the target, b00 is 2 and reachX is 1: a scene pixel then covers two target pixels
  // across.
  const double reachY = 0.5 * (std::abs(b10) + std::abs(b11));
  const float right = static_cast<float>(target.width) - 0.5f;
  const float bottom = static_cast<float>(target.height) - 0.5f;
  const int lastX = target.width - 1, lastY = target.height - 1;
  // Sample offsets from a pixel's centre, mapped into the target.
  std::vector<float> offsetX(static_cast<std::size_t>(n * n)), offsetY(offsetX.size());
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const double dx = (i + 0.5) * step - 0.5, dy = (j + 0.5) * step - 0.5;
      offsetX[static_cast<std::size_t>(j * n + i)] = static_cast<float>(b00 * dx + b01 * dy);
      offsetY[static_cast<std::size_t>(j * n + i)] = static_cast<float>(b10 * dx + b11 * dy);
    }
  }
  const float area = static_cast<float>(n * n);
  for (int y = 0; y < scene.height; ++y) {
    unsigned char* row = scene.pixelAddress(0, y);
    const double ry = y - A[5];
    for (int x = 0; x < scene.width; ++x) {
      const double rx = x - A[2];
      const double cx = b00 * rx + b01 * ry, cy = b10 * rx + b11 * ry;
      // Drops pixels whose samples cannot touch the target, so looping over the whole scene stays
      // cheap.
      if (cx < -0.5 - reachX || cy < -0.5 - reachY || cx > right + reachX ||
          cy > bottom + reachY) {
        continue;
      }
      float sum = 0.0f;
      int covered = 0;
      // (A margin of 0.01 pixels keeps float rounding off the last row and column.)
      if (cx - reachX >= 0.0 && cy - reachY >= 0.0 && cx + reachX < lastX - 0.01 &&
          cy + reachY < lastY - 0.01) {
        // Every sample inside, away from the last row and column: no tests, no clamping.
        const float fcx = static_cast<float>(cx), fcy = static_cast<float>(cy);
        for (std::size_t k = 0; k < offsetX.size(); ++k) {
          // Rounding to float may push a coordinate slightly below zero; the max keeps the
          // fractions from going negative.
          const float px = std::max(fcx + offsetX[k], 0.0f);
          const float py = std::max(fcy + offsetY[k], 0.0f);
          // Truncation equals floor for these non-negative values. The condition above keeps x0
          // and y0 below the last column and row, so top[1] and the row below exist.
          const int x0 = static_cast<int>(px), y0 = static_cast<int>(py);
          const float fx = px - static_cast<float>(x0), fy = py - static_cast<float>(y0);
          const unsigned char* top = target.pixelAddress(x0, y0);
          const unsigned char* below = target.pixelAddress(x0, y0 + 1);
          const float upper = static_cast<float>(top[0]) + fx * static_cast<float>(top[1] - top[0]);
          const float lower =
              static_cast<float>(below[0]) + fx * static_cast<float>(below[1] - below[0]);
          sum += upper + fy * (lower - upper);
        }
        // All n * n samples hit the target, so no background is mixed in.
        row[x] = clampByte(sum / area);
        continue;
      }
      for (std::size_t k = 0; k < offsetX.size(); ++k) {
        const float tx = static_cast<float>(cx) + offsetX[k];
        const float ty = static_cast<float>(cy) + offsetY[k];
        if (tx < -0.5f || ty < -0.5f || tx > right || ty > bottom) continue;
        // Bilinear, coordinates clamped into the target.
        const float px = std::clamp(tx, 0.0f, static_cast<float>(lastX));
        const float py = std::clamp(ty, 0.0f, static_cast<float>(lastY));
        // A sample in the last half pixel is clamped to lastX; x0 then becomes lastX - 1 with fx =
        // 1, which yields the last column without reading beyond it.
        const int x0 = std::min(static_cast<int>(px), lastX - 1);
        const int y0 = std::min(static_cast<int>(py), lastY - 1);
        const float fx = px - static_cast<float>(x0), fy = py - static_cast<float>(y0);
        const unsigned char* top = target.pixelAddress(x0, y0);
        const unsigned char* below = target.pixelAddress(x0, y0 + 1);
        const float upper = static_cast<float>(top[0]) + fx * static_cast<float>(top[1] - top[0]);
        const float lower =
            static_cast<float>(below[0]) + fx * static_cast<float>(below[1] - below[0]);
        sum += upper + fy * (lower - upper);
        ++covered;
      }
      if (covered == 0) continue;
      const float background = row[x];
      row[x] = clampByte((sum + background * (area - static_cast<float>(covered))) / area);
    }
  }
}

// Blurs horizontally into a buffer of doubles, then vertically back into the image. Splitting the
// Gaussian this way costs 2 * (2 * radius + 1) products per pixel instead of the square, and
// values are rounded to bytes just once.
void gaussianBlur(velmar::Layer<unsigned char>& image, double sigma) {
  if (sigma <= 0.0 || image.width <= 0 || image.height <= 0) return;
  // Three sigmas on each side, rounded up: sigma 0.5 gives radius 2 and five weights.
  const int radius = static_cast<int>(std::ceil(3.0 * sigma));
  std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
  double total = 0.0;
  for (int k = -radius; k <= radius; ++k) {
    total += kernel[static_cast<std::size_t>(k + radius)] =
        std::exp(-0.5 * k * k / (sigma * sigma));
  }
  // Makes the weights sum to 1, so flat areas keep their brightness although the tails are cut
  // off.
  for (double& k : kernel) k /= total;
  const int w = image.width, h = image.height;
  std::vector<double> rows(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double sum = 0.0;
      for (int k = -radius; k <= radius; ++k) {
        // Positions beyond the border repeat the edge pixel, so borders do not darken.
        sum += kernel[static_cast<std::size_t>(k + radius)] *
               *image.pixelAddress(std::clamp(x + k, 0, w - 1), y);
      }
      rows[static_cast<std::size_t>(y) * w + x] = sum;
    }
  }
  // Reads from rows alone, which is why the image can be overwritten during this pass.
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
