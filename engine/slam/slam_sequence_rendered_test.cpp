// The SLAM descriptor tracker over a long rendered sequence: 300 frames (ten seconds) at
// 640x480 of the room, with turns of up to 30 degrees a second, a faster stretch rendered with
// motion blur, and noise and blur on every frame. Three starts as the product makes them (the
// instant start through the factory, the two-view start through the tracker manager, a
// recognised object target on a map built from the truth), each against the renderer's true
// poses. These runs are too slow for the sanitizer build and run in the optimised tree.

#include <gtest/gtest.h>

#include "engine/slam/slam_sequence_rendered_test_support.h"

namespace velmar {
namespace {

using namespace slam_sequence_rendered_test;

TEST(SlamSequencePathTest, TurnsAtMostThirtyDegreesASecondAndHasAFasterStretch) {
  double maxTurn = 0.0;
  double maxSpeed = 0.0;
  double slowSpeed = 0.0;
  for (int i = 1; i < kFrames; ++i) {
    const double t = i * kFrameSeconds;
    const TooN::SE3<float> a = pathPose(t - kFrameSeconds);
    const TooN::SE3<float> b = pathPose(t);
    maxTurn = std::max(maxTurn, rotationErrorDeg(b, a) / kFrameSeconds);
    const double speed = TooN::norm(pathCentre(t) - pathCentre(t - kFrameSeconds)) / kFrameSeconds;
    maxSpeed = std::max(maxSpeed, speed);
    if (t < kFastStart) slowSpeed = std::max(slowSpeed, speed);
  }
  EXPECT_LE(maxTurn, 30.0);
  EXPECT_GE(maxTurn, 28.0);
  EXPECT_GE(maxSpeed, 2.5 * slowSpeed);
}

}  // namespace
}  // namespace velmar
