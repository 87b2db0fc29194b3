#pragma once

// The generic initialiser's test harness: a map collection, and a started initialiser with the
// first frame's features.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/estimators/pose_layout.h"
#include "engine/frame/status_text.h"
#include "engine/initialization/ext_pose_initializer.h"
#include "engine/initialization/generic_initializer.h"
#include "engine/initialization/initialization_pose.h"
#include "engine/initialization/initializer_factory.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/map_collection.h"

namespace velmar::generic_initializer_test {

using TooN::makeVector;

inline constexpr int kDescriptorBytes = 32;

// A wide camera (about 100 degrees vertically), so rows near the top look above the horizon of
// the default start pose.
inline CameraModel wideCamera() {
  CameraModel camera;
  camera.setIntrinsics(640, 480, {200.0f, 200.0f, 319.5f, 239.5f}, 0);
  return camera;
}

inline std::vector<unsigned char> randomDescriptor(std::mt19937& rng) {
  std::vector<unsigned char> bytes(kDescriptorBytes);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng() & 0xFF);
  return bytes;
}

struct FeatureSpec {
  float u;
  float v;
  std::vector<unsigned char> descriptor;
};

// A key frame holding exactly these features (one level, the given descriptors).
inline KeyFrame makeFrame(const std::vector<FeatureSpec>& specs,
                          const CameraModel& camera = wideCamera()) {
  KeyFrame frame;
  frame.setCameraModel(camera);
  frame->descriptors = Layer<unsigned char>(kDescriptorBytes, static_cast<int32_t>(specs.size()));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    InterestPoint point;
    point.coordsPixel = {specs[i].u, specs[i].v};
    point.level = 0;
    point.angle = 10.0;
    point.response = 1.0;
    frame->features.push_back(point);
    auto feature = std::make_shared<FeaturePoint>(kDescriptorBytes, point);
    feature->descriptor = specs[i].descriptor;
    frame->featurePoints.push_back(feature);
    std::copy(specs[i].descriptor.begin(), specs[i].descriptor.end(),
              frame->descriptors.row(static_cast<int32_t>(i)));
  }
  return frame;
}

// `placed` features that land on the floor from the default start pose and `skipped` ones in the
// top rows, whose rays pass above the horizon.
inline std::vector<FeatureSpec> firstFrameSpecs(int placed, int skipped, std::mt19937& rng) {
  std::vector<FeatureSpec> specs;
  for (int i = 0; i < placed; ++i) {
    specs.push_back({40.0f + static_cast<float>((i * 37) % 560),
                     150.0f + static_cast<float>((i * 13) % 150), randomDescriptor(rng)});
  }
  for (int i = 0; i < skipped; ++i) {
    specs.push_back({20.0f + static_cast<float>(i % 600), 10.0f, randomDescriptor(rng)});
  }
  return specs;
}

inline std::shared_ptr<MapCollection> newCollection() {
  auto collection = std::make_shared<MapCollection>();
  collection->setCurrentMapIndex(collection->addMap());
  return collection;
}

// A started generic initialiser and the first frame's features.
struct Started {
  std::shared_ptr<MapCollection> collection = newCollection();
  std::shared_ptr<GenericInitializer> initializer;
  std::vector<FeatureSpec> specs;
  KeyFrame first;
};

inline Started startMap(int placed, std::mt19937& rng, int skipped = 0) {
  Started started;
  started.initializer = std::make_shared<GenericInitializer>(1, "map", started.collection);
  started.specs = firstFrameSpecs(placed, skipped, rng);
  started.first = makeFrame(started.specs);
  started.initializer->processFrame(started.first);
  return started;
}

// A frame seen from `pose` that shows the first `matched` map points of `started` where they
// project (descriptors copied), `shifted` of them moved 40 pixels, plus `others` features with
// fresh descriptors.
inline KeyFrame nextFrame(const Started& started, const TooN::SE3<float>& pose, int matched,
                          int shifted, int others, std::mt19937& rng) {
  std::vector<FeatureSpec> specs;
  MapReader reader(started.collection->currentMap());
  const CameraModel camera = wideCamera();
  int made = 0;
  for (const auto& [point, measurement] : reader.observationsInKeyFrame(started.first)) {
    if (made == matched) break;
    const TooN::Vector<3, float> inCamera = pose * point.worldPos();
    float u = 0.0f;
    float v = 0.0f;
    camera.project(inCamera[0] / inCamera[2], inCamera[1] / inCamera[2], u, v);
    if (made < shifted) u += 40.0f;
    specs.push_back({u, v, measurement.desc});
    ++made;
  }
  for (int i = 0; i < others; ++i) {
    specs.push_back({30.0f + static_cast<float>(i % 500), 400.0f, randomDescriptor(rng)});
  }
  return makeFrame(specs);
}

}  // namespace velmar::generic_initializer_test
