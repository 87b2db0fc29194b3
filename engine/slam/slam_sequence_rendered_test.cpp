// The SLAM descriptor tracker over a long rendered sequence: 300 frames (ten seconds) at
// 640x480 of the room, with turns of up to 30 degrees a second, a faster stretch rendered with
// motion blur, and noise and blur on every frame. Three starts as the product makes them (the
// instant start through the factory, the two-view start through the tracker manager, a
// recognised object target on a map built from the truth), each against the renderer's true
// poses. These runs are too slow for the sanitizer build and run in the optimised tree.

#include <gtest/gtest.h>

#include <algorithm>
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
#include "engine/recognition/map_collection.h"
#include "engine/slam/slam_descriptor_tracker.h"
#include "engine/slam/slam_hooks.h"
#include "engine/slam/slam_rendered_test_support.h"
#include "engine/tracking/tracker_factory.h"
#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar {
namespace {

using rendered_scene_test::PreparedFrame;
using rendered_scene_test::Scene;
using rendered_scene_test::Vector3d;
using slam_rendered_test::centreOf;
using slam_rendered_test::rotationErrorDeg;
using slam_rendered_test::trackingFrame;
using TooN::makeVector;

constexpr int kFrames = 300;
constexpr double kFrameSeconds = 1.0 / 30.0;
constexpr double kDegree = std::numbers::pi / 180.0;

CameraModel_<float> vgaCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  return camera;
}

// The path, in the room (y down, the floor at y = 1.2). The camera, 1.2 above the floor, looks
// down at it about 50 degrees, so the box and the walls stay out of the first view; it turns
// left and right about the vertical (at most 29 degrees a second) and nods a little (3.6
// degrees a second at most), drifting sideways at 0.2 m/s and at 0.55 m/s between 5.5 s and
// 8 s, over ground it has not seen before.
constexpr double kYawAmplitude = 29.0 * 5.0 / (2.0 * std::numbers::pi);  // degrees
constexpr double kFastStart = 5.5;
constexpr double kFastLength = 2.5;

double pathYaw(double t) {
  return -kYawAmplitude * kDegree * std::cos(2.0 * std::numbers::pi * t / 5.0);
}
double pathPitch(double t) { return (50.0 + 4.0 * std::sin(0.9 * t)) * kDegree; }

// Distance travelled sideways: 0.2 m/s plus 0.35 sin^2 over the fast stretch.
double pathTravel(double t) {
  double travel = 0.2 * t;
  const double inside = std::clamp(t - kFastStart, 0.0, kFastLength);
  travel += 0.35 * (inside / 2.0 - kFastLength / (4.0 * std::numbers::pi) *
                                       std::sin(2.0 * std::numbers::pi * inside / kFastLength));
  return travel;
}

Vector3d pathCentre(double t) {
  return makeVector(-1.4 + pathTravel(t), 0.03 * std::sin(1.3 * t), -0.6 + 0.1 * std::sin(0.7 * t));
}

Vector3d pathDirection(double t) {
  const double yaw = pathYaw(t);
  const double pitch = pathPitch(t);
  return makeVector(std::cos(pitch) * std::sin(yaw), std::sin(pitch),
                    std::cos(pitch) * std::cos(yaw));
}

TooN::SE3<float> pathPose(double t) {
  return rendered_scene_test::lookAtPose(pathCentre(t), pathCentre(t) + pathDirection(t), 0.0,
                                         makeVector(0.0, -1.0, 0.0));
}

// The distance along the optical axis to the floor.
double pathSceneDepth(double t) { return (1.2 - pathCentre(t)[1]) / std::sin(pathPitch(t)); }

bool inFastStretch(double t) { return t > kFastStart && t < kFastStart + kFastLength; }

// The frame at time t: in the fast stretch the mean of three renders over half a frame's
// interval (motion blur), then a 3x3 blur and noise of sigma 1.5.
Layer<unsigned char> renderSequenceImage(const Scene& scene, double t, std::mt19937& rng) {
  const CameraModel_<float> camera = vgaCamera();
  Layer<unsigned char> image = rendered_scene_test::render(scene, camera, pathPose(t), nullptr);
  if (inFastStretch(t)) {
    const Layer<unsigned char> before =
        rendered_scene_test::render(scene, camera, pathPose(t - 0.25 * kFrameSeconds), nullptr);
    const Layer<unsigned char> after =
        rendered_scene_test::render(scene, camera, pathPose(t + 0.25 * kFrameSeconds), nullptr);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        image.row(y)[x] = static_cast<unsigned char>(
            (before.row(y)[x] + image.row(y)[x] + after.row(y)[x] + 1) / 3);
      }
    }
  }
  rendered_scene_test::RenderEffects effects;
  effects.noiseSigma = 1.5;
  effects.blur = true;
  rendered_scene_test::applyEffects(image, effects, rng);
  return image;
}

