#pragma once

// Point clouds shaped like real maps for the plane-detection tests and benchmarks: the corners
// the engine's frame feature extraction finds in photographs of the repository
// (VELMAR_PHOTOS_DIR), laid onto planes of a known scene, observed by key frames on a camera
// arc, with depth noise along the viewing ray and outliers spread through the scene's box.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/compute/feature_extraction.h"
#include "engine/foundation/image/photo_test_support.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/reconstruction/plane_detection_records.h"
#include "engine/tracking/tracker_base.h"

namespace velmar::plane_scene {

// One textured plane: the corner `origin`, the edge vectors `u` and `v` (the plane is
// origin + s u + t v for s, t in [0, 1]) and the photograph laid onto it.
struct ScenePlane {
  std::string photo;
  Eigen::Vector3f origin;
  Eigen::Vector3f u;
  Eigen::Vector3f v;

  Eigen::Vector3f normal() const { return u.cross(v).normalized(); }
  float area() const { return u.cross(v).norm(); }
  // Signed distance of a point from the plane.
  float distance(const Eigen::Vector3f& p) const { return (p - origin).dot(normal()); }
  bool containsFoot(const Eigen::Vector3f& p, float margin) const {
    const Eigen::Vector3f d = p - origin;
    const float s = d.dot(u) / u.squaredNorm();
    const float t = d.dot(v) / v.squaredNorm();
    const float ms = margin / u.norm();
    const float mt = margin / v.norm();
    return s >= -ms && s <= 1.0f + ms && t >= -mt && t <= 1.0f + mt;
  }
};

struct SceneOptions {
  int totalPoints = 5000;        // plane points before outliers (split by plane area)
  double depthNoise = 0.003;     // standard deviation relative to the distance along the ray
  double outlierFraction = 0.0;  // outliers added, relative to the plane points
  unsigned seed = 1;
  int keyFrames = 40;  // cameras on an arc at height 1.5
};

// The generated cloud: per point its position, the plane it was laid on (-1 for an outlier),
// its observing key-frame count (2 to 8) and its largest parallax in degrees.
struct PlaneScene {
  std::vector<ScenePlane> planes;
  std::vector<Eigen::Vector3f> cameras;
  std::vector<Eigen::Vector3f> positions;
  std::vector<int32_t> planeOf;
  std::vector<int32_t> keyFrameCounts;
  std::vector<float> parallax;
  Eigen::Vector3f boxMin;
  Eigen::Vector3f boxMax;

