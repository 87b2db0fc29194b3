#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/patch_tracker_test_support.h"
#include "engine/tracking/tracker_manager.h"
#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar {
namespace {

using patch_tracker_test::lookAtPose;
using tracker_manager_test::FakeImageDataset;
using tracker_manager_test::ManagerFixture;

// Recognitions of a rendered target arrive on their own thread while the update thread
// activates real patch trackers, runs them, stops the duplicates among them, retires lost
// ones (destroyed on the worker pool) and stops the dataset now and then. Run under
// ThreadSanitizer, this shows that the callbacks touch no tracker state but the published
// snapshot and the pending list.
TEST(TrackerManagerConcurrency, RecognitionsWhileTheUpdateThreadRuns) {
  ManagerFixture fixture;
  fixture.settings.synchronous = false;  // retired trackers die on the pool
  constexpr int kImageDataset = 1;
  constexpr int kRecognitions = 40;
  auto dataset = std::make_shared<FakeImageDataset>();
  dataset->targetLimit = 3;
  fixture.activate(kImageDataset, dataset);
  TrackerManager& manager = fixture.manager;

  const Layer<unsigned char> target = patch_tracker_test::targetImage("coffee.png", 180, 120);
  const Model2d model = patch_tracker_test::planarModel(target, "coffee");
  const CameraModel_<float> camera = patch_tracker_test::pinholeCamera(320, 240, 300.0f);
  const TooN::SE3<float> truth =
      lookAtPose(TooN::makeVector(0.0, 0.0, -0.5), TooN::makeVector(0.0, 0.0, 1.0), 0.0);
  const Layer<unsigned char> scene = patch_tracker_test::renderPlanar(
      target, truth, camera, tracking_test::randomImage(32, 32, 5, 70, 190));
  // A new key frame each update: trackers keep the previous one.
  fixture.makeFrame = [&] { return patch_tracker_test::makeKeyFrame(scene, camera); };

  std::atomic<bool> done{false};
  std::thread recognition([&] {
    for (int i = 0; i < kRecognitions; ++i) {
      // Every other recognition far enough from the tracked one to make a tracker.
      const TooN::SE3<float> shift(TooN::SO3<float>(),
                                   TooN::makeVector(0.6f * static_cast<float>(i % 2), 0.0f, 0.0f));
      manager.onTargetRecognized2D({kImageDataset, dataset}, shift * truth, model);
    }
    done = true;
  });
  int updates = 0;
  std::size_t mostActive = 0;
  while (!done || manager.pendingCount() > 0) {
    fixture.update();
    mostActive = std::max(mostActive, manager.trackers.size());
    FrameResult result;
    manager.collectResults(result);
    if (updates % 7 == 6) manager.stopTrackersOfTarget(kImageDataset);
    ++updates;
  }
  recognition.join();
  fixture.update();
  // Duplicates of the one rendered target do not survive a frame.
  std::size_t tracking = 0;
  for (const auto& tracker : manager.trackers) {
    EXPECT_EQ(tracker->targetId, kImageDataset);
    if (tracker->isTracking()) ++tracking;
  }
  EXPECT_LE(tracking, 1u);
  EXPECT_GT(mostActive, 0u);  // recognitions did reach the update thread
}

}  // namespace
}  // namespace velmar
