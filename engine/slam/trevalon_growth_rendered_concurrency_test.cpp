// End to end on a rendered room: the mapper grows a two-key-frame ground-truth start from key
// frames rendered at their true poses along a path; its points are checked against the
// rendered surfaces. Synchronous alone, and on the worker pool with a tracker-like thread.

#include <gtest/gtest.h>

#include "engine/slam/trevalon_growth_rendered_test_support.h"

namespace velmar {
namespace {

using namespace trevalon_growth_rendered_test;

// The pooled mapper, with a tracker thread updating the window and publishing copies, against
// the synchronous one on the same path. A half-size image keeps the two runs short enough for
// the sanitizers; the long test below compares the full-size runs.
TEST(RenderedGrowthConcurrencyTest, PooledMapperWithATrackerThreadMatchesTheSynchronousRun) {
  const CameraModel_<float> camera = roomCamera(0.5f);
  const RoomRun reference = runRoom(camera, 12, 6, true, kOwner, {});
  const RoomRun pooled = runRoom(camera, 12, 6, false, kOwner + 1, trackerLoop);
  EXPECT_GE(reference.insertedOnPath, 4);
  EXPECT_NEAR(pooled.insertedOnPath, reference.insertedOnPath, 1);
  EXPECT_NEAR(pooled.initialisedPoints, reference.initialisedPoints,
              reference.initialisedPoints / 20 + 5);
  EXPECT_EQ(pooled.insertedWithoutPoints, 0);
  EXPECT_EQ(pooled.insertedStill, 0);
  EXPECT_TRUE(pooled.fixedPosesKept);
  EXPECT_NEAR(pooled.within2Percent, reference.within2Percent, 0.03);
}

}  // namespace
}  // namespace velmar