  PlanePointInput input() const { return {positions, keyFrameCounts, parallax}; }
  double meanCameraDistance() const {
    double sum = 0.0;
    for (const Eigen::Vector3f& p : positions) {
      double nearest = 1e30;
      for (const Eigen::Vector3f& c : cameras) nearest = std::min(nearest, double((p - c).norm()));
      sum += nearest;
    }
    return positions.empty() ? 0.0 : sum / static_cast<double>(positions.size());
  }
};

// Corner positions of a photograph as fractions of its width and height, from the engine's
// frame feature extraction over a four-level pyramid (computed once per photograph).
inline const std::vector<Eigen::Vector2f>& photoCorners(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::vector<Eigen::Vector2f>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = cache.find(name);
  if (found != cache.end()) return found->second;
  std::vector<Eigen::Vector2f>& corners = cache[name];
  Layer<unsigned char> image;
  std::string error;
  if (!photos::loadPhoto(name, image, true, error)) {
    // A scene without its photograph's corners would pass for an empty one: stop and say why.
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  std::vector<Level> levels(4);
  for (std::size_t l = 1; l < levels.size(); ++l) levels[l].subSampling = 1;
  std::vector<InterestPoint> points;
  Layer<unsigned char> descriptors;
  std::vector<int> radius = {3, 3, 3, 3};
  std::vector<int> thresholds(levels.size(), 12);
  cmp::extractFrameFeatures(false, image, levels, points, descriptors, radius, thresholds, 6000,
                            nullptr, nullptr, false, false);
  const float width = static_cast<float>(image.width);
  const float height = static_cast<float>(image.height);
  for (const InterestPoint& p : points) {
    corners.emplace_back(std::clamp(p.coordsPixel[0] / width, 0.0f, 1.0f),
                         std::clamp(p.coordsPixel[1] / height, 0.0f, 1.0f));
  }
  return corners;
}

// Lays `count` corners of the plane's photograph onto it: the photograph is repeated in
// tiles x tiles copies so that there are enough corners, and a random subset is taken.
inline std::vector<Eigen::Vector3f> cornersOnPlane(const ScenePlane& plane, int count,
                                                   std::mt19937& random) {
  const std::vector<Eigen::Vector2f>& corners = photoCorners(plane.photo);
  std::vector<Eigen::Vector3f> laid;
  if (corners.empty() || count <= 0) return laid;
  int tiles = 1;
  while (static_cast<std::size_t>(tiles) * tiles * corners.size() <
         static_cast<std::size_t>(count)) {
    ++tiles;
  }
  std::vector<Eigen::Vector3f> all;
  all.reserve(static_cast<std::size_t>(tiles) * tiles * corners.size());
  for (int i = 0; i < tiles; ++i) {
    for (int j = 0; j < tiles; ++j) {
      for (const Eigen::Vector2f& c : corners) {
        const float s = (static_cast<float>(i) + c.x()) / static_cast<float>(tiles);
        const float t = (static_cast<float>(j) + c.y()) / static_cast<float>(tiles);
        all.push_back(plane.origin + s * plane.u + t * plane.v);
      }
    }
  }
  std::shuffle(all.begin(), all.end(), random);
  all.resize(std::min(all.size(), static_cast<std::size_t>(count)));
  return all;
}

// Builds the scene: plane points split by plane area, each observed by a run of 2 to 8
// consecutive key frames of the arc, moved along the ray from its first key frame by Gaussian
// noise of depthNoise x distance; then outliers uniform in the planes' bounding box.
// `excluded` drops plane points whose foot lies inside it (a floor under a table top).
inline PlaneScene makeScene(std::vector<ScenePlane> planes, const SceneOptions& options,
                            const std::vector<ScenePlane>& excluded = {}) {
  PlaneScene scene;
  scene.planes = std::move(planes);
  std::mt19937 random(options.seed);
  const float pi = static_cast<float>(M_PI);
  // The arc: radius 1.8 about (0.9, 1, 1.5), from 130 to 230 degrees, looking toward +x.
  for (int k = 0; k < options.keyFrames; ++k) {
    const float angle = (130.0f + 100.0f * static_cast<float>(k) /
                                      static_cast<float>(std::max(options.keyFrames - 1, 1))) *
                        pi / 180.0f;
    scene.cameras.emplace_back(0.9f + 1.8f * std::cos(angle), 1.0f + 1.8f * std::sin(angle), 1.5f);
  }
  scene.boxMin = Eigen::Vector3f::Constant(1e30f);
  scene.boxMax = Eigen::Vector3f::Constant(-1e30f);
  double totalArea = 0.0;
  for (const ScenePlane& plane : scene.planes) {
    totalArea += plane.area();
    for (const Eigen::Vector3f& corner : {plane.origin, Eigen::Vector3f(plane.origin + plane.u),
                                          Eigen::Vector3f(plane.origin + plane.v),
                                          Eigen::Vector3f(plane.origin + plane.u + plane.v)}) {
      scene.boxMin = scene.boxMin.cwiseMin(corner);
      scene.boxMax = scene.boxMax.cwiseMax(corner);
    }
  }
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::uniform_int_distribution<int> runLength(2, 8);
  const auto observe = [&](const Eigen::Vector3f& exact, int32_t plane) {
    const int count = std::min(runLength(random), options.keyFrames);
    std::uniform_int_distribution<int> start(0, options.keyFrames - count);
    const int first = start(random);
    float largest = 0.0f;
    for (int a = first; a < first + count; ++a) {
      for (int b = a + 1; b < first + count; ++b) {
        const Eigen::Vector3f ra = (exact - scene.cameras[a]).normalized();
        const Eigen::Vector3f rb = (exact - scene.cameras[b]).normalized();
        largest = std::max(largest, std::acos(std::clamp(ra.dot(rb), -1.0f, 1.0f)));
      }
    }
    const Eigen::Vector3f ray = exact - scene.cameras[first];
    const float noise = gauss(random) * static_cast<float>(options.depthNoise) * ray.norm();
    scene.positions.push_back(exact + noise * ray.normalized());
    scene.planeOf.push_back(plane);
    scene.keyFrameCounts.push_back(count);
    scene.parallax.push_back(largest * 180.0f / pi);
  };
  for (std::size_t p = 0; p < scene.planes.size(); ++p) {
    const int count =
        static_cast<int>(std::lround(options.totalPoints * scene.planes[p].area() / totalArea));
    for (const Eigen::Vector3f& exact : cornersOnPlane(scene.planes[p], count, random)) {
      bool hidden = false;
      for (const ScenePlane& cover : excluded) {
        hidden = hidden || (cover.containsFoot(exact, 0.0f) && cover.distance(exact) < 0.0f);
      }
      if (!hidden) observe(exact, static_cast<int32_t>(p));
    }
  }
  const int outliers = static_cast<int>(std::lround(options.totalPoints * options.outlierFraction));
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int o = 0; o < outliers; ++o) {
    const Eigen::Vector3f exact(
        scene.boxMin.x() + unit(random) * (scene.boxMax.x() - scene.boxMin.x()),
        scene.boxMin.y() + unit(random) * (scene.boxMax.y() - scene.boxMin.y()),
        scene.boxMin.z() + unit(random) * (scene.boxMax.z() - scene.boxMin.z()));
    observe(exact, -1);
  }
  return scene;
}

// A context over hand-placed points: working points in order (2 key frames, parallax 5), a
// 30-cell grid over their box and every density distance, scaled density and occupied cell mean
// set to `density`.
inline void fillContext(PlaneDetectionContext& context,
                        const std::vector<Eigen::Vector3f>& positions, float density) {
  context.points.clear();
  context.candidates.clear();
  context.regions.clear();
  context.regionSize = PlaneCandidate::kNotComputedF;
  context.boxMin = Eigen::Vector3f::Constant(1e30f);
  context.boxMax = Eigen::Vector3f::Constant(-1e30f);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const auto id = static_cast<int32_t>(i);
    context.points.emplace_back(positions[i].x(), positions[i].y(), positions[i].z(), id, id, 2,
                                5.0f);
    context.points.back().densityDistance = density;
    context.points.back().scaledDensity = density;
    context.boxMin = context.boxMin.cwiseMin(positions[i]);
    context.boxMax = context.boxMax.cwiseMax(positions[i]);
  }
  context.boxMin.array() -= 2.384185791015625e-07f;
  context.boxMax.array() += 2.384185791015625e-07f;
  context.boxLargestSide = std::max((context.boxMax - context.boxMin).maxCoeff(), 1e-6f);
  context.grid.reset(VoxelGrid::kResolution, context.boxMin, 29.0f / context.boxLargestSide);
  for (const recon::Point3dProps& p : context.points) {
    const int32_t cell = context.grid.linearIndex(cellOf(context.grid, p.position));
    context.grid.cells[cell].push_back(p.id);
    context.grid.cellMeanDensity[cell] = density;
  }
  context.knnDistMean = density;
  context.densityMin = density;
  context.densityMax = density;
}

