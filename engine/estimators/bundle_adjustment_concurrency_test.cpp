#include <gtest/gtest.h>

#include "engine/estimators/bundle_adjustment_test_support.h"

namespace velmar {
namespace {

using namespace bundle_adjustment_test;

// The caller's read hold is held; another thread already waits to upgrade its own read hold,
// so the write-back cannot upgrade: the lock's error leaves the call with nothing written.
TEST(BundleAdjustmentTest, GlobalAdjustmentMeetingAnotherUpgradeWritesNothing) {
  SyntheticMap scene;
  makeSyntheticMap(scene, 3, 20, 13);
  perturb(scene, 14);
  scene.points[0]->bad = false;
  std::vector<TooN::SE3<float>> poses;
  for (const KeyFrame& keyFrame : scene.keyFrames) poses.push_back(keyFrame.camFromWorld());
  const TooN::Vector<3, float> position = scene.points[3].worldPos();

  BundleBaal bundle;
  {
    auto hold = std::make_unique<MapReader>(scene.map);
    std::atomic<bool> readerHolds{false};
    std::thread upgrader([&] {
      MapReader reader(scene.map);
      readerHolds.store(true);
      MapWriter writer(scene.map);  // waits until the caller's read hold is gone
    });
    while (!readerHolds.load() || scene.map.waitingCount() == 0) std::this_thread::yield();
    EXPECT_THROW(bundle.bundleAdjustGlobal(scene.map), std::logic_error);
    hold.reset();
    upgrader.join();
  }
  for (std::size_t i = 0; i < poses.size(); ++i) {
    EXPECT_TRUE(samePose(scene.keyFrames[i].camFromWorld(), poses[i])) << i;
  }
  EXPECT_EQ(TooN::norm(scene.points[3].worldPos() - position), 0.0f);
  EXPECT_TRUE(scene.map.pendingOutliers().empty());
  for (const MapPoint& point : scene.points) EXPECT_FALSE(point->bad);
}

// A run that only a stop request ends: zero tolerances, no limit on invalid steps, noisy
// observations and a large iteration count.
void prepareEndlessRun(BundleBaal& bundle) {
  bundle.iterations = 100000;
  SolverOptions& options = bundle.solverOptions;
  options.gradientTolerance = 0.0f;
  options.parameterTolerance = 0.0f;
  options.absoluteStepTolerance = 0.0f;
  options.costThreshold = 0.0f;
  options.functionTolerance = 0.0f;
  options.maxConsecutiveInvalidSteps = INT_MAX;
}

// Runs a local adjustment on a worker thread and stops it from this one once the solve has
// started. Returns the worker's summary.
SolverSummary adjustAndStop(SyntheticMap& scene, BundleBaal& bundle) {
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    MapWriter hold(scene.map);
    bundle.bundleAdjustLocal(allKeyFrames(scene), allPoints(scene), scene.map, false, false,
                             true);
    finished.store(true);
  });
  while (!bundle.isMinimizing() && !finished.load()) std::this_thread::yield();
  bundle.requestStop();
  worker.join();
  return bundle.solverOptions.summary;
}

TEST(BundleAdjustmentStopTest, StopFromAnotherThreadEndsTheSolveWithItsPartialResult) {
  SyntheticMap scene;
  makeSyntheticMap(scene, 3, 30, 15, 0.5f);
  perturb(scene, 16);
  const TooN::SE3<float> start = scene.keyFrames[2].camFromWorld();
  const float startError = worstReprojectionError(scene.map);

  BundleBaal bundle;
  prepareEndlessRun(bundle);
  const SolverSummary summary = adjustAndStop(scene, bundle);
  EXPECT_EQ(summary.status, kUnfinished);
  EXPECT_GE(summary.iterations, 1);
  EXPECT_LT(summary.iterations, 100000);
  EXPECT_LT(summary.finalCost, summary.initialCost);
  EXPECT_FALSE(bundle.isMinimizing());
  // The partial result is in the map.
  EXPECT_FALSE(samePose(scene.keyFrames[2].camFromWorld(), start));
  EXPECT_LT(worstReprojectionError(scene.map), startError);
}

TEST(BundleAdjustmentStopTest, StopWhileIdleDoesNotReachTheNextRun) {
  SyntheticMap scene;
  makeSyntheticMap(scene, 4, 40, 17);
  perturb(scene, 18);
  std::vector<TooN::SE3<float>> poses;
  for (const KeyFrame& keyFrame : scene.keyFrames) poses.push_back(keyFrame.camFromWorld());
  std::vector<TooN::Vector<3, float>> positions;
  for (const MapPoint& point : scene.points) positions.push_back(point.worldPos());

  BundleBaal bundle;
  SolverSummary summaries[2];
  for (const bool requestFirst : {false, true}) {
    for (std::size_t i = 0; i < poses.size(); ++i) scene.keyFrames[i].setCamFromWorld(poses[i]);
    for (std::size_t j = 0; j < positions.size(); ++j) scene.points[j].setWorldPos(positions[j]);
    // The first run leaves its minimiser behind; the request lands on it while nothing runs.
    if (requestFirst) bundle.requestStop();
    {
      MapWriter hold(scene.map);
      bundle.bundleAdjustLocal(allKeyFrames(scene), allPoints(scene), scene.map, false, false,
                               true);
    }
    summaries[requestFirst ? 1 : 0] = bundle.solverOptions.summary;
  }
  EXPECT_GT(summaries[0].iterations, 2);
  EXPECT_EQ(summaries[1].iterations, summaries[0].iterations);
  EXPECT_EQ(summaries[1].status, summaries[0].status);
  EXPECT_EQ(summaries[1].finalCost, summaries[0].finalCost);
}

TEST(BundleAdjustmentStopTest, RepeatedStopsFromAnotherThread) {
  SyntheticMap scene;
  makeSyntheticMap(scene, 3, 15, 19, 0.5f);
  BundleBaal bundle;
  prepareEndlessRun(bundle);
  for (int round = 0; round < 20; ++round) {
    perturb(scene, 20 + static_cast<unsigned>(round));
    const SolverSummary summary = adjustAndStop(scene, bundle);
    ASSERT_LT(summary.iterations, 100000) << round;
  }
}

}  // namespace
}  // namespace velmar
