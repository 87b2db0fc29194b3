#pragma once

// A planar target rendered along a camera path for the patch tracker's tests, and the same path
// with device poses.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <thread>

#include "engine/estimators/pose_layout.h"
#include "engine/frame/debug_point_registry.h"
#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/patch_tracker_test_support.h"

namespace velmar::patch_tracker_fixture_test {

using namespace patch_tracker_test;

inline constexpr int kWidth = 320;
inline constexpr int kHeight = 240;
inline constexpr float kFocal = 300.0f;
inline constexpr int kTargetId = 5;

inline ImageTrackerConfiguration builtIn() { return ImageTrackerConfiguration(false, false); }

// A planar target in front of a small camera along a slow path; frames are rendered on demand.
class PlanarScene : public ::testing::Test {
 protected:
  PlanarScene()
      : target(targetImage("coffee.png", 180, 120)),
        model(planarModel(target, "coffee")),
        camera(pinholeCamera(kWidth, kHeight, kFocal)),
        background(tracking_test::randomImage(32, 32, 5, 70, 190)) {}

  Pose truth(int frame) const {
    const double s = frame * 0.02;
    return lookAtPose(TooN::makeVector(0.1 * std::sin(s), 0.05 * std::sin(2 * s), -0.5 - 0.1 * s),
                      TooN::makeVector(0.0, 0.0, 1.0), 0.05 * s);
  }

  KeyFrame frameAt(const Pose& pose) const {
    return makeKeyFrame(renderPlanar(target, pose, camera, background), camera);
  }
  KeyFrame emptyScene() const {
    Layer<unsigned char> image(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) image.row(y)[x] = background.row(y % 32)[x % 32];
    }
    return makeKeyFrame(image, camera);
  }

  std::unique_ptr<PatchTracker> startedTracker(
      const ImageTrackerConfiguration& settings = builtIn(),
      PatchTracker::ExtendedTrackingCallback callback = {}) const {
    auto tracker = std::make_unique<PatchTracker>(kPatchTracker, kTargetId, "coffee_1", 1,
                                                  kTargetId, settings, std::move(callback));
    InitResult init;
    init.model = model;
    init.pose = truth(0);
    tracker->start(camera, init);
    return tracker;
  }

  // Frames first..last - 1 of the path; false when one was lost.
  bool track(PatchTracker& tracker, int first, int last) const {
    for (int i = first; i < last; ++i) {
      if (!tracker.processFrame(makeMultiFrame(frameAt(truth(i))))) return false;
    }
    return true;
  }

  Layer<unsigned char> target;
  Model2d model;
  CameraModel_<float> camera;
  Layer<unsigned char> background;
};

// Device poses consistent with the path: X = R_scaled * G^-1 for a fixed world transform G, so
// the target's offset in the device frame is G.
class ExternalPoseScene : public PlanarScene {
 protected:
  ExternalPoseScene() {
    model->info.physicalHeight = 250;
    world = Pose::exp(TooN::makeVector(0.3f, -0.2f, 0.5f, 0.1f, 0.4f, -0.2f));
  }

  KeyFrame withDevicePose(KeyFrame frame, int index) const {
    Pose reported = truth(index) * Pose(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 1.0f)) *
                    Pose(TooN::SO3<float>(TooN::makeVector(std::numbers::pi_v<float>, 0.0f, 0.0f)),
                         TooN::makeVector(0.0f, 0.0f, 0.0f));
    reported.get_translation() *= 0.25f;
    frame.setExternalPose(reported * world.inverse());
    return frame;
  }

  Pose world;
};

}  // namespace velmar::patch_tracker_fixture_test