// Fills a context with the scene's points the way a run prepares them, in short: every point
// with enough key frames and parallax becomes a working point in a 30-cell grid over the
// points' box, its density distance comes from a forest of 5 trees (mean distance of neighbour
// entries 2 and 3), and its scaled density is its cell's mean density times the density scale.
inline void prepareContext(const PlaneScene& scene, PlaneDetectionContext& context) {
  const ReconstructionConfiguration& config = context.configuration;
  context.points.clear();
  context.candidates.clear();
  context.regions.clear();
  context.regionSize = PlaneCandidate::kNotComputedF;
  context.thresholdScale = 1.0f;
  for (std::size_t i = 0; i < scene.positions.size(); ++i) {
    if (scene.keyFrameCounts[i] < config.pointsKeyframesMin ||
        scene.parallax[i] < config.pointsParallaxMin) {
      continue;
    }
    const Eigen::Vector3f& p = scene.positions[i];
    context.points.emplace_back(p.x(), p.y(), p.z(), static_cast<int32_t>(context.points.size()),
                                static_cast<int32_t>(i), scene.keyFrameCounts[i],
                                scene.parallax[i]);
  }
  context.boxMin = Eigen::Vector3f::Constant(1e30f);
  context.boxMax = Eigen::Vector3f::Constant(-1e30f);
  for (const recon::Point3dProps& p : context.points) {
    context.boxMin = context.boxMin.cwiseMin(p.position);
    context.boxMax = context.boxMax.cwiseMax(p.position);
  }
  context.boxMin.array() -= 2.384185791015625e-07f;
  context.boxMax.array() += 2.384185791015625e-07f;
  context.boxLargestSide = (context.boxMax - context.boxMin).maxCoeff();
  context.grid.reset(VoxelGrid::kResolution, context.boxMin, 29.0f / context.boxLargestSide);
  std::vector<Eigen::Vector3f> positions;
  for (const recon::Point3dProps& p : context.points) {
    positions.push_back(p.position);
    context.grid.cells[context.grid.linearIndex(cellOf(context.grid, p.position))].push_back(p.id);
  }
  context.neighbours = buildNeighbourForest(positions, 4, 5);
  double sum = 0.0;
  for (std::size_t i = 0; i < context.points.size(); ++i) {
    double d = 0.0;
    int used = 0;
    for (std::size_t e = 2; e < 4; ++e) {
      const Neighbour& n = context.neighbours.of(i)[e];
      if (n.index < 0) continue;
      d += std::sqrt(static_cast<double>(n.squaredDistance));
      ++used;
    }
    context.points[i].densityDistance =
        std::max(static_cast<float>(used > 0 ? d / used : 0.0),
                 static_cast<float>(config.pointClusteringDistThresh));
    sum += context.points[i].densityDistance;
  }
  context.knnDistMean = context.points.empty() ? 0.0 : sum / context.points.size();
  context.densityScale =
      ramp(context.knnDistMean, config.pointDensityEstimationkNNScaleKNNBegin,
           config.pointDensityEstimationkNNScaleKNNEnd, config.pointDensityEstimationkNNScaleBegin,
           config.pointDensityEstimationkNNScaleEnd);
  for (std::size_t c = 0; c < context.grid.cellCount(); ++c) {
    const std::vector<int32_t>& cell = context.grid.cells[c];
    if (cell.empty()) continue;
    double cellSum = 0.0;
    for (int32_t index : cell) cellSum += context.points[index].densityDistance;
    context.grid.cellMeanDensity[c] = static_cast<float>(cellSum / cell.size());
    for (int32_t index : cell) {
      context.points[index].scaledDensity =
          static_cast<float>(context.grid.cellMeanDensity[c] * context.densityScale);
    }
  }
}

