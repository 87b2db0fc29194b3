#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/resampling.h"
#include "engine/estimators/planar_target_geometry.h"
#include "engine/frame/multi_frame.h"
#include "engine/map/key_frame.h"
#include "engine/recognition/model2d.h"
#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/tracking_test_support.h"

// Scenes for the patch tracker's tests and benchmark: target models built from an image (key
// points picked by a corner score), frames rendered under known poses with the tracker's own
// target-to-image convention, and pose errors.
namespace velmar::patch_tracker_test {

using Pose = TooN::SE3<float>;

inline CameraModel_<float> pinholeCamera(int width, int height, float focal) {
  CameraModel_<float> camera;
  camera.setIntrinsics(width, height, {focal, focal, width / 2.0f, height / 2.0f}, 0);
  return camera;
}

// A photograph resized to width x height. One that cannot be read fails the test (naming its
// path) and gives a seeded random texture, so the caller still has an image to work on.
inline Layer<unsigned char> targetImage(const char* photo, int width, int height) {
  Layer<unsigned char> grey = tracking_test::loadGreyPhoto(photo);
  if (grey.width == 0) return tracking_test::randomImage(width, height, 7);
  Layer<unsigned char> resized;
  resize(grey, resized, width, height);
  return resized;
}

// Corner key points: in every cell x cell block the pixel with the largest smaller eigenvalue of
// the 5x5 structure tensor, kept when it reaches minScore; at most maxPoints, strongest first.
inline std::vector<InterestPoint> cornerKeyPoints(const Layer<unsigned char>& image, int cell,
                                                  int border, double minScore,
                                                  std::size_t maxPoints) {
  const int w = image.width;
  const int h = image.height;
  std::vector<double> gx(static_cast<std::size_t>(w * h), 0.0);
  std::vector<double> gy(static_cast<std::size_t>(w * h), 0.0);
  for (int y = 1; y < h - 1; ++y) {
    for (int x = 1; x < w - 1; ++x) {
      gx[static_cast<std::size_t>(y * w + x)] = (image.row(y)[x + 1] - image.row(y)[x - 1]) / 2.0;
      gy[static_cast<std::size_t>(y * w + x)] = (image.row(y + 1)[x] - image.row(y - 1)[x]) / 2.0;
    }
  }
  std::vector<InterestPoint> points;
  for (int cy = border; cy + cell <= h - border; cy += cell) {
    for (int cx = border; cx + cell <= w - border; cx += cell) {
      double best = -1.0;
      int bestX = 0;
      int bestY = 0;
      for (int y = cy; y < cy + cell; ++y) {
        for (int x = cx; x < cx + cell; ++x) {
          double a = 0.0, b = 0.0, c = 0.0;
          for (int v = -2; v <= 2; ++v) {
            for (int u = -2; u <= 2; ++u) {
              const std::size_t i = static_cast<std::size_t>((y + v) * w + x + u);
              a += gx[i] * gx[i];
              b += gx[i] * gy[i];
              c += gy[i] * gy[i];
            }
          }
          const double score = (a + c) / 2.0 - std::sqrt((a - c) * (a - c) / 4.0 + b * b);
          if (score > best) {
            best = score;
            bestX = x;
            bestY = y;
          }
        }
      }
      if (best < minScore) continue;
      InterestPoint point;
      point.coordsPixel = {static_cast<float>(bestX), static_cast<float>(bestY)};
      point.response = best;
      point.level = 0;
      points.push_back(point);
    }
  }
  std::stable_sort(
      points.begin(), points.end(),
      [](const InterestPoint& a, const InterestPoint& b) { return a.response > b.response; });
  if (points.size() > maxPoints) points.resize(maxPoints);
  return points;
}

// A planar target model: points (x, y, 1) in the normalised target frame (larger side 1,
// centred), the convention of the tracker's homographies.
inline Model2d planarModel(const Layer<unsigned char>& image, const std::string& name) {
  Model2d model;
  model->info.width = image.width;
  model->info.height = image.height;
  model->info.name = name;
  model->image = Image<unsigned char>(Layer<unsigned char>(image.width, image.height, image.data));
  const float side = static_cast<float>(std::max(image.width, image.height));
  for (InterestPoint point : cornerKeyPoints(image, 10, 10, 400.0, 400)) {
    point.coordsNormed = {(point.coordsPixel[0] - image.width / 2.0f) / side,
                          (point.coordsPixel[1] - image.height / 2.0f) / side};
    model->keyPoints.push_back(point);
    model->points.push_back({point.coordsNormed[0], point.coordsNormed[1], 1.0f, 1.0f});
  }
  return model;
}

// The cylinder geometry of the tracker's rendering: target pixel (column i, row j) of an image
// whose larger side is `side` lies at angle 2 pi / c (i / side - f) + pi / 2 around the z axis
// and at height 2e - j / side (f, e: half the normalised width and height).
struct CylinderGeometry {
  double side, halfWidth, halfHeight, circumference, radius;

