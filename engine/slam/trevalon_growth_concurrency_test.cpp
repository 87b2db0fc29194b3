/*
 * Grows a map of a synthetic wall from two fixed key frames at true poses and checks that a mapper
 * working on the shared pool, beside a tracker thread, ends close to a synchronous run. The run
 * seeds the map and hands it to the mapper, then feeds frames along a path, at a standstill and
 * back over the start, waiting for the mapper's pool tasks around each one. Counts taken between
 * these phases and the errors of the final points go into a result struct, which the test holds to
 * fixed bounds and to the synchronous run. The map and the sliding window are shared by the mapper
 * and the tracker thread, so that thread is stopped and joined before the final measurements.
 */
#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "engine/configuration/trevalon_configuration.h"
#include "engine/initialization/two_view_geometry.h"
#include "engine/initialization/two_view_points.h"
#include "engine/initialization/two_view_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/slam/map_growth_test_support.h"
#include "engine/slam/slam_test_support.h"
#include "engine/slam/sliding_window.h"
#include "engine/slam/trevalon.h"

namespace velmar {
namespace {

using slam_test::SyntheticScene;
using Vector3 = TooN::Vector<3, float>;

constexpr int kOwner = 6201;

Vector3 vec(float x, float y, float z) { return TooN::makeVector(x, y, z); }

// The reader is a temporary that ends with the statement, so a caller holds no guard on the map
// once it has the count.
int keyFrameCount(Map& map) { return static_cast<int>(MapReader(map).keyFrames().size()); }
int pointCount(Map& map) { return static_cast<int>(MapReader(map).mapPoints().size()); }

// ---------------------------------------------------------------------------------------------
// The Jacobian test's constants.

// ---------------------------------------------------------------------------------------------
// Re-finding the map's points in a new key frame.

// ---------------------------------------------------------------------------------------------
// The adjustment's gauge.

// ---------------------------------------------------------------------------------------------
// New points.

// ---------------------------------------------------------------------------------------------
// Local adjustment, bad points and redundant key frames.

struct AdjustmentFixture {
  SyntheticScene scene = SyntheticScene::wall(14, 9, 0.3f, 5.0f, 1.5f);
  Map map;
  Trevalon mapper{&map, nullptr, true, kOwner};
  std::vector<KeyFrame> frames;
  std::vector<MapPoint> points;
  int summaries = 0;

  explicit AdjustmentFixture(int count = 8) {
    for (int i = 0; i < count; ++i) {
      frames.push_back(scene.frameAt(
          SyntheticScene::poseAt(vec(0.4f * static_cast<float>(i), 0.0f, 0.0f))));
    }
    points = scene.seed(map, frames, scene.allIndexes());
    mapper.firstKeyFrame = frames.front();
    mapper.latestKeyFrame = frames.back();
    mapper.setMapInfoCallback([this](CachedMapInfo&) { ++summaries; });
  }
};

// ---------------------------------------------------------------------------------------------
// Novelty and insertion.

struct InsertionFixture {
  SyntheticScene scene = SyntheticScene::wall(14, 9, 0.3f, 5.0f, 0.5f);
  Map map;
  Trevalon mapper{&map, nullptr, true, kOwner};
  std::vector<KeyFrame> frames;
  std::vector<MapPoint> points;

  // Two key frames in the map seeing the listed points (all when empty).
  explicit InsertionFixture(const std::vector<int>& listed = {}, bool initialised = true) {
    frames.push_back(scene.frameAt(SyntheticScene::poseAt(vec(0.0f, 0.0f, 0.0f))));
    frames.push_back(scene.frameAt(SyntheticScene::poseAt(vec(0.4f, 0.0f, 0.0f))));
    points = scene.seed(map, frames, listed.empty() ? scene.allIndexes() : listed, initialised);
    mapper.firstKeyFrame = frames.front();
    mapper.latestKeyFrame = frames.back();
    mapper.initialized = true;
  }
};

}  // namespace
}  // namespace velmar