// A floor (z = 0, gravel.png) and a wall (x = 2, brick.png) meeting at a right angle, 2 x 2
// units each.
inline PlaneScene floorAndWall(const SceneOptions& options) {
  return makeScene({{"gravel.png", {0, 0, 0}, {2, 0, 0}, {0, 2, 0}},
                    {"brick.png", {2, 0, 0}, {0, 2, 0}, {0, 0, 2}}},
                   options);
}

// The three-plane scene: a floor (z = 0, gravel.png, 2 x 2), a table top at z = 0.75 (1.2 x 0.8,
// coffee.png) standing on it, and a wall (x = 2, brick.png, 2 x 2). Floor points under the table
// top are hidden. Planes in that order: floor 0, table 1, wall 2.
inline ScenePlane tableTop() { return {"coffee.png", {0.4f, 0.6f, 0.75f}, {1.2f, 0, 0}, {0, 0.8f, 0}}; }

inline PlaneScene floorTableAndWall(const SceneOptions& options) {
  return makeScene({{"gravel.png", {0, 0, 0}, {2, 0, 0}, {0, 2, 0}}, tableTop(),
                    {"brick.png", {2, 0, 0}, {0, 2, 0}, {0, 0, 2}}},
                   options, {tableTop()});
}

// The first `count` points of the scene in a fixed random order: a cloud that grows the way a
// mapper's does, by appending points.
struct GrowingCloud {
  std::vector<Eigen::Vector3f> positions;
  std::vector<int32_t> keyFrameCounts;
  std::vector<float> parallax;
  std::vector<int32_t> planeOf;

