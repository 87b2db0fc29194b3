#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "engine/tracking/tracker_manager.h"
#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar {
namespace {

using tracker_manager_test::FakeImageDataset;
using tracker_manager_test::FakeTracker;
using tracker_manager_test::ManagerFixture;

// Recognitions arrive on their own thread while the update thread activates, runs, retires
// and stops trackers, and lost trackers are destroyed on the worker pool. Run under
// ThreadSanitizer, this shows that the callbacks touch no tracker state but the published
// snapshot and the pending list.
TEST(TrackerManagerConcurrency, RecognitionsWhileTheUpdateThreadRuns) {
  ManagerFixture fixture;
  fixture.settings.synchronous = false;  // retired trackers die on the pool
  constexpr int kImageDataset = 1;
  constexpr int kRecognitions = 300;
  auto dataset = std::make_shared<FakeImageDataset>();
  dataset->targetLimit = 3;
  fixture.activate(kImageDataset, dataset);
  TrackerManager& manager = fixture.manager;
  manager.factory.patchTrackerHook = [](const PatchTrackerRequest& request) {
    return std::make_shared<FakeTracker>(kPatchTracker, request.datasetId, request.name);
  };

  std::atomic<bool> done{false};
  std::thread recognition([&] {
    Model2d model;
    model->info.name = "poster";
    for (int i = 0; i < kRecognitions; ++i) {
      const TooN::SE3<float> pose(TooN::SO3<float>(),
                                  TooN::makeVector(0.0f, 0.0f, 1.0f + 0.7f * (i % 4)));
      manager.onTargetRecognized2D({kImageDataset, dataset}, pose, model);
    }
    done = true;
  });
  int updates = 0;
  while (!done || manager.pendingCount() > 0) {
    fixture.update();
    FrameResult result;
    manager.collectResults(result);
    // Lose trackers now and then, and drop the whole dataset's trackers sometimes.
    if (!manager.trackers.empty() && updates % 3 == 0) manager.trackers.front()->stop();
    if (updates % 17 == 0) manager.stopTrackersOfTarget(kImageDataset);
    ++updates;
  }
  recognition.join();
  fixture.update();
  EXPECT_LE(manager.trackers.size(), static_cast<std::size_t>(kRecognitions));
  for (const auto& tracker : manager.trackers) EXPECT_EQ(tracker->targetId, kImageDataset);
}

}  // namespace
}  // namespace velmar
