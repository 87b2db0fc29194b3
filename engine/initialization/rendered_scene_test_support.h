#pragma once

// Rendered worlds for the initialisers' tests: textured rectangles made from the repository's
// photographs, seen by a camera (optionally with lens distortion) along a smooth path, turned
// into key frames the way the tracker manager prepares one for an initialiser, and the
// similarity alignment of an estimate onto the truth.

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/photo_test_support.h"
#include "engine/features/hamming_distance.h"
#include "engine/map/key_frame.h"
#include "engine/map/map.h"
#include "engine/map/map_guards.h"
#include "engine/map/map_point.h"
#include "engine/tracking/patch_tracker_test_support.h"
#include "engine/tracking/tracking_test_support.h"

namespace velmar::rendered_scene_test {

using patch_tracker_test::applyEffects;
using patch_tracker_test::lookAtPose;
using patch_tracker_test::RenderEffects;
using Vector3d = TooN::Vector<3, double>;

// A photograph on a rectangle: corner + a * edgeA + b * edgeB for a, b in [0, 1] (metres);
// texture column a * (width - 1), row b * (height - 1).
struct TexturedRectangle {
  Vector3d corner;
  Vector3d edgeA;
  Vector3d edgeB;
  Layer<unsigned char> texture;
};

struct Scene {
  std::vector<TexturedRectangle> rectangles;

  // Adds the photograph `photo` (grey) on a rectangle; false with `error` set when it cannot
  // be read.
  bool add(const std::string& photo, const Vector3d& corner, const Vector3d& edgeA,
           const Vector3d& edgeB, std::string& error) {
    TexturedRectangle rectangle{corner, edgeA, edgeB, {}};
    if (!photos::loadPhoto(photo, rectangle.texture, true, error)) return false;
    rectangles.push_back(std::move(rectangle));
    return true;
  }

  // The nearest surface along the ray: its distance along `direction` (infinity when none)
  // and the texture value there.
  double cast(const Vector3d& origin, const Vector3d& direction, double& value) const;
};

// A rectangle with what every ray from one origin needs of it worked out once per image (the
// values the vector operators give, in their order), so the per-pixel loop does plain scalar
// arithmetic: rendering dominates the sanitised runs of the tests that use it.
struct CastRectangle {
  double c0, c1, c2;  // corner
  double a0, a1, a2;  // edge A
  double b0, b1, b2;  // edge B
  double n0, n1, n2;  // edge A x edge B
  double aa, bb;      // squared edge lengths
  double reach;       // (corner - origin) . normal
  const Layer<unsigned char>* texture;
};

// castRectangles, castRay, Scene::cast and render live in rendered_scene_test_support.cpp, built
// without sanitizers (library velmar_rendered_scene_test_support).
std::vector<CastRectangle> castRectangles(const Scene& scene, double o0, double o1, double o2);

// The nearest of `rectangles` (prepared for the origin o) along the ray o + s d (s > 1e-6;
// the first of equal distances).
double castRay(const std::vector<CastRectangle>& rectangles, double o0, double o1, double o2,
               double d0, double d1, double d2, double& value);

// The room the SLAM tests share. World y points down: a grass floor at y = 1.2, two photo walls
// at z = 3.5, a box.
inline bool addRoom(Scene& scene, std::string& error) {
  using TooN::makeVector;
  return scene.add("grass.png", makeVector(-3.0, 1.2, -1.0), makeVector(6.0, 0.0, 0.0),
                   makeVector(0.0, 0.0, 4.5), error) &&
         scene.add("brick.png", makeVector(-3.0, -2.0, 3.5), makeVector(3.0, 0.0, 0.0),
                   makeVector(0.0, 3.2, 0.0), error) &&
         scene.add("motorcycle_left.png", makeVector(0.0, -2.0, 3.5), makeVector(3.0, 0.0, 0.0),
                   makeVector(0.0, 3.2, 0.0), error) &&
         scene.add("astronaut.png", makeVector(-0.5, 0.4, 2.3), makeVector(0.8, 0.0, 0.0),
                   makeVector(0.0, 0.8, 0.0), error) &&
         scene.add("coffee.png", makeVector(-0.5, 0.4, 2.3), makeVector(0.8, 0.0, 0.0),
                   makeVector(0.0, 0.0, 0.8), error) &&
         scene.add("chelsea.png", makeVector(0.3, 0.4, 2.3), makeVector(0.0, 0.0, 0.8),
                   makeVector(0.0, 0.8, 0.0), error);
}

// A map frame whose z points up out of the photo floor (the frame device readings and the
// default start pose give) from the scenes' frame, whose z points into the floor: a half turn
// about x. A camera at camFromMap sees the scene through camFromMap * upMapFromScene().
inline TooN::SE3<float> upMapFromScene() {
  TooN::Matrix<3, 3, float> turn = TooN::Zeros;
  turn(0, 0) = 1.0f;
  turn(1, 1) = -1.0f;
  turn(2, 2) = -1.0f;
  return TooN::SE3<float>(TooN::SO3<float>(turn), TooN::makeVector(0.0f, 0.0f, 0.0f));
}

// Photographs tiled on the plane z = 0, covering what the generic initialiser's default start
// pose sees (through upMapFromScene()).
inline bool addPhotoFloor(Scene& scene, std::string& error) {
  using TooN::makeVector;
  const char* photos[] = {"gravel.png", "brick.png", "grass.png",  "coffee.png",
                          "astronaut.png", "chelsea.png", "camera.png", "motorcycle_left.png"};
  int k = 0;
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 4; ++column) {
      if (!scene.add(photos[k++], makeVector(-2.6 + 1.3 * column, -2.4 + 1.7 * row, 0.0),
                     makeVector(1.3, 0.0, 0.0), makeVector(0.0, 1.7, 0.0), error)) {
        return false;
      }
    }
  }
  return true;
}