  GrowingCloud(const PlaneScene& scene, unsigned seed) {
    std::vector<std::size_t> order(scene.positions.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 random(seed);
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t i : order) {
      positions.push_back(scene.positions[i]);
      keyFrameCounts.push_back(scene.keyFrameCounts[i]);
      parallax.push_back(scene.parallax[i]);
      planeOf.push_back(scene.planeOf[i]);
    }
  }
  // The first `share` of the points (0 to 1).
  std::size_t countFor(double share) const {
    return std::min(positions.size(),
                    static_cast<std::size_t>(std::lround(share * static_cast<double>(positions.size()))));
  }
};

// A camera of the scene: 640 x 480, 60 degrees across, at `position` looking along `forward`
// (image y away from +z); camera from map as a column-major 4 x 4.
struct SceneCamera {
  CameraModel model;
  Eigen::Matrix3f rotation;
  Eigen::Vector3f position;

  SceneCamera(const Eigen::Vector3f& at, const Eigen::Vector3f& forward) : position(at) {
    model.setFromFieldOfView(640, 480, 60.0f);
    const Eigen::Vector3f z = forward.normalized();
    const Eigen::Vector3f x = z.cross(Eigen::Vector3f::UnitZ()).normalized();
    rotation.row(0) = x.transpose();
    rotation.row(1) = z.cross(x).transpose();
    rotation.row(2) = z.transpose();
  }
  std::array<float, 16> cameraFromMap() const {
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    m.topLeftCorner<3, 3>() = rotation;
    m.topRightCorner<3, 1>() = -rotation * position;
    std::array<float, 16> values;
    Eigen::Map<Eigen::Matrix4f>(values.data()) = m;
    return values;
  }
  TrackingResult instantResult() const {
    TrackingResult result;
    Eigen::Map<Eigen::Matrix4f>(result.targetPose.data()).setIdentity();
    result.cameraPose = cameraFromMap();
    result.projectionMatrix = model.oglProjectionMatrix;
    result.valid = true;
    result.target.name = "instant";
    return result;
  }
  Eigen::Vector3f ray(float u, float v) const {
    float a = 0.0f;
    float b = 0.0f;
    model.unproject(u, v, a, b);
    return rotation.transpose() * Eigen::Vector3f(a, b, 1.0f);  // camera z = 1
  }
};

// The nearest true hit of a ray on the scene's planes: plane index and distance along `ray`
// (camera z when the ray has camera z 1), and the hit's smallest distance from its plane's
// edges and from the edges of every other plane the ray passes (negative: outside).
struct SceneHit {
  int plane = -1;
  float t = 0.0f;
  float margin = -1.0f;
};