  CylinderGeometry(int width, int height, double circumferenceUnits)
      : side(std::max(width, height)),
        halfWidth(width / side / 2.0),
        halfHeight(height / side / 2.0),
        circumference(circumferenceUnits),
        radius(circumferenceUnits / (2.0 * std::numbers::pi)) {}

  TooN::Vector<3, double> point(double column, double row) const {
    const double angle =
        2.0 * std::numbers::pi / circumference * (column / side - halfWidth) + std::numbers::pi / 2;
    return TooN::makeVector(radius * std::cos(angle), radius * std::sin(angle),
                            2.0 * halfHeight - row / side);
  }
};

// A cylinder target wrapped around its whole circumference (the image's width spans it).
inline Model2d cylinderModel(const Layer<unsigned char>& image, const std::string& name) {
  Model2d model;
  model->info.width = image.width;
  model->info.height = image.height;
  model->info.name = name;
  model->info.isCylinder = 1;
  const CylinderGeometry geometry(image.width, image.height, 1.0);
  model->info.baseCircumference = image.width / geometry.side;
  model->info.topCircumference = model->info.baseCircumference;
  const CylinderGeometry wrapped(image.width, image.height, model->info.baseCircumference);
  model->image = Image<unsigned char>(Layer<unsigned char>(image.width, image.height, image.data));
  for (InterestPoint point : cornerKeyPoints(image, 10, 10, 400.0, 500)) {
    const TooN::Vector<3, double> p = wrapped.point(point.coordsPixel[0], point.coordsPixel[1]);
    point.coordsNormed = {static_cast<float>(point.coordsPixel[0] / wrapped.side),
                          static_cast<float>(point.coordsPixel[1] / wrapped.side)};
    model->keyPoints.push_back(point);
    model->points.push_back(
        {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), 1.0f});
  }
  return model;
}

// A key frame over the image with a 4-level halving pyramid and its gradients.
inline KeyFrame makeKeyFrame(const Layer<unsigned char>& image, const CameraModel_<float>& camera) {
  KeyFrame frame;
  frame.setCameraModel(camera);
  frame->levels.resize(4);
  frame->levels[0].im = Layer<unsigned char>(image.width, image.height, image.data);
  frame.rebuildPyramid(1);
  frame.buildGradientImages();
  return frame;
}

inline MultiFrame makeMultiFrame(const KeyFrame& frame) {
  MultiFrame multi;
  multi.levels.push_back(frame);
  multi.hasFrames = true;
  multi.pyramidBuilt = true;
  return multi;
}

// The camera looking from `centre` (target coordinates) at `lookAt`, rolled by `roll` radians;
// the image's y axis follows the target's +y.
inline Pose lookAtPose(const TooN::Vector<3, double>& centre, const TooN::Vector<3, double>& lookAt,
                       double roll,
                       const TooN::Vector<3, double>& up = TooN::makeVector(0.0, 1.0, 0.0)) {
  const TooN::Vector<3, double> z = TooN::unit(lookAt - centre);
  const TooN::Vector<3, double> x0 = TooN::unit(up ^ z);
  const TooN::Vector<3, double> y0 = z ^ x0;
  const TooN::Vector<3, double> x = std::cos(roll) * x0 + std::sin(roll) * y0;
  const TooN::Vector<3, double> y = z ^ x;
  TooN::Matrix<3, 3, double> rotation;
  rotation[0] = x;
  rotation[1] = y;
  rotation[2] = z;
  const TooN::Vector<3, double> t = -(rotation * centre);
  TooN::Matrix<3, 3, float> rf;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) rf[r][c] = static_cast<float>(rotation[r][c]);
  }
  return Pose(TooN::SO3<float>(rf),
              TooN::makeVector(static_cast<float>(t[0]), static_cast<float>(t[1]),
                               static_cast<float>(t[2])));
}

// What a frame looks like besides the target.
struct RenderEffects {
  double noiseSigma = 0.0;
  bool blur = false;  // 3x3 box blur before the noise
  // Occluder (frame pixels, a random texture); empty when width is 0.
  int occluderX = 0, occluderY = 0, occluderWidth = 0, occluderHeight = 0;
  // Noise read from a table drawn once (gaussianTable) rather than drawn per pixel: much
  // faster in the sanitizer builds, but other noise than the per-pixel draws give.
  bool tableNoise = false;
};

// Standard normal samples drawn once per process: a draw per pixel from
// std::normal_distribution made most of a frame's rendering time in the sanitizer builds.
inline const std::vector<float>& gaussianTable() {
  static const std::vector<float> table = [] {
    std::mt19937 rng(20261217);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(std::size_t{1} << 20);
    for (float& value : values) value = normal(rng);
    return values;
  }();
  return table;
}

