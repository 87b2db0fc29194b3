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
#include <random>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/initialization/initializer_factory.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/map_collection.h"
#include "engine/slam/slam_descriptor_tracker.h"
#include "engine/slam/slam_hooks.h"
#include "engine/tracking/tracker_factory.h"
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

// The floor as the plane z = 0 of an instant start: plane (x, y, z) is room (x, 1.2 - z, y).
inline TooN::SE3<float> roomFromPlane() {
  TooN::Matrix<3, 3, float> r = TooN::Zeros;
  r(0, 0) = 1.0f;
  r(2, 1) = 1.0f;
  r(1, 2) = -1.0f;
  return TooN::SE3<float>(TooN::SO3<float>(r), TooN::makeVector(0.0f, 1.2f, 0.0f));
}

// What an instant start measured besides its frames.
struct InstantStartRun {
  int keyFrames = 0;
  bool initialized = false;
  std::shared_ptr<MapCollection> maps;  // the map the run grew
};

// One tracked frame of an instant start: whether the tracker kept tracking, its pose and the
// truth (camera from the plane's world), and the frame's scene depth.
using InstantStartFrame = std::function<void(bool tracked, const TooN::SE3<float>& estimate,
                                             const TooN::SE3<float>& truth, double sceneDepth)>;

// The instant initialiser given the true first pose (the floor as z = 0), then the follow-on
// tracker the factory makes for it, as the manager does (kind 3, mode 2), growing its map over
// `frameCount` frames; `frameAt(index)` renders frame `index` (its truth in room coordinates).
// A `seed` of 0 or more seeds the engine's random source once the initialiser is made.
inline InstantStartRun runInstantStartThroughTheFactory(
    bool synchronous, int frameCount, const CameraModel_<float>& camera,
    const std::function<SequenceFrame(int)>& frameAt, const InstantStartFrame& onFrame,
    int seed = -1) {
  InstantStartRun run;
  run.maps = std::make_shared<MapCollection>();
  run.maps->addMap();
  ServiceSettings settings(synchronous);
  std::shared_ptr<MapManager> mapManager;
  std::shared_ptr<ReconstructionFeed> feed;
  TrackerFactory factory(settings, mapManager, feed);
  installSlamTrackerHook(factory);
  std::shared_ptr<Initializer> initializer = createInitializer(2, 6, "", true, run.maps);
  if (seed >= 0) engineRandomEngine().seed(static_cast<unsigned>(seed));

  const TooN::SE3<float> planeToRoom = roomFromPlane();
  std::shared_ptr<SlamDescriptorTracker> tracker;
  for (int i = 0; i < frameCount; ++i) {
    const SequenceFrame sequenceFrame = frameAt(i);
    const TooN::SE3<float> truth = sequenceFrame.truth * planeToRoom;  // camera from plane world
    const rendered_scene_test::PreparedFrame prepared =
        rendered_scene_test::prepareFrame(sequenceFrame.image, camera, sequenceFrame.truth);
    const MultiFrame frame = trackingFrame(prepared, i);
    if (i == 0) {
      float m[16] = {};
      const TooN::Matrix<3, 3, float> r = truth.get_rotation().get_matrix();
      for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) m[4 * row + col] = r(row, col);
        m[4 * row + 3] = truth.get_translation()[row];
      }
      m[15] = 1.0f;
      initializer->setInitializationPose(m);
      EXPECT_EQ(initializer->processFrame(prepared.keyFrame), Initializer::kInitialized);
      tracker = std::dynamic_pointer_cast<SlamDescriptorTracker>(
          factory.createExtPoseTracker(frame, initializer, run.maps, 2));
      if (tracker == nullptr) {
        ADD_FAILURE() << "no tracker";
        return run;
      }
      EXPECT_EQ(tracker->kind, kSlamTrackerAfterInitialization);
      continue;
    }
    const bool tracked = tracker->processFrame(frame);
    const TooN::SE3<float> estimate = tracker->currentPose();
    tracker->postProcess(prepared.keyFrame->levels[0].im);
    onFrame(tracked, estimate, truth, sequenceFrame.sceneDepth);
  }
  tracker->stop();
  run.initialized = tracker->mapper.initialized.load();
  // The destructor waits for the mapper's running task; then the map is read.
  tracker.reset();
  run.keyFrames = static_cast<int>(MapReader(run.maps->currentMap()).keyFrames().size());
  return run;
}

}  // namespace velmar::slam_rendered_test