inline SceneHit traceScene(const PlaneScene& scene, const Eigen::Vector3f& from,
                    const Eigen::Vector3f& ray) {
  SceneHit best;
  float clearance = 1e9f;
  std::vector<std::pair<float, float>> passes;  // (t, margin) of every plane crossed
  for (std::size_t p = 0; p < scene.planes.size(); ++p) {
    const ScenePlane& plane = scene.planes[p];
    const Eigen::Vector3f n = plane.normal();
    const float d = ray.dot(n);
    if (std::fabs(d) < 1e-6f) continue;
    const float t = (plane.origin - from).dot(n) / d;
    if (t <= 0.0f) continue;
    const Eigen::Vector3f q = from + t * ray - plane.origin;
    const float s = q.dot(plane.u) / plane.u.squaredNorm();
    const float r = q.dot(plane.v) / plane.v.squaredNorm();
    const float margin = std::min({s * plane.u.norm(), (1.0f - s) * plane.u.norm(),
                                   r * plane.v.norm(), (1.0f - r) * plane.v.norm()});
    passes.emplace_back(t, margin);
    if (margin >= 0.0f && (best.plane < 0 || t < best.t)) {
      best.plane = static_cast<int>(p);
      best.t = t;
      best.margin = margin;
    }
  }
  if (best.plane < 0) return best;
  for (const auto& [t, margin] : passes) {
    if (t < best.t && margin > -clearance) clearance = -margin;
  }
  best.margin = std::min(best.margin, clearance);
  return best;
}

// The exact camera-space depth of the scene at a quarter of the camera's resolution (sample
// (i, j) at camera pixel (4 i, 4 j)); 0 where the ray meets no plane.
inline std::vector<float> quarterDepth(const PlaneScene& scene, const SceneCamera& camera) {
  std::vector<float> depth(160 * 120, 0.0f);
  for (int j = 0; j < 120; ++j) {
    for (int i = 0; i < 160; ++i) {
      const SceneHit hit = traceScene(scene, camera.position,
                                      camera.ray(4.0f * static_cast<float>(i),
                                                 4.0f * static_cast<float>(j)));
      if (hit.plane >= 0) depth[j * 160 + i] = hit.t;  // the ray has camera z 1
    }
  }
  return depth;
}

// Screen points whose true hit lies at least 0.15 inside its plane and 0.15 clear of every
// plane the ray passes first, from a 15 x 15 grid: taken from each plane in turn (the first
// plane first), at most `count`.
inline std::vector<std::array<float, 2>> clearScreenPoints(const PlaneScene& scene,
                                                           const SceneCamera& camera,
                                                           std::size_t count) {
  std::vector<std::vector<std::array<float, 2>>> perPlane(scene.planes.size());
  for (int gy = 1; gy < 16; ++gy) {
    for (int gx = 1; gx < 16; ++gx) {
      const float x = static_cast<float>(gx) / 16.0f;
      const float y = static_cast<float>(gy) / 16.0f;
      const SceneHit hit = traceScene(scene, camera.position, camera.ray(640 * x, 480 * y));
      if (hit.plane >= 0 && hit.margin >= 0.15f) perPlane[hit.plane].push_back({x, y});
    }
  }
  std::vector<std::array<float, 2>> chosen;
  for (std::size_t round = 0; chosen.size() < count; ++round) {
    bool any = false;
    for (const std::vector<std::array<float, 2>>& candidates : perPlane) {
      // Spread over the plane's candidates: every (n / 4)-th one.
      const std::size_t step = std::max<std::size_t>(1, candidates.size() / 4);
      if (round * step < candidates.size() && chosen.size() < count) {
        chosen.push_back(candidates[round * step]);
        any = true;
      }
    }
    if (!any) break;
  }
  return chosen;
}

}  // namespace velmar::plane_scene