inline void applyEffects(Layer<unsigned char>& frame, const RenderEffects& effects,
                         std::mt19937& rng) {
  if (effects.blur) {
    Layer<unsigned char> source(frame.width, frame.height, frame.data);
    for (int y = 1; y < frame.height - 1; ++y) {
      for (int x = 1; x < frame.width - 1; ++x) {
        int sum = 0;
        for (int v = -1; v <= 1; ++v) {
          for (int u = -1; u <= 1; ++u) sum += source.row(y + v)[x + u];
        }
        frame.row(y)[x] = static_cast<unsigned char>((sum + 4) / 9);
      }
    }
  }
  std::uniform_int_distribution<int> texture(0, 255);
  for (int y = effects.occluderY; y < effects.occluderY + effects.occluderHeight; ++y) {
    for (int x = effects.occluderX; x < effects.occluderX + effects.occluderWidth; ++x) {
      if (x >= 0 && y >= 0 && x < frame.width && y < frame.height) {
        frame.row(y)[x] = static_cast<unsigned char>(texture(rng));
      }
    }
  }
  if (effects.noiseSigma > 0.0 && !effects.tableNoise) {
    std::normal_distribution<double> noise(0.0, effects.noiseSigma);
    for (int y = 0; y < frame.height; ++y) {
      unsigned char* row = frame.row(y);
      for (int x = 0; x < frame.width; ++x) {
        row[x] = static_cast<unsigned char>(std::clamp(std::lround(row[x] + noise(rng)), 0L, 255L));
      }
    }
  } else if (effects.noiseSigma > 0.0) {
    // Each row reads a stretch of the shared table from a random start.
    const std::vector<float>& table = gaussianTable();
    std::uniform_int_distribution<std::size_t> start(0, table.size() - 1);
    for (int y = 0; y < frame.height; ++y) {
      unsigned char* row = frame.row(y);
      std::size_t k = start(rng);
      for (int x = 0; x < frame.width; ++x) {
        const double noise = effects.noiseSigma * table[k];
        k = k + 1 == table.size() ? 0 : k + 1;
        row[x] = static_cast<unsigned char>(std::clamp(std::lround(row[x] + noise), 0L, 255L));
      }
    }
  }
}

// Planar targets under their poses through the camera (frame pixel centres at integers, as the
// tracker's image-from-target homography has them), over a tiled background texture; an earlier
// target covers a later one.
struct PlacedTarget {
  const Layer<unsigned char>* image;
  Pose pose;
};

inline Layer<unsigned char> renderPlanarTargets(const std::vector<PlacedTarget>& targets,
                                                const CameraModel_<float>& camera,
                                                const Layer<unsigned char>& background) {
  std::vector<Matrix3x3f> inverses;
  for (const PlacedTarget& target : targets) {
    Matrix3x3f inverse;
    invert3x3(inverse, PatchTracker::imageFromTarget(target.pose, camera, target.image->width,
                                                     target.image->height));
    inverses.push_back(inverse);
  }
  Layer<unsigned char> frame(camera.cameraWidth, camera.cameraHeight);
  const std::size_t count = targets.size();
  const Matrix3x3f* inverseOf = inverses.data();
  const PlacedTarget* placed = targets.data();
  for (int v = 0; v < frame.height; ++v) {
    const unsigned char* backgroundRow = background.row(v % background.height);
    unsigned char* out = frame.row(v);
    int backgroundX = 0;
    for (int u = 0; u < frame.width; ++u) {
      double value = backgroundRow[backgroundX];
      backgroundX = backgroundX + 1 == background.width ? 0 : backgroundX + 1;
      for (std::size_t k = 0; k < count; ++k) {
        const Matrix3x3f& inverse = inverseOf[k];
        const double w = inverse[6] * u + inverse[7] * v + inverse[8];
        if (!(w > 0.0)) continue;
        const double tx = (inverse[0] * u + inverse[1] * v + inverse[2]) / w;
        const double ty = (inverse[3] * u + inverse[4] * v + inverse[5]) / w;
        double sampled = 0.0;
        if (tracking_test::sampleBilinear(*placed[k].image, tx, ty, sampled)) {
          value = sampled;
          break;
        }
      }
      out[u] = static_cast<unsigned char>(std::clamp(std::lround(value), 0L, 255L));
    }
  }
  return frame;
}

inline Layer<unsigned char> renderPlanar(const Layer<unsigned char>& target, const Pose& pose,
                                         const CameraModel_<float>& camera,
                                         const Layer<unsigned char>& background) {
  return renderPlanarTargets({PlacedTarget{&target, pose}}, camera, background);
}