// Frame `index` of the sequence with its true pose and the scene depth along the view.
slam_rendered_test::SequenceFrame sequenceFrame(const Scene& scene, int index, std::mt19937& rng) {
  const double t = index * kFrameSeconds;
  slam_rendered_test::SequenceFrame frame;
  frame.truth = pathPose(t);
  frame.image = renderSequenceImage(scene, t, rng);
  frame.sceneDepth = pathSceneDepth(t);
  return frame;
}

// Per-frame errors of a run against the truth.
struct RunStats {
  int frames = 0;
  int tracked = 0;
  double sumSquaredTranslation = 0.0;
  double maxRelativeTranslation = 0.0;  // camera-centre error over the scene depth
  double maxRotationDeg = 0.0;
  double sumSceneDepth = 0.0;
  std::vector<Eigen::Vector3d> estimatedCentres;
  std::vector<Eigen::Vector3d> trueCentres;

  void add(bool ok, const TooN::SE3<float>& estimate, const TooN::SE3<float>& truth, double depth) {
    ++frames;
    sumSceneDepth += depth;
    if (!ok) return;
    ++tracked;
    const TooN::Vector<3, float> a = centreOf(estimate);
    const TooN::Vector<3, float> b = centreOf(truth);
    estimatedCentres.emplace_back(a[0], a[1], a[2]);
    trueCentres.emplace_back(b[0], b[1], b[2]);
    const double error = TooN::norm(a - b);
    sumSquaredTranslation += error * error;
    maxRelativeTranslation = std::max(maxRelativeTranslation, error / depth);
    maxRotationDeg = std::max(maxRotationDeg, rotationErrorDeg(estimate, truth));
  }
  double meanDepth() const { return sumSceneDepth / std::max(frames, 1); }
  double relativeRmse() const {
    return std::sqrt(sumSquaredTranslation / std::max(tracked, 1)) / meanDepth();
  }
};

TEST(SlamSequencePathTest, TurnsAtMostThirtyDegreesASecondAndHasAFasterStretch) {
  double maxTurn = 0.0;
  double maxSpeed = 0.0;
  double slowSpeed = 0.0;
  for (int i = 1; i < kFrames; ++i) {
    const double t = i * kFrameSeconds;
    const TooN::SE3<float> a = pathPose(t - kFrameSeconds);
    const TooN::SE3<float> b = pathPose(t);
    maxTurn = std::max(maxTurn, rotationErrorDeg(b, a) / kFrameSeconds);
    const double speed = TooN::norm(pathCentre(t) - pathCentre(t - kFrameSeconds)) / kFrameSeconds;
    maxSpeed = std::max(maxSpeed, speed);
    if (t < kFastStart) slowSpeed = std::max(slowSpeed, speed);
  }
  EXPECT_LE(maxTurn, 30.0);
  EXPECT_GE(maxTurn, 28.0);
  EXPECT_GE(maxSpeed, 2.5 * slowSpeed);
}

struct InstantRun {
  RunStats stats;
  int keyFrames = 0;
  bool initialized = false;
};

// The instant initialiser given the true first pose (the floor as z = 0), then the follow-on
// tracker the factory makes for it (kind 3, mode 2) growing its map over the sequence.
InstantRun runInstantStart(bool synchronous) {
  InstantRun run;
  Scene scene;
  std::string error;
  EXPECT_TRUE(rendered_scene_test::addRoom(scene, error)) << error;
  std::mt19937 rng(9);
  auto frameAt = [&](int index) { return sequenceFrame(scene, index, rng); };
  const slam_rendered_test::InstantStartRun instant =
      slam_rendered_test::runInstantStartThroughTheFactory(
          synchronous, kFrames, vgaCamera(), frameAt,
          [&](bool tracked, const TooN::SE3<float>& estimate, const TooN::SE3<float>& truth,
              double depth) { run.stats.add(tracked, estimate, truth, depth); },
          5);
  run.keyFrames = instant.keyFrames;
  run.initialized = instant.initialized;
  return run;
}

void recordRun(const InstantRun& run) {
  ::testing::Test::RecordProperty(
      "tracked", std::to_string(run.stats.tracked) + " of " + std::to_string(run.stats.frames));
  ::testing::Test::RecordProperty("relative_rmse", std::to_string(run.stats.relativeRmse()));
  ::testing::Test::RecordProperty("max_rotation_deg", std::to_string(run.stats.maxRotationDeg));
  ::testing::Test::RecordProperty("key_frames", std::to_string(run.keyFrames));
  ::testing::Test::RecordProperty("initialized", run.initialized ? "1" : "0");
}

// The bounds both instant runs hold (see below for why not 2 % and 1 degree).
void checkInstantRun(const InstantRun& run) {
  recordRun(run);
  ASSERT_EQ(run.stats.frames, kFrames - 1);
  EXPECT_GE(run.stats.tracked * 100, run.stats.frames * 98);
  EXPECT_LE(run.stats.relativeRmse(), 0.03);
  EXPECT_LE(run.stats.maxRotationDeg, 2.0);
  EXPECT_GE(run.keyFrames, 10);
  EXPECT_TRUE(run.initialized);
}

}  // namespace
}  // namespace velmar
