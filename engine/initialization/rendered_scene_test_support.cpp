// The per-pixel ray casting of the rendered scenes. This file is built without sanitizers and
// at -O2 (see CMakeLists.txt): it is pure arithmetic on checked inputs and dominated the
// sanitised runs of the tests that render. No FMA contraction, so every pixel is the same as
// in any other build.

#include "engine/initialization/rendered_scene_test_support.h"

#include <numeric>
#include <thread>

namespace velmar::rendered_scene_test {

namespace {

constexpr int kMaxRenderThreads = 3;

// The ray o + s d against one rectangle prepared for o: when it meets it at 1e-6 < s < nearest
// (with a texture value there), nearest becomes s and value the texture value.
void castOnto(const CastRectangle& rectangle, double o0, double o1, double o2, double d0, double d1,
              double d2, double& nearest, double& value) {
  const CastRectangle r = rectangle;  // a local copy the compiler keeps in registers
  const double denominator = 0.0 + d0 * r.n0 + d1 * r.n1 + d2 * r.n2;
  if (std::fabs(denominator) < 1e-12) return;
  const double s = r.reach / denominator;
  if (!(s > 1e-6) || s >= nearest) return;
  const double p0 = o0 + s * d0 - r.c0;
  const double p1 = o1 + s * d1 - r.c1;
  const double p2 = o2 + s * d2 - r.c2;
  const double a = (0.0 + p0 * r.a0 + p1 * r.a1 + p2 * r.a2) / r.aa;
  const double b = (0.0 + p0 * r.b0 + p1 * r.b1 + p2 * r.b2) / r.bb;
  if (a < 0.0 || a > 1.0 || b < 0.0 || b > 1.0) return;
  double sampled;
  if (!tracking_test::sampleBilinear(*r.texture, a * (r.texture->width - 1),
                                     b * (r.texture->height - 1), sampled)) {
    return;
  }
  nearest = s;
  value = sampled;
}

// The box of normalised image coordinates (x / z, y / z in the camera at `origin` with
// world-from-camera `rotation`) that holds a rectangle's image, widened by `margin`; the whole
// plane (infinite bounds) when a corner is not well in front of the camera. A ray through
// (rx, ry, 1) that meets the rectangle hits it at s (rx, ry, 1) in the camera, so it lies
// inside the image of the four corners (convex, all in front); outside the box it misses.
struct NormalisedBox {
  double minX = -std::numeric_limits<double>::infinity();
  double maxX = std::numeric_limits<double>::infinity();
  double minY = -std::numeric_limits<double>::infinity();
  double maxY = std::numeric_limits<double>::infinity();
};

// The corners of a rectangle's image in normalised coordinates, in order around it; false when
// a corner is not well in front of the camera (then the image is not bounded).
bool normalisedCorners(const TexturedRectangle& r, const double origin[3],
                       const double rotation[3][3], double cornersX[4], double cornersY[4]) {
  static constexpr int kAround[4] = {0, 1, 3, 2};  // corner, +A, +A+B, +B
  for (int k = 0; k < 4; ++k) {
    const int corner = kAround[k];
    double world[3];
    for (int i = 0; i < 3; ++i) {
      world[i] = r.corner[i] + ((corner & 1) ? r.edgeA[i] : 0.0) +
                 ((corner & 2) ? r.edgeB[i] : 0.0) - origin[i];
    }
    double camera[3];
    for (int j = 0; j < 3; ++j) {
      camera[j] = rotation[0][j] * world[0] + rotation[1][j] * world[1] + rotation[2][j] * world[2];
    }
    if (!(camera[2] > 1e-2)) return false;
    cornersX[k] = camera[0] / camera[2];
    cornersY[k] = camera[1] / camera[2];
  }
  return true;
}

NormalisedBox normalisedBox(const TexturedRectangle& r, const double origin[3],
                            const double rotation[3][3], double margin) {
  NormalisedBox box;
  double xs[4];
  double ys[4];
  // The transpose is the inverse to float precision; the margin covers the difference.
  if (!normalisedCorners(r, origin, rotation, xs, ys)) return box;
  box.minX = *std::min_element(xs, xs + 4) - margin;
  box.maxX = *std::max_element(xs, xs + 4) + margin;
  box.minY = *std::min_element(ys, ys + 4) - margin;
  box.maxY = *std::max_element(ys, ys + 4) + margin;
  return box;
}

// The x range of the image (corners around it, convex) within the band |y - rowY| <= margin,
// widened by margin: empty (min > max) when the band misses it. Each edge is clipped to the
// band; the clipped ends are the vertices of the band's piece of the image.
void rowSpan(const double cornersX[4], const double cornersY[4], double rowY, double margin,
             double& minX, double& maxX) {
  minX = std::numeric_limits<double>::infinity();
  maxX = -minX;
  const double low = rowY - margin;
  const double high = rowY + margin;
  for (int k = 0; k < 4; ++k) {
    const double x0 = cornersX[k], y0 = cornersY[k];
    const double x1 = cornersX[(k + 1) % 4], y1 = cornersY[(k + 1) % 4];
    double t0 = 0.0, t1 = 1.0;
    const double dy = y1 - y0;
    if (dy == 0.0) {
      if (y0 < low || y0 > high) continue;
    } else {
      double ta = (low - y0) / dy;
      double tb = (high - y0) / dy;
      if (ta > tb) std::swap(ta, tb);
      t0 = std::max(t0, ta);
      t1 = std::min(t1, tb);
      if (t0 > t1) continue;
    }
    const double xa = x0 + t0 * (x1 - x0);
    const double xb = x0 + t1 * (x1 - x0);
    minX = std::min(minX, std::min(xa, xb));
    maxX = std::max(maxX, std::max(xa, xb));
  }
  minX -= margin;
  maxX += margin;
}

}  // namespace

std::vector<CastRectangle> castRectangles(const Scene& scene, double o0, double o1, double o2) {
  std::vector<CastRectangle> prepared;
  prepared.reserve(scene.rectangles.size());
  for (const TexturedRectangle& r : scene.rectangles) {
    CastRectangle p;
    p.c0 = r.corner[0];
    p.c1 = r.corner[1];
    p.c2 = r.corner[2];
    p.a0 = r.edgeA[0];
    p.a1 = r.edgeA[1];
    p.a2 = r.edgeA[2];
    p.b0 = r.edgeB[0];
    p.b1 = r.edgeB[1];
    p.b2 = r.edgeB[2];
    p.n0 = p.a1 * p.b2 - p.a2 * p.b1;
    p.n1 = p.a2 * p.b0 - p.a0 * p.b2;
    p.n2 = p.a0 * p.b1 - p.a1 * p.b0;
    p.aa = 0.0 + p.a0 * p.a0 + p.a1 * p.a1 + p.a2 * p.a2;
    p.bb = 0.0 + p.b0 * p.b0 + p.b1 * p.b1 + p.b2 * p.b2;
    p.reach = 0.0 + (p.c0 - o0) * p.n0 + (p.c1 - o1) * p.n1 + (p.c2 - o2) * p.n2;
    p.texture = &r.texture;
    prepared.push_back(p);
  }
  return prepared;
}

double castRay(const std::vector<CastRectangle>& rectangles, double o0, double o1, double o2,
               double d0, double d1, double d2, double& value) {
  double nearest = std::numeric_limits<double>::infinity();
  for (const CastRectangle& r : rectangles) castOnto(r, o0, o1, o2, d0, d1, d2, nearest, value);
  return nearest;
}

double Scene::cast(const Vector3d& origin, const Vector3d& direction, double& value) const {
  return castRay(castRectangles(*this, origin[0], origin[1], origin[2]), origin[0], origin[1],
                 origin[2], direction[0], direction[1], direction[2], value);
}

Layer<unsigned char> render(const Scene& scene, const CameraModel_<float>& camera,
                            const TooN::SE3<float>& camFromWorld, Layer<float>* depth,
                            int supersampling) {
  Layer<unsigned char> image(camera.cameraWidth, camera.cameraHeight);
  if (depth != nullptr) *depth = Layer<float>(camera.cameraWidth, camera.cameraHeight);
  const int n = std::max(supersampling, 1);
  const TooN::SE3<float> worldFromCamera = camFromWorld.inverse();
  double origin[3];
  double rotation[3][3];
  for (int i = 0; i < 3; ++i) {
    origin[i] = worldFromCamera.get_translation()[i];
    for (int j = 0; j < 3; ++j) {
      rotation[i][j] = worldFromCamera.get_rotation().get_matrix()(i, j);
    }
  }
  const std::vector<CastRectangle> rectangles =
      castRectangles(scene, origin[0], origin[1], origin[2]);
  std::vector<NormalisedBox> boxes;
  boxes.reserve(scene.rectangles.size());
  for (const TexturedRectangle& r : scene.rectangles) {
    boxes.push_back(normalisedBox(r, origin, rotation, 1e-2));
  }
  // Sample s of a pixel sits at offset (s + 0.5) / n - 0.5 from its centre: 0 when n is 1.
  const auto sampleOffset = [n](int s) {
    return n == 1 ? 0.0f : static_cast<float>((s + 0.5) / n - 0.5);
  };
  const bool pinhole = camera.distortionMode == 0;
  std::vector<float> columnX;
  std::vector<float> rowY;
  if (pinhole) {
    float unused = 0.0f;
    columnX.resize(static_cast<std::size_t>(image.width * n));
    rowY.resize(static_cast<std::size_t>(image.height * n));
    for (int x = 0; x < image.width; ++x) {
      for (int s = 0; s < n; ++s) {
        camera.unproject(static_cast<float>(x) + sampleOffset(s), 0.0f,
                         columnX[static_cast<std::size_t>(x * n + s)], unused);
      }
    }
    for (int y = 0; y < image.height; ++y) {
      for (int s = 0; s < n; ++s) {
        camera.unproject(0.0f, static_cast<float>(y) + sampleOffset(s), unused,
                         rowY[static_cast<std::size_t>(y * n + s)]);
      }
    }
  }
  double columnsMin = 0.0;
  double columnsMax = 0.0;
  if (!columnX.empty()) {
    const auto [low, high] = std::minmax_element(columnX.begin(), columnX.end());
    columnsMin = *low;
    columnsMax = *high;
  }
  // Without distortion a row's rays share their normalised y: each rectangle is then tried
  // only over the x range of its image in a thin band around the row.
  std::vector<double> cornersX(4 * rectangles.size());
  std::vector<double> cornersY(4 * rectangles.size());
  std::vector<unsigned char> bounded(rectangles.size(), 0);
  if (pinhole) {
    for (std::size_t k = 0; k < rectangles.size(); ++k) {
      bounded[k] = normalisedCorners(scene.rectangles[k], origin, rotation, &cornersX[4 * k],
                                     &cornersY[4 * k]);
    }
  }
  const int middle = n / 2;
  // Rows [begin, end): rows are independent, so bands of them render on separate threads and
  // the pixels do not depend on the split.
  const auto renderRows = [&](int begin, int end) {
    std::vector<NormalisedBox> spans(rectangles.size());
    // The rectangles a ray of the current sample row may meet, in scene order (the first of
    // equal distances wins, so the order stays).
    std::vector<std::size_t> active(rectangles.size());
    std::iota(active.begin(), active.end(), std::size_t{0});
    std::size_t activeCount = rectangles.size();
    // Sums of a row's samples; a pixel's depth is that of its middle sample (its centre when n
    // is odd).
    std::vector<double> sums(static_cast<std::size_t>(image.width));
    std::vector<double> centreDepths(static_cast<std::size_t>(image.width));
    for (int y = begin; y < end; ++y) {
      std::fill(sums.begin(), sums.end(), 0.0);
      for (int sy = 0; sy < n; ++sy) {
        if (pinhole) {
          const double ry = static_cast<double>(rowY[static_cast<std::size_t>(y * n + sy)]);
          activeCount = 0;
          for (std::size_t k = 0; k < rectangles.size(); ++k) {
            spans[k] = NormalisedBox{};
            if (bounded[k]) {
              rowSpan(&cornersX[4 * k], &cornersY[4 * k], ry, 1e-2, spans[k].minX,
                      spans[k].maxX);
            }
            // A rectangle whose span misses every column's x meets none of the row's rays.
            if (spans[k].minX <= spans[k].maxX && spans[k].maxX >= columnsMin &&
                spans[k].minX <= columnsMax) {
              active[activeCount++] = k;
            }
          }
        }
        for (int x = 0; x < image.width; ++x) {
          for (int sx = 0; sx < n; ++sx) {
            float nx = 0.0f, ny = 0.0f;
            if (pinhole) {
              nx = columnX[static_cast<std::size_t>(x * n + sx)];
              ny = rowY[static_cast<std::size_t>(y * n + sy)];
            } else {
              camera.unproject(static_cast<float>(x) + sampleOffset(sx),
                               static_cast<float>(y) + sampleOffset(sy), nx, ny);
            }
            const double rx = static_cast<double>(nx);
            const double ry = static_cast<double>(ny);
            // The rotated ray (rx, ry, 1), summed as the matrix-vector product does.
            const double d0 =
                0.0 + rotation[0][0] * rx + rotation[0][1] * ry + rotation[0][2] * 1.0;
            const double d1 =
                0.0 + rotation[1][0] * rx + rotation[1][1] * ry + rotation[1][2] * 1.0;
            const double d2 =
                0.0 + rotation[2][0] * rx + rotation[2][1] * ry + rotation[2][2] * 1.0;
            double value = 0.0;
            double s = std::numeric_limits<double>::infinity();
            for (std::size_t j = 0; j < activeCount; ++j) {
              const std::size_t k = active[j];
              const NormalisedBox& box = pinhole ? spans[k] : boxes[k];
              if (rx >= box.minX && rx <= box.maxX && ry >= box.minY && ry <= box.maxY) {
                castOnto(rectangles[k], origin[0], origin[1], origin[2], d0, d1, d2, s, value);
              }
            }
            // A ray that meets nothing sees black.
            const double seen = std::isfinite(s) ? std::clamp(value, 0.0, 255.0) : 0.0;
            sums[static_cast<std::size_t>(x)] += seen;
            if (sy == middle && sx == middle) centreDepths[static_cast<std::size_t>(x)] = s;
          }
        }
      }
      unsigned char* pixels = image.row(y);
      float* depths = depth != nullptr ? depth->row(y) : nullptr;
      for (int x = 0; x < image.width; ++x) {
        const double sum = sums[static_cast<std::size_t>(x)];
        pixels[x] = static_cast<unsigned char>(std::lround(n == 1 ? sum : sum / (n * n)));
        // The ray's z is 1: distance along it is depth.
        if (depths != nullptr) {
          depths[x] = static_cast<float>(centreDepths[static_cast<std::size_t>(x)]);
        }
      }
    }
  };
  // A few threads at most: the tests that render run beside each other.
  const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1,
                                 std::min(kMaxRenderThreads, std::max(image.height / 16, 1)));
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) {
    workers.emplace_back(renderRows, image.height * t / threads,
                         image.height * (t + 1) / threads);
  }
  renderRows(0, image.height / threads);
  for (std::thread& worker : workers) worker.join();
  return image;
}

}  // namespace velmar::rendered_scene_test
