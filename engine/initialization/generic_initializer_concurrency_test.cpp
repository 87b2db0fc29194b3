// The generic and the external-pose initialisers on small synthetic frames: features with
// random descriptors at chosen pixels, so every count and limit can be set exactly.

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

namespace velmar {
namespace {

using TooN::makeVector;

constexpr int kDescriptorBytes = 32;

// A wide camera (about 100 degrees vertically), so rows near the top look above the horizon of
// the default start pose.
CameraModel wideCamera() {
  CameraModel camera;
  camera.setIntrinsics(640, 480, {200.0f, 200.0f, 319.5f, 239.5f}, 0);
  return camera;
}

std::vector<unsigned char> randomDescriptor(std::mt19937& rng) {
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
KeyFrame makeFrame(const std::vector<FeatureSpec>& specs, const CameraModel& camera = wideCamera()) {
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
std::vector<FeatureSpec> firstFrameSpecs(int placed, int skipped, std::mt19937& rng) {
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

std::shared_ptr<MapCollection> newCollection() {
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

Started startMap(int placed, std::mt19937& rng, int skipped = 0) {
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
KeyFrame nextFrame(const Started& started, const TooN::SE3<float>& pose, int matched, int shifted,
                   int others, std::mt19937& rng) {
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

// ----- Construction and the factory -----

// ----- First frame -----

// ----- Poses and planes -----

// ----- Tracking -----

// ----- The map-building steps on a hand-made two-view map -----

// Another thread edits the map between (and during) the initialiser's steps: every step reads
// the map as it finds it, and nothing escapes processFrame.
TEST(GenericInitializerConcurrencyTest, MapEditedByAnotherThreadWhileFramesArrive) {
  std::mt19937 rng(13);
  Started started = startMap(600, rng);
  ASSERT_EQ(started.initializer->state(), Initializer::kRunning);
  std::vector<KeyFrame> frames;
  for (int i = 1; i <= 12; ++i) {
    const TooN::SE3<float> moved =
        TooN::SE3<float>::exp(makeVector(0.03f * static_cast<float>(i), 0.0f, 0.0f, 0.0f, 0.0f,
                                         0.0f)) *
        started.first.camFromWorld();
    frames.push_back(nextFrame(started, moved, 200, 0, 50, rng));
  }
  std::atomic<bool> stop{false};
  // The editor takes first-frame points away one at a time, down to 300 left.
  std::vector<MapPoint> placed;
  {
    MapReader reader(started.collection->currentMap());
    placed = reader.mapPoints();
  }
  std::thread editor([&] {
    Map& map = started.collection->currentMap();
    for (std::size_t i = 0; i + 300 < placed.size() && !stop.load(); ++i) {
      MapWriter writer(map);
      if (!map.hasMapPoint(placed[i])) continue;
      std::vector<MapPoint> removed{placed[i]};
      writer.removeMapPoints(removed);
      std::this_thread::yield();
    }
  });
  for (const KeyFrame& frame : frames) {
    int32_t state = -1;
    EXPECT_NO_THROW(state = started.initializer->processFrame(frame));
    EXPECT_TRUE(state == Initializer::kIdle || state == Initializer::kRunning ||
                state == Initializer::kInitialized);
  }
  stop = true;
  editor.join();
}

// ----- The external-pose initialisers -----

}  // namespace
}  // namespace velmar