// The cylinder target under `pose`: each frame pixel's ray meets the cylinder's near surface.
inline Layer<unsigned char> renderCylinder(const Layer<unsigned char>& target,
                                           const CylinderGeometry& geometry, const Pose& pose,
                                           const CameraModel_<float>& camera,
                                           const Layer<unsigned char>& background) {
  TooN::Matrix<3, 3, double> rt;
  const TooN::Matrix<3, 3, float> r = pose.get_rotation().get_matrix();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) rt[i][j] = r[j][i];
  }
  TooN::Vector<3, double> t;
  for (int i = 0; i < 3; ++i) t[i] = pose.get_translation()[i];
  const TooN::Vector<3, double> centre = -(rt * t);
  const double fx = camera.focalLength[0];
  const double fy = camera.focalLength[1];
  const double cx = camera.projCenter[0];
  const double cy = camera.projCenter[1];
  // Scalars rather than TooN vectors per pixel: the same arithmetic in the same order, without
  // the temporaries that dominated in the sanitizer builds.
  double m[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m[i][j] = rt[i][j];
  }
  const double c0 = centre[0];
  const double c1 = centre[1];
  const double c2 = centre[2];
  const double c = c0 * c0 + c1 * c1 - geometry.radius * geometry.radius;
  Layer<unsigned char> frame(camera.cameraWidth, camera.cameraHeight);
  for (int v = 0; v < frame.height; ++v) {
    const unsigned char* backgroundRow = background.row(v % background.height);
    unsigned char* out = frame.row(v);
    const double ry = (v - cy) / fy;
    for (int u = 0; u < frame.width; ++u) {
      double value = backgroundRow[u % background.width];
      const double rx = (u - cx) / fx;
      const double d0 = m[0][0] * rx + m[0][1] * ry + m[0][2] * 1.0;
      const double d1 = m[1][0] * rx + m[1][1] * ry + m[1][2] * 1.0;
      const double d2 = m[2][0] * rx + m[2][1] * ry + m[2][2] * 1.0;
      const double a = d0 * d0 + d1 * d1;
      const double b = 2.0 * (c0 * d0 + c1 * d1);
      const double disc = b * b - 4.0 * a * c;
      if (a > 0.0 && disc >= 0.0) {
        const double s = (-b - std::sqrt(disc)) / (2.0 * a);
        const double p0 = c0 + s * d0;
        const double p1 = c1 + s * d1;
        const double height = c2 + s * d2;
        if (s > 0.0 && height >= 0.0 && height <= 2.0 * geometry.halfHeight) {
          double angle = std::atan2(p1, p0) - std::numbers::pi / 2;
          if (angle < -std::numbers::pi) angle += 2.0 * std::numbers::pi;
          const double column =
              (angle * geometry.circumference / (2.0 * std::numbers::pi) + geometry.halfWidth) *
              geometry.side;
          const double row = (2.0 * geometry.halfHeight - height) * geometry.side;
          double sampled = 0.0;
          if (tracking_test::sampleBilinear(target, column, row, sampled)) value = sampled;
        }
      }
      out[u] = static_cast<unsigned char>(std::clamp(std::lround(value), 0L, 255L));
    }
  }
  return frame;
}

// Camera-centre distance between two poses over the distance of the target origin.
inline double relativeTranslationError(const Pose& estimated, const Pose& truth,
                                       const TooN::Vector<3, float>& targetPoint) {
  const TooN::Vector<3, float> a = estimated.get_rotation().inverse() * estimated.get_translation();
  const TooN::Vector<3, float> b = truth.get_rotation().inverse() * truth.get_translation();
  return TooN::norm(a - b) / TooN::norm(truth * targetPoint);
}

inline double rotationErrorDegrees(const Pose& estimated, const Pose& truth) {
  return TooN::norm((estimated.get_rotation() * truth.get_rotation().inverse()).ln()) * 180.0 /
         std::numbers::pi;
}

// Largest distance between the target's corners placed by two poses, in frame pixels.
inline double cornerErrorPixels(const Pose& pose, const Pose& truth,
                                const CameraModel_<float>& camera, int width, int height) {
  const Matrix3x3f a = PatchTracker::imageFromTarget(pose, camera, width, height);
  const Matrix3x3f b = PatchTracker::imageFromTarget(truth, camera, width, height);
  double worst = 0.0;
  for (const auto& [x, y] : {std::array<double, 2>{0.0, 0.0},
                             {1.0 * width, 0.0},
                             {1.0 * width, 1.0 * height},
                             {0.0, 1.0 * height}}) {
    double ax = 0, ay = 0, bx = 0, by = 0;
    transformPointByHomography(a, x, y, ax, ay);
    transformPointByHomography(b, x, y, bx, by);
    worst = std::max(worst, std::hypot(ax - bx, ay - by));
  }
  return worst;
}

}  // namespace velmar::patch_tracker_test
