#pragma once

// The descriptor tracker's test harness: a camera, the initialiser of a start-map command and
// a fixture with a tracker over a hand-made map.

#include <gtest/gtest.h>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <chrono>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/estimators/pose_layout.h"
#include "engine/frame/status_text.h"
#include "engine/initialization/initializer_factory.h"
#include "engine/map/map_guards.h"
#include "engine/slam/slam_descriptor_tracker.h"
#include "engine/slam/slam_hooks.h"
#include "engine/slam/slam_test_support.h"
#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar::slam_descriptor_tracker_test {

using slam_test::FeatureFrame;
using slam_test::HandMap;
using slam_test::LaneBlocker;
using TooN::makeVector;

inline CameraModel_<float> camera(int width = 640, int height = 480) {
  return patch_tracker_test::pinholeCamera(width, height, 500.0f);
}

// The instant initialiser of a start-map command, running (an application pose is optional).
inline std::shared_ptr<Initializer> createInitializerForTest(
    int datasetId, const std::shared_ptr<MapCollection>& collection) {
  std::shared_ptr<Initializer> initializer = createInitializer(2, datasetId, "", true, collection);
  if (initializer != nullptr) initializer->restart();
  return initializer;
}

struct TrackerSpec {
  int32_t kind = kSlamTrackerAfterInitialization;
  int32_t mode = 2;
  bool extended = true;
  bool synchronous = true;
  int32_t number = 7;
  bool highResolution = false;
  bool lowPower = false;
};

// A factory with the real hook, as the engine service installs it.
class TrackerFixture : public ::testing::Test {
 protected:
  TrackerFixture() : factory(settings, mapManager, feed) { installSlamTrackerHook(factory); }

  std::shared_ptr<SlamDescriptorTracker> make(Map* map, const TrackerSpec& spec = {}) {
    SlamTrackerRequest request;
    request.kind = spec.kind;
    request.datasetId = 3;
    request.map = map;
    request.synchronous = spec.synchronous;
    request.extended = spec.extended;
    request.lowPower = spec.lowPower;
    request.mode = spec.mode;
    request.number = spec.number;
    request.highResolution = spec.highResolution;
    return std::dynamic_pointer_cast<SlamDescriptorTracker>(factory.slamTrackerHook(request));
  }

  // A plane start (status 1) from a frame with no features.
  static InitResult planeStart(const TooN::SE3<float>& pose = TooN::SE3<float>()) {
    InitResult init;
    init.mode = kInitInstant;
    init.pose = pose;
    init.firstKeyFrame.setCameraModel(camera());
    init.firstKeyFrame->levels.resize(1);
    init.firstKeyFrame->levels[0].im = Layer<unsigned char>(640, 480);
    return init;
  }

  ServiceSettings settings{true};
  std::shared_ptr<MapManager> mapManager;
  std::shared_ptr<ReconstructionFeed> feed;
  TrackerFactory factory;
};

// Points on the plane z = 4 seen by a camera at the origin; one tracking point per point with
// its exact projection as the found pixel.
struct PointScene {
  HandMap hand;
  FeatureFrame frame;
  std::vector<std::shared_ptr<SDTrackingPoint>> points;

  explicit PointScene(int count, int level = 0,
                      const TooN::SE3<float>& truth = TooN::SE3<float>()) {
    const CameraModel_<float> cam = camera();
    for (int i = 0; i < count; ++i) {
      const float x = -1.2f + 2.4f * static_cast<float>(i % 8) / 7.0f;
      const float y = -0.9f + 1.8f * static_cast<float>(i / 8 % 8) / 7.0f;
      const float z = 4.0f + 0.3f * static_cast<float>(i / 64);
      const MapPoint point = hand.addPoint(makeVector(x, y, z));
      auto tracked = std::make_shared<SDTrackingPoint>(point);
      tracked->worldPos = point.worldPos();
      tracked->sceneLevel = level;
      EXPECT_TRUE(tracked->project(truth, cam));
      tracked->pixFound = tracked->pixProjected;
      tracked->found = true;
      points.push_back(tracked);
    }
  }

  // Points whose world position lies behind the camera: outliers that do not steer the fit.
  void addBehind(int count) {
    for (int i = 0; i < count; ++i) {
      const MapPoint point = hand.addPoint(makeVector(0.1f * i, 0.0f, -3.0f));
      auto tracked = std::make_shared<SDTrackingPoint>(point);
      tracked->worldPos = point.worldPos();
      tracked->pixFound = makeVector(320.0f, 240.0f);
      tracked->found = true;
      points.push_back(tracked);
    }
  }
};

}  // namespace velmar::slam_descriptor_tracker_test
