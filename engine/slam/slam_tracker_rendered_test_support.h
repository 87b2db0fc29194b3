#pragma once

// Runs of the descriptor tracker on rendered frames of a room: the camera, the rendering with
// noise and blur, a path looking down at the floor and the run's statistics.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/initialization/initializer_factory.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/map/map_test_support.h"
#include "engine/recognition/map_collection.h"
#include "engine/slam/slam_descriptor_tracker.h"
#include "engine/slam/slam_hooks.h"
#include "engine/slam/slam_rendered_test_support.h"
#include "engine/tracking/tracker_factory.h"
#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar::slam_tracker_rendered_test {

using rendered_scene_test::PreparedFrame;
using rendered_scene_test::Scene;
using rendered_scene_test::Vector3d;
using slam_rendered_test::centreOf;
using slam_rendered_test::rotationErrorDeg;
using slam_rendered_test::trackingFrame;
using TooN::makeVector;

inline CameraModel_<float> vgaCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  return camera;
}

inline Layer<unsigned char> renderImage(const Scene& scene, const CameraModel_<float>& camera,
                                        const TooN::SE3<float>& pose, std::mt19937& rng) {
  Layer<unsigned char> image = rendered_scene_test::render(scene, camera, pose, nullptr);
  rendered_scene_test::RenderEffects effects;
  effects.noiseSigma = 1.5;
  effects.blur = true;
  rendered_scene_test::applyEffects(image, effects, rng);
  return image;
}

struct RunStats {
  int frames = 0;
  int tracked = 0;
  double maxRelativeTranslation = 0.0;  // camera-centre error over the distance to the scene
  double maxRotationDeg = 0.0;
  double sumSquaredTranslation = 0.0;
  double sumSceneDepth = 0.0;  // distance to the looked-at floor point
  std::vector<TooN::Vector<3, float>> estimatedCentres;
  std::vector<TooN::Vector<3, float>> trueCentres;
  std::vector<TooN::SE3<float>> estimatedPoses;  // every frame's, tracked or not
};

// Looking down at the floor ahead (the box stays out of view) while moving sideways and
// forward, turning a little.
inline Vector3d floorPathCentre(double s) {
  return makeVector(-0.6 + 1.2 * s, 0.0 + 0.05 * std::sin(4.0 * s), -0.6 + 0.4 * s);
}
inline Vector3d floorPathTarget(double s) {
  return makeVector(-0.3 + 0.9 * s, 1.2, 0.3 + 0.3 * std::sin(3.0 * s));
}
inline TooN::SE3<float> floorPathPose(double s) {
  return rendered_scene_test::lookAtPose(floorPathCentre(s), floorPathTarget(s), 0.0,
                                         makeVector(0.0, -1.0, 0.0));
}

// An instant start with the true first pose through the factory as the manager makes the
// follow-on tracker, then the tracker growing its map over the sequence.
inline RunStats runInstantStart(bool synchronous, int frames, int& keyFrames, bool& initialized,
                                const CameraModel_<float>& camera = vgaCamera(),
                                std::shared_ptr<MapCollection>* keptMaps = nullptr) {
  Scene scene;
  std::string error;
  EXPECT_TRUE(rendered_scene_test::addRoom(scene, error)) << error;
  std::mt19937 rng(9);
  auto frameAt = [&](int index) {
    const double s = static_cast<double>(index) / (frames - 1);
    slam_rendered_test::SequenceFrame frame;
    frame.truth = floorPathPose(s);
    frame.image = renderImage(scene, camera, frame.truth, rng);
    frame.sceneDepth = TooN::norm(floorPathTarget(s) - floorPathCentre(s));
    return frame;
  };
  RunStats stats;
  auto onFrame = [&](bool tracked, const TooN::SE3<float>& estimate, const TooN::SE3<float>& truth,
                     double depth) {
    ++stats.frames;
    stats.estimatedPoses.push_back(estimate);
    stats.sumSceneDepth += depth;
    if (!tracked) return;
    ++stats.tracked;
    stats.estimatedCentres.push_back(centreOf(estimate));
    stats.trueCentres.push_back(centreOf(truth));
    const double error = TooN::norm(centreOf(estimate) - centreOf(truth));
    stats.sumSquaredTranslation += error * error;
    stats.maxRotationDeg = std::max(stats.maxRotationDeg, rotationErrorDeg(estimate, truth));
  };
  const slam_rendered_test::InstantStartRun run =
      slam_rendered_test::runInstantStartThroughTheFactory(synchronous, frames, camera, frameAt,
                                                           onFrame);
  keyFrames = run.keyFrames;
  initialized = run.initialized;
  if (keptMaps != nullptr) *keptMaps = run.maps;
  return stats;
}

}  // namespace velmar::slam_tracker_rendered_test
