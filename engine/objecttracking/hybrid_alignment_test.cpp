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

// The camera held at the first pose of the sequence while the user aligns the box.
TEST_F(HybridAlignmentTest, VerifiesThenTracksLosesUnderOcclusionAndReturns) {
  const Layer<unsigned char> still = render(sequencePose(0));
  runAlignmentSequence(
      28, 9, 19, [&](int) { return still; }, [](int) { return sequencePose(0); });
}

}  // namespace
}  // namespace velmar
