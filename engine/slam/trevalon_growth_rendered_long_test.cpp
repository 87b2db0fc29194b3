// End to end on a rendered room: the mapper grows a two-key-frame ground-truth start from key
// frames rendered at their true poses along a path; its points are checked against the
// rendered surfaces. Synchronous alone, and on the worker pool with a tracker-like thread.

#include <gtest/gtest.h>

#include "engine/slam/trevalon_growth_rendered_test_support.h"

namespace velmar {
namespace {

using namespace trevalon_growth_rendered_test;

TEST(TrevalonGrowthRenderedLong, PooledRunReachesTheSynchronousCounts) {
  const RoomRun reference = runRoom(roomCamera(), 25, 10, true, kOwner, {});
  const RoomRun pooled = runRoom(roomCamera(), 25, 10, false, kOwner + 1, trackerLoop);
  EXPECT_NEAR(pooled.insertedOnPath, reference.insertedOnPath, 1);
  EXPECT_NEAR(pooled.initialisedPoints, reference.initialisedPoints,
              reference.initialisedPoints / 20 + 5);
  // The tracker-like thread runs beside the pool: on a loaded machine one key frame may be
  // inserted before the mapper has made points for it (seen once, with the ThreadSanitizer
  // tree's tests running beside this one); the synchronous run makes none.
  EXPECT_EQ(reference.insertedWithoutPoints, 0);
  EXPECT_LE(pooled.insertedWithoutPoints, 1);
  EXPECT_EQ(pooled.insertedStill, 0);
  EXPECT_TRUE(pooled.fixedPosesKept);
  EXPECT_GE(pooled.within2Percent, 0.9);
  EXPECT_LE(pooled.medianError, 0.005);
  EXPECT_LE(pooled.keyFramesAfterRevisit, pooled.keyFramesAfterPath + 3);
}

}  // namespace
}  // namespace velmar