// The scene through the camera at camFromWorld: one ray per pixel centre (integer pixel
// coordinates), through the camera's lens model. `depth` gets the camera z of the surface
// (infinity where the ray meets nothing, which renders black).
// Each ray is cast only against the rectangles whose image box holds it: the others miss it,
// and a miss leaves castRay's nearest hit as it was, so the pixels are those of casting every
// ray against every rectangle. Without lens distortion the normalised x of a pixel depends on
// its column alone and y on its row alone (CameraModel_::unproject), so they are worked out
// once per column and row.
// With `supersampling` n > 1 each pixel averages n x n rays spread evenly over its square, which
// keeps textures seen at a grazing angle from aliasing; n = 1 casts the centre ray alone.
Layer<unsigned char> render(const Scene& scene, const CameraModel_<float>& camera,
                            const TooN::SE3<float>& camFromWorld, Layer<float>* depth,
                            int supersampling = 1);

// Gain then noise and blur, each seeded.
inline void applyGain(Layer<unsigned char>& image, double gain) {
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      image.row(y)[x] = static_cast<unsigned char>(
          std::clamp(std::lround(image.row(y)[x] * gain), 0L, 255L));
    }
  }
}

// The camera at path parameter s in [0, 1]: positions and viewing targets interpolated
// linearly between the ends.
inline TooN::SE3<float> pathPose(const Vector3d& fromCentre, const Vector3d& toCentre,
                                 const Vector3d& fromTarget, const Vector3d& toTarget, double s,
                                 const Vector3d& up = TooN::makeVector(0.0, -1.0, 0.0)) {
  return lookAtPose((1.0 - s) * fromCentre + s * toCentre, (1.0 - s) * fromTarget + s * toTarget,
                    0.0, up);
}

// A key frame as the tracker manager prepares one for an initialiser: the image as level 0,
// the camera, 1000 features at threshold 3 over four levels. The true pose is kept beside it.
struct PreparedFrame {
  KeyFrame keyFrame;
  TooN::SE3<float> truePose;
  Layer<float> depth;
};

