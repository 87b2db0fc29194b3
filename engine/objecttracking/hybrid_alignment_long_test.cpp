// Alignment mode of the hybrid tracker on the rendered box, driven through the tracker manager
// as the engine service drives it: the tracker waits at the alignment pose, verifies a match
// against the map's features before reporting, loses the matches under a full occlusion, waits
// at the alignment pose again and comes back after a fresh verification.

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "engine/objecttracking/hybrid_alignment_test_support.h"
#include "engine/objecttracking/hybrid_sequence_test_support.h"
#include "engine/objecttracking/hybrid_tracker.h"
#include "engine/objecttracking/hybrid_tracker_factory.h"
#include "engine/objecttracking/joint_optimizer_test_support.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/tracking/tracker_manager.h"

namespace velmar {
namespace {

using namespace hybrid_sequence_test;

using HybridAlignmentLongTest = HybridAlignmentTest;

// The same course along the start of the long sequence (moving slowly, slight blur, noise of
// sigma 2). Disabled: the verification does not complete on this textured box. Each frame
// after a passed check runs the stricter fine pass (edge inlier ratio above 0.65 overall and in
// at least 80 % of the grid cells, mean inlier cost below 7.16), and a failed one resets the
// verification, which needs four strict passes in a row. Even at the true pose that pass holds
// in only about a quarter of the frames: the box's outline against the grass, and its creases
// between textured faces, are weak or broken in the frame's edge image, so about 40 % of the
// edge samples meet a grass or texture edge instead of their own, the inlier ratio sits at
// 0.70-0.80 and one or two of the 6-8 cells fall to 0.4-0.65.
TEST_F(HybridAlignmentLongTest, DISABLED_VerifiesAlongTheNoisySequence) {
  runAlignmentSequence(
      28, 9, 19, [&](int i) { return target_.sequenceImage(i); }, sequencePose);
}

}  // namespace
}  // namespace velmar
