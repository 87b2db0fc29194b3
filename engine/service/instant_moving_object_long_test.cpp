// Instant tracking with a still camera over a textured floor while a textured box slides to
// and fro across the view: the pose follows the static floor, not the box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/service/instant_start_test_support.h"

namespace velmar {
namespace {

using namespace instant_start_test;

TooN::Vector<3, float> centreOf(const TooN::SE3<float>& pose) {
  return -(pose.get_rotation().inverse() * pose.get_translation());
}

// 150 frames, one reading each; a box standing on the floor 1 m below the camera crosses the
// view twice (its features at the start lie on the start plane, so they move against the map).
// Measured against the first tracked pose, the camera must stay within 1 degree and 1 % of the
// scene depth (about 1). Before the pose fit was robust the 0.4 m box turned it 2.8 degrees and
// moved it 6 % of the depth.
TEST(InstantMovingObject, StillCameraStaysStillWhileABoxMoves) {
  Scene floor;
  std::string error;
  ASSERT_TRUE(rendered_scene_test::addPhotoFloor(floor, error)) << error;
  const TooN::SE3<float> truth = overFloor(0.0, 0.0, 1.0, 0.3);
  for (const double side : {0.3, 0.4}) {
    SCOPED_TRACE(side);
    InstantRun run;
    bool haveFirst = false;
    TooN::SE3<float> first;
    double worstDegrees = 0.0;
    double worstCentre = 0.0;
    for (int i = 0; i < 150; ++i) {
      SCOPED_TRACE(i);
      Scene scene = floor;
      const double x = -0.5 + (i % 75) / 74.0;
      ASSERT_TRUE(addBox(scene, makeVector(x - side / 2, -0.1, -0.45),
                         makeVector(side, side, 0.45), error))
          << error;
      run.frame(rendered_scene_test::render(scene, vgaCamera(), truth, nullptr),
                reading(truth, 1.0f));
      if (i == 0) continue;  // the first delivery's working size cancels the start
      ASSERT_NE(run.tracker(), nullptr);
      ASSERT_TRUE(run.tracker()->isTracking());
      const TooN::SE3<float> estimate = run.tracker()->currentPose();
      if (!haveFirst) {
        first = estimate;
        haveFirst = true;
        continue;
      }
      const double degrees = rendered_scene_test::rotationAngleDeg(
          estimate.get_rotation() * first.get_rotation().inverse());
      const TooN::Vector<3, float> d = centreOf(estimate) - centreOf(first);
      worstDegrees = std::max(worstDegrees, degrees);
      worstCentre = std::max(worstCentre, static_cast<double>(std::sqrt(d * d)));
    }
    std::printf("still camera, moving %.1f m box: worst %.3f degrees, %.4f of the height\n", side,
                worstDegrees, worstCentre);
    EXPECT_LE(worstDegrees, 1.0);
    EXPECT_LE(worstCentre, 0.01);
  }
}

}  // namespace
}  // namespace velmar
