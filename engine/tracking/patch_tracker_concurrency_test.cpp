#include "engine/tracking/patch_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <thread>

#include "engine/estimators/pose_layout.h"
#include "engine/frame/debug_point_registry.h"
#include "engine/tracking/patch_tracker_test_support.h"

namespace velmar {
namespace {

using namespace patch_tracker_test;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr float kFocal = 300.0f;
constexpr int kTargetId = 5;

ImageTrackerConfiguration builtIn() { return ImageTrackerConfiguration(false, false); }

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

using PlanarSceneConcurrency = PlanarScene;

// Trackers of several managers may re-initialise at once: they share one estimator.
TEST_F(PlanarSceneConcurrency, ConcurrentReinitialisationsShareTheEstimatorSafely) {
  const KeyFrame first = frameAt(truth(0));
  std::vector<std::thread> threads;
  std::array<int, 2> tracked{};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      auto tracker = startedTracker();
      for (int round = 0; round < 4; ++round) {
        tracker->reset();
        tracked[static_cast<std::size_t>(t)] +=
            tracker->processFrame(makeMultiFrame(first)) ? 1 : 0;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(tracked, (std::array<int, 2>{4, 4}));
}

// A frame of random texture and a list of points predicted at known places; `matching` of
// them get the frame's own block as template, the others a template from another image.
struct SearchFixture {
  SearchFixture(PatchTracker& tracker, int count, int matching)
      : frame(
            makeKeyFrame(tracking_test::randomImage(200, 160, 21), pinholeCamera(200, 160, 200))) {
    const Layer<unsigned char> other = tracking_test::randomImage(200, 160, 22);
    tracker.currentFrame = frame;
    for (int i = 0; i < count; ++i) {
      auto point = std::make_unique<TrackingPoint>();
      const int x = 20 + (i % 10) * 16;
      const int y = 20 + (i / 10) * 12;
      point->pixProjected = TooN::makeVector(static_cast<float>(x), static_cast<float>(y));
      point->sceneLevel = 0;
      point->foundLevel = -1;
      const Layer<unsigned char>& source = i < matching ? frame.level(0).im : other;
      unsigned char* patch = tracker.patchBuffer(1, i);
      for (int r = 0; r < 8; ++r) std::memcpy(patch + r * 8, source.row(y - 4 + r) + x - 4, 8);
      points.push_back(point.get());
      owned.push_back(std::move(point));
    }
  }

  KeyFrame frame;
  std::vector<std::unique_ptr<TrackingPoint>> owned;
  std::vector<TrackingPoint*> points;
};

// Fine points whose found positions the mirror pose explains exactly.
struct MirrorFixture {
  MirrorFixture(PatchTracker& tracker, const Pose& explaining) {
    const CameraModel_<float> camera = pinholeCamera(kWidth, kHeight, kFocal);
    tracker.currentFrame = makeKeyFrame(Layer<unsigned char>(kWidth, kHeight), camera);
    for (int i = 0; i < 40; ++i) {
      auto point = std::make_unique<TrackingPoint>();
      point->worldPos = TooN::makeVector(-0.4f + 0.1f * (i % 9), -0.25f + 0.12f * (i / 9), 1.0f);
      point->project(explaining, camera);
      point->pixFound = point->pixProjected;
      point->found = true;
      point->sceneLevel = 0;
      points.push_back(point.get());
      owned.push_back(std::move(point));
    }
  }
  std::vector<std::unique_ptr<TrackingPoint>> owned;
  std::vector<TrackingPoint*> points;
};

}  // namespace
}  // namespace velmar

namespace velmar {
namespace {

using namespace patch_tracker_test;

}  // namespace
}  // namespace velmar
