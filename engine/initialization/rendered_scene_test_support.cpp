// The per-pixel ray casting of the rendered scenes. This file is built without sanitizers and
// at -O2 (see CMakeLists.txt): it is pure arithmetic on checked inputs and dominated the
// sanitised runs of the tests that render. No FMA contraction, so every pixel is the same as
// in any other build.

#include "engine/initialization/rendered_scene_test_support.h"

namespace velmar::rendered_scene_test {

std::vector<CastRectangle> castRectangles(const Scene& scene, double o0, double o1,
                                                 double o2) {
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
  const std::size_t count = rectangles.size();
  for (std::size_t k = 0; k < count; ++k) {
    const CastRectangle r = rectangles[k];  // a local copy the compiler keeps in registers
    const double denominator = 0.0 + d0 * r.n0 + d1 * r.n1 + d2 * r.n2;
    if (std::fabs(denominator) < 1e-12) continue;
    const double s = r.reach / denominator;
    if (!(s > 1e-6) || s >= nearest) continue;
    const double p0 = o0 + s * d0 - r.c0;
    const double p1 = o1 + s * d1 - r.c1;
    const double p2 = o2 + s * d2 - r.c2;
    const double a = (0.0 + p0 * r.a0 + p1 * r.a1 + p2 * r.a2) / r.aa;
    const double b = (0.0 + p0 * r.b0 + p1 * r.b1 + p2 * r.b2) / r.bb;
    if (a < 0.0 || a > 1.0 || b < 0.0 || b > 1.0) continue;
    double sampled;
    if (!tracking_test::sampleBilinear(*r.texture, a * (r.texture->width - 1),
                                       b * (r.texture->height - 1), sampled)) {
      continue;
    }
    nearest = s;
    value = sampled;
  }
  return nearest;
}

double Scene::cast(const Vector3d& origin, const Vector3d& direction,
                          double& value) const {
  return castRay(castRectangles(*this, origin[0], origin[1], origin[2]), origin[0], origin[1],
                 origin[2], direction[0], direction[1], direction[2], value);
}

Layer<unsigned char> render(const Scene& scene, const CameraModel_<float>& camera,
                                   const TooN::SE3<float>& camFromWorld, Layer<float>* depth) {
  Layer<unsigned char> image(camera.cameraWidth, camera.cameraHeight);
  if (depth != nullptr) *depth = Layer<float>(camera.cameraWidth, camera.cameraHeight);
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
  for (int y = 0; y < image.height; ++y) {
    unsigned char* pixels = image.row(y);
    float* depths = depth != nullptr ? depth->row(y) : nullptr;
    for (int x = 0; x < image.width; ++x) {
      float nx = 0.0f, ny = 0.0f;
      camera.unproject(static_cast<float>(x), static_cast<float>(y), nx, ny);
      const double rx = static_cast<double>(nx);
      const double ry = static_cast<double>(ny);
      // The rotated ray (rx, ry, 1), summed as the matrix-vector product does.
      const double d0 = 0.0 + rotation[0][0] * rx + rotation[0][1] * ry + rotation[0][2] * 1.0;
      const double d1 = 0.0 + rotation[1][0] * rx + rotation[1][1] * ry + rotation[1][2] * 1.0;
      const double d2 = 0.0 + rotation[2][0] * rx + rotation[2][1] * ry + rotation[2][2] * 1.0;
      double value = 0.0;
      const double s =
          castRay(rectangles, origin[0], origin[1], origin[2], d0, d1, d2, value);
      pixels[x] = std::isfinite(s) ? static_cast<unsigned char>(
                                         std::lround(std::clamp(value, 0.0, 255.0)))
                                   : 0;
      if (depths != nullptr) depths[x] = static_cast<float>(s);  // ray z is 1: distance is depth
    }
  }
  return image;
}

}  // namespace velmar::rendered_scene_test
