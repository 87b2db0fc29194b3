// The SLAM descriptor tracker end to end on a rendered room, every frame through processFrame
// and postProcess as the tracker manager drives it, against the renderer's true poses: an
// object target on a map built from the truth, and an instant start on the floor that grows
// its own map (inline, and with the mapper on the worker pool).

#include <gtest/gtest.h>

#include "engine/slam/slam_tracker_rendered_test_support.h"

namespace velmar {
namespace {

using namespace slam_tracker_rendered_test;

// The same start with the mapper's tasks on the worker pool while the tracker runs.
TEST(SlamTrackerConcurrencyTest, InstantStartWithTheMapperOnThePool) {
  int keyFrames = 0;
  bool initialized = false;
  const RunStats stats = runInstantStart(false, 30, keyFrames, initialized);
  ASSERT_GT(stats.frames, 0);
  const double rmse = std::sqrt(stats.sumSquaredTranslation / std::max(stats.tracked, 1));
  RecordProperty("relative_rmse", std::to_string(rmse / (stats.sumSceneDepth / stats.frames)));
  RecordProperty("key_frames", std::to_string(keyFrames));
  EXPECT_GE(stats.tracked * 100, stats.frames * 98);
  // With the mapper on the pool, where each adjustment lands among the frames depends on
  // timing, and the error with it: 0.75 % to 2.95 % of the scene depth over repeated runs of
  // one build (the synchronous run above holds 2 %).
  EXPECT_LE(rmse / (stats.sumSceneDepth / stats.frames), 0.04);
  EXPECT_GE(keyFrames, 3);
}

}  // namespace
}  // namespace velmar