namespace velmar {
namespace {

// ---------------------------------------------------------------------------------------------
// End to end: the mapper alone grows a ground-truth start along a path.

struct GrowthRun {
  int inserted = 0;
  int insertedOnPath = 0;
  int insertedStill = 0;
  // Counts path frames only: those that entered while the map's total of points did not rise.
  int insertedWithoutPoints = 0;
  int keyFramesAfterPath = 0;
  int keyFramesAfterStill = 0;
  int keyFramesAfterRevisit = 0;
  int initialisedPoints = 0;
  double within2Percent = 0.0;
  // Starts at a failing value, as does the share above, so a run that measures no point cannot
  // pass the accuracy bounds.
  double medianError = 1.0;
  bool fixedPosesKept = false;
  bool initialized = false;
};

// A long wall at depth about 1.2 along a 3 m path; key frames every 0.1 from a two-key-frame
// start at true poses. `tracker` (may be empty) runs meanwhile on another thread.
GrowthRun runGrowth(bool synchronous, int owner, const std::function<void(std::atomic<bool>&, Map&,
                                                                        SlidingWindow&)>& tracker) {
  const SyntheticScene scene = SyntheticScene::wall(76, 12, 0.06f, 1.2f, 1.25f, 0.15f, 9);
  Map map;
  SlidingWindow window(&map);
  // Declared after the map and the window it points to, so it is destroyed before them.
  Trevalon mapper(&map, &window, synchronous, owner);
  auto poseAt = [](float x) { return SyntheticScene::poseAt(TooN::makeVector(x, 0.0f, 0.0f)); };
  const KeyFrame first = scene.frameAt(poseAt(0.0f));
  const KeyFrame second = scene.frameAt(poseAt(0.1f));
  // The start map gets only scene points that project into both key frames, so each seeded point
  // has two views.
  std::vector<int> shared;
  for (int i = 0; i < static_cast<int>(scene.points.size()); ++i) {
    std::array<float, 2> a;
    std::array<float, 2> b;
    if (scene.pixelOf(first.camFromWorld(), static_cast<std::size_t>(i), a) &&
        scene.pixelOf(second.camFromWorld(), static_cast<std::size_t>(i), b)) {
      shared.push_back(i);
    }
  }
  scene.seed(map, {first, second}, shared);
  first.setFixed(true);
  second.setFixed(true);
  // Copies taken before any frame is fed, for the comparison at the end of the run.
  const TooN::SE3<float> firstPose = first.camFromWorld();
  const TooN::SE3<float> secondPose = second.camFromWorld();
  mapper.firstKeyFrame = first;
  mapper.latestKeyFrame = second;
  mapper.initialized = true;
  {
    // The block ends the writer before the tracker thread starts and the first frame is fed.
    MapWriter writer(map);
    writer.buildForest(writer.mapPoints(), 4, -1);
  }

  std::atomic<bool> stop{false};
  std::thread trackerThread;
  // The thread uses this function's locals by reference, so it must be joined before they go out
  // of scope.
  if (tracker) trackerThread = std::thread([&] { tracker(stop, map, window); });

  // Tasks are told apart by owner id, so waiting here ignores other work on the shared pool.
  auto owned = [owner](const PoolTaskData& task) { return task.ownerId == owner; };
  auto drain = [&] {
    // Both checks are needed: a task that has left the queue may still be running.
    while (slam_test::enginePool().anyQueuedTask(1, owned) ||
           slam_test::enginePool().anyUnfinishedCurrentTask(1, owned)) {
      std::this_thread::yield();
    }
  };
  GrowthRun run;
  bool onPath = true;
  auto feed = [&](float x) {
    const KeyFrame frame = scene.frameAt(poseAt(x));
    const int pointsBefore = pointCount(map);
    const int framesBefore = keyFrameCount(map);
    drain();
    mapper.addKeyFrame(frame);
    // In a pooled run addKeyFrame may leave work behind; the counts below mean something only once
    // it is done.
    drain();
    // Either sign is enough. If one key frame enters and another is removed, the total stays level
    // but the lookup still finds the new one.
    if (keyFrameCount(map) > framesBefore || MapReader(map).hasKeyFrame(frame)) {
      ++run.inserted;
      if (onPath && pointCount(map) <= pointsBefore) ++run.insertedWithoutPoints;
    }
  };
  // Positions run from 0.2 to 2.6 (k = 24), continuing the 0.1 spacing of the start frames at 0
  // and 0.1.
  for (int k = 0; k < 25; ++k) feed(0.2f + 0.1f * static_cast<float>(k));
  run.keyFramesAfterPath = keyFrameCount(map);
  run.insertedOnPath = run.inserted;
  onPath = false;
  // The same position as the last path frame, so these views bring nothing new.
  for (int k = 0; k < 3; ++k) feed(2.6f);
  run.keyFramesAfterStill = keyFrameCount(map);
  run.insertedStill = run.inserted - run.insertedOnPath;
  // Goes back over 0 to 0.45 in half steps: even k fall on earlier positions, odd k between them.
  for (int k = 0; k < 10; ++k) feed(0.05f * static_cast<float>(k));
  run.keyFramesAfterRevisit = keyFrameCount(map);
  // Must come before the join, since the tracker loops until it sees the flag.
  stop = true;
  if (trackerThread.joinable()) trackerThread.join();
  drain();

  MapReader reader(map);
  // Compared exactly, without a tolerance: a fixed key frame must not move at all.
  run.fixedPosesKept = first.camFromWorld().ln() == firstPose.ln() &&
                       second.camFromWorld().ln() == secondPose.ln();
  run.initialized = mapper.initialized;
  std::vector<double> errors;
  for (const MapPoint& point : reader.mapPoints()) {
    if (point->bad || !point->isInitialized) continue;
    // The true position is the nearest scene point with the same descriptor, as a descriptor alone
    // need not be unique. A point whose descriptor matches none is left out of the errors.
    std::size_t truth = 0;
    float best = std::numeric_limits<float>::max();
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
      if (scene.descriptors[i] != point->descriptor) continue;
      const float distance = TooN::norm(scene.points[i] - point.worldPos());
      if (distance < best) {
        best = distance;
        truth = i;
      }
    }
    if (best == std::numeric_limits<float>::max()) continue;
    // Depth error along the ray of the first observer.
    const KeyFrame& observer = reader.observationsOfPoint(point).begin()->first;
    // The error is the distance to the true point over that point's depth in this camera: 0.012
    // off at depth 1.2 gives 0.01.
    const float depth = (observer.camFromWorld() * scene.points[truth])[2];
    errors.push_back(static_cast<double>(best / depth));
  }
  run.initialisedPoints = static_cast<int>(errors.size());
  if (!errors.empty()) {
    std::sort(errors.begin(), errors.end());
    // The upper middle for an even count: index 2 of 4.
    run.medianError = errors[errors.size() / 2];
    const auto good = std::count_if(errors.begin(), errors.end(), [](double e) { return e < 0.02; });
    run.within2Percent = static_cast<double>(good) / static_cast<double>(errors.size());
  }
  return run;
}

// At least 20 of the 25 path frames must enter, and the ten revisiting frames may leave at most
// two more key frames than the path did.
void expectGoodGrowth(const GrowthRun& run) {
  EXPECT_GE(run.insertedOnPath, 20);
  EXPECT_EQ(run.insertedStill, 0);
  EXPECT_EQ(run.insertedWithoutPoints, 0);
  EXPECT_GE(run.within2Percent, 0.9);
  EXPECT_LT(run.medianError, 0.005);
  EXPECT_TRUE(run.fixedPosesKept);
  EXPECT_EQ(run.keyFramesAfterStill, run.keyFramesAfterPath);
  EXPECT_LE(run.keyFramesAfterRevisit, run.keyFramesAfterPath + 2);
}

TEST(MapGrowthConcurrencyTest, PooledMapperWithATrackerThread) {
  // Runs to its end before the pooled run starts, with no tracker; the pooled run takes another
  // owner id.
  const GrowthRun reference = runGrowth(true, kOwner, nullptr);
  const GrowthRun pooled = runGrowth(false, kOwner + 1, [](std::atomic<bool>& stop, Map& map,
                                                           SlidingWindow& window) {
    while (!stop) {
      TooN::SE3<float> pose;
      {
        // The reader is released before the window is updated, so the loop does not hold it
        // through the rest of the pass.
        MapReader reader(map);
        if (!reader.keyFrames().empty()) pose = reader.keyFrames().back().camFromWorld();
      }
      window.updateAround(pose, window.inlierMapPoints());
      for (const std::shared_ptr<SDTrackingPoint>& point : window.trackingPointList()) {
        point->isInlier = true;
        point->publish();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  expectGoodGrowth(pooled);
  EXPECT_NEAR(pooled.inserted, reference.inserted, 2);
  // The tolerance grows with the map: 400 reference points allow a difference of 45.
  EXPECT_NEAR(pooled.initialisedPoints, reference.initialisedPoints,
              reference.initialisedPoints / 10 + 5);
}

}  // namespace
}  // namespace velmar
