// End to end on a rendered room with true poses: which key frames the external-pose mapper
// pairs, how well point extension measures new points in them, and whole runs from the
// tracker manager through the factory's hook, the external-pose tracker and its mapper.

#include <gtest/gtest.h>

#include "engine/slam/ep_trevalon_rendered_test_support.h"

namespace velmar {
namespace {

using namespace ep_trevalon_rendered_test;

class EPTrevalonRenderedLongTest : public EPTrevalonRenderedTest {};

// 150 frames of two views at 640 x 480: enough disparity for the 2-degree pairs that a few
// pixels of corner placement no longer spoil (see above).
TEST_F(EPTrevalonRenderedLongTest, VgaRunExportsAnAccurateCloud) {
  const RenderedRun images(*scene_, 150, 2, vgaCamera());
  const ManagerRun run = runThroughManager(*scene_, images, true);
  ASSERT_TRUE(run.trackerMade);
  ASSERT_TRUE(run.mapperMade);
  EXPECT_TRUE(run.trackerTracking);
  expectSoundRun(run, 300, 0.01, 0.03);
}

// The same at 640 x 480 over the whole path.
TEST_F(EPTrevalonRenderedLongTest, VgaPoolRunExportsAsTheSynchronousRunDoes) {
  const RenderedRun images(*scene_, 150, 2, vgaCamera());
  const ManagerRun synchronous = runThroughManager(*scene_, images, true, true);
  const ManagerRun pooled = runThroughManager(*scene_, images, true, false);
  ASSERT_TRUE(pooled.mapperMade);
  expectPoolRunLike(pooled, synchronous);
  expectSoundRun(pooled, 300, 0.01, 0.03);
}

}  // namespace
}  // namespace velmar
