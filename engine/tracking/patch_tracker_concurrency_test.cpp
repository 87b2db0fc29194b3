#include "engine/tracking/patch_tracker.h"

#include <gtest/gtest.h>

#include "engine/tracking/patch_tracker_fixture_test_support.h"

namespace velmar {
namespace {

using namespace patch_tracker_fixture_test;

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