inline PreparedFrame prepareFrame(const Layer<unsigned char>& image,
                                  const CameraModel_<float>& camera,
                                  const TooN::SE3<float>& truePose, Layer<float> depth = {}) {
  PreparedFrame prepared;
  prepared.keyFrame->levels.resize(1);
  prepared.keyFrame->levels[0].im = image;
  prepared.keyFrame.setCameraModel(camera);
  std::vector<int> thresholds(4, 3);
  prepared.keyFrame.extractFeatures(true, 6, 1000, true, thresholds, 1, nullptr, nullptr, true,
                                    -1.0);
  prepared.truePose = truePose;
  prepared.depth = std::move(depth);
  return prepared;
}

// The similarity (scale s, rotation R, translation t) that maps `estimate` onto `truth` in
// the least-squares sense (Umeyama), and the RMSE after it.
struct Similarity {
  double scale = 1.0;
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
  double rmse = std::numeric_limits<double>::quiet_NaN();

  Eigen::Vector3d apply(const Eigen::Vector3d& p) const {
    return scale * (rotation * p) + translation;
  }
};

inline Similarity alignSimilarity(const std::vector<Eigen::Vector3d>& estimate,
                                  const std::vector<Eigen::Vector3d>& truth) {
  Similarity result;
  const std::size_t n = std::min(estimate.size(), truth.size());
  if (n < 3) return result;
  Eigen::Vector3d meanEstimate = Eigen::Vector3d::Zero();
  Eigen::Vector3d meanTruth = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    meanEstimate += estimate[i];
    meanTruth += truth[i];
  }
  meanEstimate /= static_cast<double>(n);
  meanTruth /= static_cast<double>(n);
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  double variance = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d e = estimate[i] - meanEstimate;
    covariance += (truth[i] - meanTruth) * e.transpose();
    variance += e.squaredNorm();
  }
  covariance /= static_cast<double>(n);
  variance /= static_cast<double>(n);
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(covariance,
                                              Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d sign = Eigen::Matrix3d::Identity();
  if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0) sign(2, 2) = -1.0;
  result.rotation = svd.matrixU() * sign * svd.matrixV().transpose();
  result.scale = (svd.singularValues().asDiagonal() * sign).trace() / variance;
  result.translation = meanTruth - result.scale * (result.rotation * meanEstimate);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += (result.apply(estimate[i]) - truth[i]).squaredNorm();
  result.rmse = std::sqrt(sum / static_cast<double>(n));
  return result;
}

// Angle of a rotation in degrees.
inline double rotationAngleDeg(const TooN::SO3<float>& rotation) {
  const TooN::Vector<3, float> ln = rotation.ln();
  return std::sqrt(ln * ln) * 180.0 / std::numbers::pi;
}

// Angle between two directions in degrees.
inline double angleBetweenDeg(const TooN::Vector<3, float>& a, const TooN::Vector<3, float>& b) {
  const double c = (a * b) / (std::sqrt(a * a) * std::sqrt(b * b));
  return std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / std::numbers::pi;
}


// A map made from the truth: key frames rendered at their true poses, each feature with a
// rendered depth back-projected to a point, and that point observed in every other key frame
// where it projects unhidden within kGroundTruthPixelTolerance of a feature whose descriptor lies
// within kGroundTruthMaxDistance (each feature serves one point, and a feature where an earlier
// point already shows makes no second point). Points seen by fewer than
// `minObservations` key frames are left out. Descriptors are the observations' medoids; the
// map ends enabled, with its scales computed. `frames` receives the prepared key frames, rendered
// with `supersampling` x `supersampling` rays a pixel.
inline constexpr float kGroundTruthPixelTolerance = 1.5f;
inline constexpr int kGroundTruthMaxDistance = 60;

// Where a ground-truth point's measurements lie: at the matched features (detector positions,
// up to kGroundTruthPixelTolerance off the point's projection in the other key frames), or at
// the point's true projection in every key frame, so that the map agrees with itself and an
// adjustment of it has nothing to move.
enum class GroundTruthMeasurements { kDetected, kProjected };

