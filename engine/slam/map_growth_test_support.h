#pragma once

// A synthetic scene for the mapper's growth tests: points on a grid on a wall in front of a
// camera path, each with its own descriptor, and key frames that see them with features at
// their exact pixels.

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/map/key_frame.h"
#include "engine/map/map.h"
#include "engine/map/map_guards.h"
#include "engine/map/map_point.h"
#include "engine/tracking/patch_tracker_test_support.h"

namespace velmar::slam_test {

struct SyntheticScene {
  std::vector<TooN::Vector<3, float>> points;
  std::vector<std::vector<unsigned char>> descriptors;
  std::vector<int> levels;
  CameraModel_<float> camera = patch_tracker_test::pinholeCamera(640, 480, 500.0f);

  // columns x rows points spaced `spacing` apart on the plane z = depth, centred on x = centreX,
  // each pushed back by up to `relief` so the wall is not flat. Levels cycle 0, 1, 2, 3, 0, 0.
  static SyntheticScene wall(int columns, int rows, float spacing, float depth, float centreX,
                             float relief = 0.5f, unsigned seed = 5) {
    SyntheticScene scene;
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> push(0.0f, relief);
    const int cycle[] = {0, 1, 2, 3, 0, 0};
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        const float x = centreX + (static_cast<float>(c) - (columns - 1) / 2.0f) * spacing;
        const float y = (static_cast<float>(r) - (rows - 1) / 2.0f) * spacing;
        scene.points.push_back(TooN::makeVector(x, y, depth + push(random)));
        std::vector<unsigned char> descriptor(32);
        for (unsigned char& byte : descriptor) byte = static_cast<unsigned char>(random() & 0xff);
        scene.descriptors.push_back(descriptor);
        scene.levels.push_back(cycle[scene.levels.size() % 6]);
      }
    }
    return scene;
  }

  // Camera at `centre` looking along +z, turned by `yawDegrees` about the y axis.
  static TooN::SE3<float> poseAt(const TooN::Vector<3, float>& centre, float yawDegrees = 0.0f) {
    const float yaw = yawDegrees * 3.14159265358979f / 180.0f;
    const TooN::SO3<float> worldFromCamera(TooN::makeVector(0.0f, yaw, 0.0f));
    const TooN::SO3<float> camFromWorld = worldFromCamera.inverse();
    return TooN::SE3<float>(camFromWorld, -(camFromWorld * centre));
  }

  bool pixelOf(const TooN::SE3<float>& pose, std::size_t i, std::array<float, 2>& pixel) const {
    const TooN::Vector<3, float> inCamera = pose * points[i];
    if (!(inCamera[2] >= 1e-4f)) return false;
    CameraModel_<float>::Vector2 projected;
    camera.projectPoint(Eigen::Vector3f(inCamera[0], inCamera[1], inCamera[2]), projected);
    if (projected.x() < 1.0f || projected.y() < 1.0f || projected.x() > 638.0f ||
        projected.y() > 478.0f) {
      return false;
    }
    pixel = {projected.x(), projected.y()};
    return true;
  }

  // A key frame at the pose with one feature per visible point of `subset` (every point when
  // empty); pointOfFeature receives the point index of each feature.
  KeyFrame frameAt(const TooN::SE3<float>& pose, std::vector<int>* pointOfFeature = nullptr,
                   const std::vector<int>& subset = {}) const {
    KeyFrame frame;
    frame.setCamFromWorld(pose);
    frame.setCameraModel(camera);
    frame->levels.resize(4);
    for (int l = 0; l < 4; ++l) {
      const float scale = static_cast<float>(1 << l);
      frame->levels[static_cast<std::size_t>(l)].im = Layer<unsigned char>(640 >> l, 480 >> l);
      frame->levels[static_cast<std::size_t>(l)].scaleFactors = {scale, scale};
    }
    std::vector<int> visible;
    std::vector<float> depths;
    const std::size_t count = subset.empty() ? points.size() : subset.size();
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = subset.empty() ? k : static_cast<std::size_t>(subset[k]);
      std::array<float, 2> pixel;
      if (!pixelOf(pose, i, pixel)) continue;
      InterestPoint feature;
      feature.coordsPixel = pixel;
      feature.level = levels[i];
      feature.response = 1.0 + static_cast<double>(i % 7);
      feature.angle = 0.0;
      frame->features.push_back(feature);
      visible.push_back(static_cast<int>(i));
      depths.push_back((pose * points[i])[2]);
    }
    frame->descriptors = Layer<unsigned char>(32, static_cast<int32_t>(visible.size()));
    for (std::size_t f = 0; f < visible.size(); ++f) {
      const std::vector<unsigned char>& descriptor = descriptors[static_cast<std::size_t>(visible[f])];
      std::copy(descriptor.begin(), descriptor.end(), frame->descriptors.row(static_cast<int32_t>(f)));
    }
    frame.rebuildFeaturePoints(480);
    if (!depths.empty()) {
      std::sort(depths.begin(), depths.end());
      frame->sceneDepthMedian = depths[depths.size() / 2];
    }
    if (pointOfFeature != nullptr) *pointOfFeature = visible;
    return frame;
  }

  Measurement measurementOf(const KeyFrame& frame, std::size_t i) const {
    Measurement measurement;
    std::array<float, 2> pixel{0.0f, 0.0f};
    pixelOf(frame.camFromWorld(), i, pixel);
    measurement.rootPos = TooN::makeVector(pixel[0], pixel[1]);
    measurement.level = levels[i];
    measurement.desc = descriptors[i];
    return measurement;
  }

  // Map points for the listed scene points at their true positions, each observed by every
  // given key frame that sees it; the key frames enter the map. A point no key frame sees is
  // left out. Returns the points by scene index (empty handles for points left out).
  std::vector<MapPoint> seed(Map& map, const std::vector<KeyFrame>& keyFrames,
                             const std::vector<int>& listed, bool initialized = true) const {
    std::vector<MapPoint> byIndex(points.size(), MapPoint(nullptr));
    std::vector<MapPoint> added;
    std::vector<Observation> observations;
    for (const int i : listed) {
      const bool seen = std::any_of(keyFrames.begin(), keyFrames.end(), [&](const KeyFrame& frame) {
        std::array<float, 2> pixel;
        return pixelOf(frame.camFromWorld(), static_cast<std::size_t>(i), pixel);
      });
      if (!seen) continue;
      MapPoint point;
      point.setWorldPos(points[static_cast<std::size_t>(i)]);
      point.setSourceLevelAndResponse(levels[static_cast<std::size_t>(i)], 1.0f);
      point.setDescriptor(descriptors[static_cast<std::size_t>(i)].data(), 0.0f, 32);
      point->isInitialized = initialized;
      byIndex[static_cast<std::size_t>(i)] = point;
      added.push_back(point);
      for (const KeyFrame& frame : keyFrames) {
        std::array<float, 2> pixel;
        if (!pixelOf(frame.camFromWorld(), static_cast<std::size_t>(i), pixel)) continue;
        observations.emplace_back(frame, point, measurementOf(frame, static_cast<std::size_t>(i)));
      }
    }
    MapWriter writer(map);
    for (const KeyFrame& frame : keyFrames) writer.addKeyFrame(frame);
    writer.addMapPoints(added);
    writer.addObservations(observations);
    return byIndex;
  }

  std::vector<int> allIndexes() const {
    std::vector<int> all(points.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    return all;
  }
};

}  // namespace velmar::slam_test
