// Shared by the rendered SLAM tracker tests: pose errors against the truth, the tracker's frames,
// and the two-view start through the tracker manager.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/initialization/initializer_factory.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/map_collection.h"
#include "engine/slam/slam_descriptor_tracker.h"
#include "engine/slam/slam_hooks.h"
#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar::slam_rendered_test {

inline TooN::Vector<3, float> centreOf(const TooN::SE3<float>& pose) {
  return -(pose.get_rotation().inverse() * pose.get_translation());
}

inline double rotationErrorDeg(const TooN::SE3<float>& a, const TooN::SE3<float>& b) {
  return rendered_scene_test::rotationAngleDeg(a.get_rotation() * b.get_rotation().inverse());
}

// The tracker's frame for a prepared render, stamped as the camera at 30 frames a second.
inline MultiFrame trackingFrame(const rendered_scene_test::PreparedFrame& prepared, int index) {
  MultiFrame frame;
  prepared.keyFrame->timestamp = static_cast<int64_t>(index) * 33;
  prepared.keyFrame->timestampUnit = 1000;
  prepared.keyFrame->frameId = index;
  frame.levels.push_back(prepared.keyFrame);
  return frame;
}

// One camera frame of a sequence: the rendered image, its true pose and the distance to the
// scene it looks at.
struct SequenceFrame {
  Layer<unsigned char> image;
  TooN::SE3<float> truth;
  double sceneDepth = 0.0;
};

// What a two-view start through the tracker manager measured over the frames after the start.
struct ManagerStartRun {
  int startFrame = -1;  // -1: the initialiser never started a tracker
  bool alignMap = false;
  int frames = 0;
  int tracked = 0;
  double relativeRmse = 0.0;  // after a similarity alignment, over the mean scene depth
  double floorTiltDeg = 0.0;  // the map's z axis against the room's vertical (y)
  std::size_t keyFrames = 0;
};

// The kind-10 two-view initialiser on `frameCount` camera frames through a tracker manager with
// the SLAM hook installed, then the manager's SLAM tracker on the map the start left.
// `frameAt(index)` renders frame `index`; the start itself is checked here.
inline void runTwoViewStartThroughTheManager(int frameCount, const CameraModel_<float>& camera,
                                             const std::function<SequenceFrame(int)>& frameAt,
                                             ManagerStartRun& run) {
  using namespace tracker_manager_test;
  ManagerFixture fixture;
  installSlamTrackerHook(fixture.manager.factory);
  constexpr int kDataset = 14;
  auto collection = std::make_shared<MapCollection>();
  collection->addMap();
  fixture.fakeMapManager->collections[kDataset] = collection;
  fixture.activate(kDataset, collection);
  fixture.manager.targetModes[kDataset] = 2;
  std::shared_ptr<Initializer> initializer = createInitializer(10, kDataset, "", true, collection);
  ASSERT_NE(initializer, nullptr);
  initializer->restart();
  initializer->cancel();
  fixture.manager.initializer = initializer;
  engineRandomEngine().seed(11);

  int index = 0;
  SequenceFrame current;
  fixture.makeFrame = [&] {
    current = frameAt(index);
    KeyFrame frame;
    frame->levels.resize(1);
    frame->levels[0].im = current.image;
    frame.setCameraModel(camera);
    frame->timestamp = static_cast<int64_t>(index) * 33;
    frame->timestampUnit = 1000;
    frame->frameId = index;
    return frame;
  };
  std::shared_ptr<SlamDescriptorTracker> tracker;
  double sumDepth = 0.0;
  std::vector<Eigen::Vector3d> estimated;
  std::vector<Eigen::Vector3d> truths;
  Eigen::Vector3d mapUp = Eigen::Vector3d::Zero();
  for (; index < frameCount; ++index) {
    fixture.update();
    const Layer<unsigned char> image = fixture.manager.frame.levels.front()->levels[0].im;
    if (tracker == nullptr) {
      if (fixture.manager.initializer != nullptr) continue;
      // The start's frame: the manager replaced the initialiser by a started tracker.
      ASSERT_EQ(fixture.manager.trackersOfTarget(kDataset).size(), 1u);
      tracker = std::dynamic_pointer_cast<SlamDescriptorTracker>(
          fixture.manager.trackersOfTarget(kDataset)[0]);
      ASSERT_NE(tracker, nullptr);
      EXPECT_EQ(tracker->kind, kSlamTrackerAfterInitialization);
      EXPECT_TRUE(tracker->isTracking());
      EXPECT_EQ(tracker->map, &collection->currentMap());
      EXPECT_EQ(MapReader(collection->currentMap()).keyFrames().size(), 2u);
      run.alignMap = initializer->initResult().flagA;
      run.startFrame = index;
      fixture.manager.postProcess(image);
      continue;
    }
    const TooN::SE3<float> estimate = tracker->currentPose();
    const bool ok = tracker->result()->valid;
    fixture.manager.postProcess(image);
    ++run.frames;
    sumDepth += current.sceneDepth;
    if (!ok) continue;
    ++run.tracked;
    const TooN::Vector<3, float> a = centreOf(estimate);
    const TooN::Vector<3, float> b = centreOf(current.truth);
    estimated.emplace_back(a[0], a[1], a[2]);
    truths.emplace_back(b[0], b[1], b[2]);
    // The map's z axis in the room as this frame's rotations give it.
    const TooN::Vector<3, float> z = current.truth.get_rotation().inverse() *
                                     (estimate.get_rotation() * TooN::makeVector(0.0f, 0.0f, 1.0f));
    mapUp += Eigen::Vector3d(z[0], z[1], z[2]);
  }
  if (tracker == nullptr) return;
  tracker->stop();
  if (run.frames == 0 || estimated.empty()) return;
  const rendered_scene_test::Similarity alignment =
      rendered_scene_test::alignSimilarity(estimated, truths);
  run.relativeRmse = alignment.rmse / (sumDepth / run.frames);
  // The trajectory's own alignment leaves the turn about a nearly straight path loose, so the
  // frames' rotations tell the floor's tilt.
  run.floorTiltDeg =
      std::acos(std::min(1.0, std::fabs(mapUp.normalized().y()))) * 180.0 / std::numbers::pi;
  run.keyFrames = MapReader(collection->currentMap()).keyFrames().size();
}

}  // namespace velmar::slam_rendered_test