inline void buildGroundTruthMap(const Scene& scene, const CameraModel_<float>& camera,
                                const std::vector<TooN::SE3<float>>& poses, Map& map,
                                std::vector<PreparedFrame>& frames, int minObservations = 2,
                                GroundTruthMeasurements placement =
                                    GroundTruthMeasurements::kDetected,
                                int supersampling = 1) {
  frames.clear();
  for (const TooN::SE3<float>& pose : poses) {
    Layer<float> depth;
    Layer<unsigned char> image = render(scene, camera, pose, &depth, supersampling);
    frames.push_back(prepareFrame(image, camera, pose, std::move(depth)));
    frames.back().keyFrame.setCamFromWorld(pose);
  }
  // claimed[k][i]: feature i of key frame k already serves a point.
  std::vector<std::vector<bool>> claimed(frames.size());
  for (std::size_t k = 0; k < frames.size(); ++k) {
    claimed[k].assign(frames[k].keyFrame->featurePoints.size(), false);
  }
  // occupied[k]: pixels (in cells of one pixel) where a created point shows in key frame k
  // unoccluded; a feature there is that point again and makes no second one.
  const int width = camera.cameraWidth;
  const int height = camera.cameraHeight;
  std::vector<std::vector<unsigned char>> occupied(
      frames.size(), std::vector<unsigned char>(static_cast<std::size_t>(width * height), 0));
  auto occupiedNear = [&](std::size_t k, float u, float v) {
    const int x0 = static_cast<int>(std::floor(u - kGroundTruthPixelTolerance));
    const int y0 = static_cast<int>(std::floor(v - kGroundTruthPixelTolerance));
    for (int y = std::max(y0, 0); y <= std::min(y0 + 3, height - 1); ++y) {
      for (int x = std::max(x0, 0); x <= std::min(x0 + 3, width - 1); ++x) {
        if (occupied[k][static_cast<std::size_t>(y * width + x)]) return true;
      }
    }
    return false;
  };
  // The pixel of a world point in key frame j when no other surface hides it there.
  auto unoccludedPixel = [&](std::size_t j, const TooN::Vector<3, float>& world, float& u,
                             float& v) {
    const TooN::Vector<3, float> inCamera = frames[j].truePose * world;
    if (!(inCamera[2] > 0.01f)) return false;
    if (!camera.project(inCamera[0] / inCamera[2], inCamera[1] / inCamera[2], u, v)) return false;
    const int x = static_cast<int>(std::lround(u));
    const int y = static_cast<int>(std::lround(v));
    if (x < 0 || y < 0 || x >= frames[j].depth.width || y >= frames[j].depth.height) return false;
    const float surface = frames[j].depth.row(y)[x];
    return std::fabs(surface - inCamera[2]) < 0.02f * inCamera[2];
  };
  std::vector<MapPoint> points;
  std::vector<Observation> observations;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const KeyFrame& source = frames[k].keyFrame;
    const TooN::SE3<float> worldFromCamera = frames[k].truePose.inverse();
    const std::vector<std::shared_ptr<FeaturePoint>>& features = source->featurePoints;
    for (std::size_t i = 0; i < features.size(); ++i) {
      if (claimed[k][i]) continue;
      const FeaturePoint& feature = *features[i];
      if (occupiedNear(k, feature.coordsPixel[0], feature.coordsPixel[1])) continue;
      const int px = static_cast<int>(std::lround(feature.coordsPixel[0]));
      const int py = static_cast<int>(std::lround(feature.coordsPixel[1]));
      if (px < 0 || py < 0 || px >= frames[k].depth.width || py >= frames[k].depth.height) continue;
      const float z = frames[k].depth.row(py)[px];
      if (!std::isfinite(z)) continue;
      float nx = 0.0f, ny = 0.0f;
      camera.unproject(feature.coordsPixel[0], feature.coordsPixel[1], nx, ny);
      const TooN::Vector<3, float> world = worldFromCamera * TooN::makeVector(nx * z, ny * z, z);

      std::vector<std::pair<std::size_t, std::size_t>> seen{{k, i}};
      for (std::size_t j = 0; j < frames.size(); ++j) {
        if (j == k) continue;
        float u = 0.0f, v = 0.0f;
        if (!unoccludedPixel(j, world, u, v)) continue;
        const KeyFrameData& other = *frames[j].keyFrame;
        const int row = static_cast<int>(std::floor(v));
        const int rows = static_cast<int>(other.rowBegin.size());
        if (row + 2 < 0 || row - 2 >= rows) continue;
        const int begin = other.rowBegin[static_cast<std::size_t>(std::clamp(row - 2, 0, rows - 1))];
        const int end = row + 3 < rows ? other.rowBegin[static_cast<std::size_t>(row + 3)]
                                       : static_cast<int>(other.featurePoints.size());
        int best = -1;
        float bestDistance = kGroundTruthPixelTolerance * kGroundTruthPixelTolerance;
        for (int f = begin; f < end; ++f) {
          const FeaturePoint& candidate = *other.featurePoints[static_cast<std::size_t>(f)];
          const float dx = candidate.coordsPixel[0] - u;
          const float dy = candidate.coordsPixel[1] - v;
          const float distance = dx * dx + dy * dy;
          if (distance > bestDistance || claimed[j][static_cast<std::size_t>(f)]) continue;
          const int bytes = std::min<int>(static_cast<int>(feature.descriptor.size()),
                                          static_cast<int>(candidate.descriptor.size()));
          if (hammingDistance(feature.descriptor.data(), candidate.descriptor.data(), bytes) >
              kGroundTruthMaxDistance) {
            continue;
          }
          best = f;
          bestDistance = distance;
        }
        if (best >= 0) seen.emplace_back(j, static_cast<std::size_t>(best));
      }
      if (static_cast<int>(seen.size()) < minObservations) continue;

      MapPoint point;
      point.setWorldPos(world);
      point.setSourceLevelAndResponse(feature.level, static_cast<float>(feature.response));
      std::vector<std::vector<unsigned char>> descriptors;
      TooN::Vector<3, float> normal = TooN::Zeros;
      for (const auto& [frameIndex, featureIndex] : seen) {
        claimed[frameIndex][featureIndex] = true;
        const FeaturePoint& observed = *frames[frameIndex].keyFrame->featurePoints[featureIndex];
        Measurement measurement;
        measurement.level = observed.level;
        measurement.rootPos = TooN::makeVector(observed.coordsPixel[0], observed.coordsPixel[1]);
        float u = 0.0f, v = 0.0f;
        if (placement == GroundTruthMeasurements::kProjected && frameIndex != k &&
            unoccludedPixel(frameIndex, world, u, v)) {
          measurement.rootPos = TooN::makeVector(u, v);
        }
        measurement.desc = observed.descriptor;
        measurement.orientation = static_cast<float>(observed.angle);
        descriptors.push_back(observed.descriptor);
        observations.emplace_back(frames[frameIndex].keyFrame, point, measurement);
        const TooN::SE3<float>& pose = frames[frameIndex].truePose;
        const TooN::Vector<3, float> centre =
            -(pose.get_rotation().inverse() * pose.get_translation());
        normal += TooN::unit(centre - world);
      }
      for (std::size_t j = 0; j < frames.size(); ++j) {
        float u = 0.0f, v = 0.0f;
        if (j != k && !unoccludedPixel(j, world, u, v)) continue;
        if (j == k) {
          u = feature.coordsPixel[0];
          v = feature.coordsPixel[1];
        }
        const int x = static_cast<int>(std::lround(u));
        const int y = static_cast<int>(std::lround(v));
        if (x >= 0 && y >= 0 && x < width && y < height) {
          occupied[j][static_cast<std::size_t>(y * width + x)] = 1;
        }
      }
      point.setMedoidDescriptor(descriptors);
      point.normal() = TooN::unit(normal);
      points.push_back(point);
    }
  }
  MapWriter writer(map);
  for (const PreparedFrame& frame : frames) writer.addKeyFrame(frame.keyFrame);
  writer.addMapPoints(points);
  writer.addObservations(observations);
  writer.setEnabled(true);
  writer.updateScales();
}

}  // namespace velmar::rendered_scene_test
