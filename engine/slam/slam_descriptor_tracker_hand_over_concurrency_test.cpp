// The SLAM descriptor tracker's key-frame hand-over to its mapper on the engine's pool.

#include <gtest/gtest.h>

#include "engine/slam/slam_descriptor_tracker_test_support.h"

namespace velmar {
namespace {

using namespace slam_descriptor_tracker_test;

// New-area fraction on a 600 x 480 camera (120 cells): exactly 0.15 requests no key frame by
// itself, and exactly 0.1 does not start the uninitialised map's early hand-over.
TEST_F(TrackerFixture, NewAreaThresholdsAreStrict) {
  struct Case {
    bool mapInitialized;
    int newCells;
    bool handsOver;
  };
  for (const Case& c : {Case{true, 18, false}, Case{true, 19, true}, Case{false, 12, false},
                        Case{false, 13, true}}) {
    HandMap map;
    auto tracker = make(&map.map, {kSlamTrackerAfterInitialization, 14, true, false, 43});
    tracker->start(camera(600, 480), planeStart());
    ASSERT_EQ(tracker->coverageGrid.width * tracker->coverageGrid.height, 120);
    KeyFrame frame;
    frame.setCameraModel(camera(600, 480));
    for (int cell = 0; cell < c.newCells; ++cell) {
      InterestPoint feature;
      feature.coordsPixel = {25.0f + 50.0f * static_cast<float>(cell % 12),
                             24.0f + 48.0f * static_cast<float>(cell / 12)};
      frame->features.push_back(feature);
      frame->features.push_back(feature);
    }
    // Covered cells (two tracked points) do not count.
    tracker->coverageGrid.row(9)[11] = 2;
    InterestPoint covered;
    covered.coordsPixel = {575.0f, 470.0f};
    frame->features.push_back(covered);
    ASSERT_DOUBLE_EQ(tracker->newAreaFraction(frame), c.newCells / 120.0);

    tracker->currentKeyFrame = frame;
    tracker->mapper.info.mapInitialized = c.mapInitialized;
    tracker->poseFound = true;
    tracker->descInliersEstablished = {40, 40, 40, 40};
    LaneBlocker blocker;
    tracker->keyFrameDecision();
    auto addKeyFrame = [](const PoolTaskData& task) {
      return task.ownerId == 43 && task.name == Trevalon::kAddKeyFrameName;
    };
    EXPECT_EQ(slam_test::enginePool().anyQueuedTask(Trevalon::kLane, addKeyFrame), c.handsOver)
        << c.mapInitialized << " " << c.newCells;
    slam_test::enginePool().removeQueuedTasks(Trevalon::kLane, addKeyFrame);
  }
}

}  // namespace
}  // namespace velmar
