// End to end on a rendered room with true poses: which key frames the external-pose mapper
// pairs, how well point extension measures new points in them, and whole runs from the
// tracker manager through the factory's hook, the external-pose tracker and its mapper.

#include <gtest/gtest.h>

#include "engine/slam/ep_trevalon_rendered_test_support.h"

namespace velmar {
namespace {

using namespace ep_trevalon_rendered_test;

class EPTrevalonRenderedConcurrencyTest : public EPTrevalonRenderedTest {};

// 150 frames of two views 12 cm apart with their true poses as platform poses: the initialiser
// hands over at the first frame, the factory's hook gives the tracker its mapper, and the
// exported cloud grows accurate and free of repeats.
TEST_F(EPTrevalonRenderedConcurrencyTest, TrackerManagerRunExportsAnAccurateCloud) {
  const RenderedRun images(*scene_, 150, 2);
  const ManagerRun run = runThroughManager(*scene_, images, true);
  ASSERT_TRUE(run.trackerMade);
  ASSERT_TRUE(run.mapperMade);
  EXPECT_TRUE(run.trackerTracking);
  // Measured: about 310 points, median 0.8 %, 95th percentile 8 %. The tail is the
  // initialisation rule at 320 x 240, not wrong matches (the observation rays of nearly every
  // point meet the wall within 6 cm of each other). A point leaves the map as soon as two
  // observation pairs pass the parallax test, so its parallax sits just above the bound:
  // - about 60 points leave on two 2-degree pairs (cameras 1.4 to 3.5 apart in world z):
  //   median error 5.5 %, since the walls are 3.7 from the cameras in z and only points
  //   placed 0.2 or more in front of them pass that test;
  //   2 degrees are about 9 px of disparity here, so a pixel of corner placement is 11 %;
  // - the others leave on 5-degree pairs (about 22 px): median 0.6 %, 95th percentile 3.3 %.
  // The 640 x 480 run (EPTrevalonRenderedLongTest, too slow for the sanitizer build) exports
  // about 590 points, median 0.4 %, 95th percentile 1.4 %.
  expectSoundRun(run, 250, 0.01, 0.10);
}

// The mapper's batches on the worker pool while the caller reads the tracker's cloud and the
// summary: the same frames export as many points as without the pool, just as accurately.
// The first 15 frames of the 150-frame path at 320 x 240 (about 160 points) keep the run
// short under ThreadSanitizer.
TEST_F(EPTrevalonRenderedConcurrencyTest, PoolRunExportsAsTheSynchronousRunDoes) {
  const RenderedRun images(*scene_, 15, 2, qvgaCamera(), 150);
  const ManagerRun synchronous = runThroughManager(*scene_, images, true, true);
  const ManagerRun pooled = runThroughManager(*scene_, images, true, false);
  ASSERT_TRUE(pooled.mapperMade);
  EXPECT_GE(synchronous.exported, 100u);
  expectPoolRunLike(pooled, synchronous);
  expectSoundRun(pooled, 0, 0.01, 0.10);
}

// One view per frame still maps (against pending key frames); without the hook the tracker only
// follows the platform's poses.
TEST_F(EPTrevalonRenderedConcurrencyTest, TrackerManagerRunWithOneViewOrWithoutTheHook) {
  const RenderedRun images(*scene_, 30, 1);
  const ManagerRun single = runThroughManager(*scene_, images, true);
  ASSERT_TRUE(single.trackerMade);
  EXPECT_GT(single.exported, 0u);
  EXPECT_LE(single.medianRelativeError, 0.01);

  const ManagerRun withoutHook = runThroughManager(*scene_, images, false);
  ASSERT_TRUE(withoutHook.trackerMade);
  EXPECT_FALSE(withoutHook.mapperMade);
  EXPECT_TRUE(withoutHook.trackerTracking);
  EXPECT_EQ(withoutHook.cloud, 0u);
  EXPECT_TRUE(withoutHook.notified.empty());
  EXPECT_FLOAT_EQ(withoutHook.lastPoseX, single.lastPoseX);
}

}  // namespace
}  // namespace velmar
