/*
 * Checks the projection of an edge sample against values worked out by hand, and which of its
 * fields a record carries. The projection tests share one pinhole camera and use positions and
 * directions that give round pixel lengths. Fields that a call may leave alone are preset to
 * marker values, so the checks can tell a kept value from a rewritten one.
 */
#include "engine/map/edge_tracking_point.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <vector>

#include "engine/map/map_test_support.h"

namespace velmar {
namespace {

// Focal length 500 and centre (320, 240), so a point lands at 320 + 500 * x / z and 240 + 500 * y
// / z.
CameraModel_<float> pinhole() {
  CameraModel_<float> model;
  model.setIntrinsics(640, 480, {500.0f, 500.0f, 320.0f, 240.0f}, 0);
  return model;
}

TEST(EdgeTrackingPointTest, ProjectionGivesLengthAndNormal) {
  // Already of unit length but matching none of the computed normals, so finding it afterwards
  // means that project did not write one.
  const TooN::Vector<2, float> kUntouched = TooN::makeVector(0.6f, 0.8f);
  struct Case {
    const char* name;
    TooN::Vector<3, float> position;
    TooN::Vector<3, float> direction;
    bool returns;
    bool visible;
    float length;  // -1: keeps the earlier value
    TooN::Vector<2, float> normal;
  };
  // At depth 2 a step of 0.1 spans 500 * 0.1 / 2 = 25 pixels. The step of 1e-6 spans 2.5e-4
  // pixels: too short to be visible, yet above 0, so the normal is still written. Along the
  // viewing ray both points fall on one pixel and the length is exactly 0.
  const Case cases[] = {
      {"along x", TooN::makeVector(0.0f, 0.0f, 2.0f), TooN::makeVector(0.1f, 0.0f, 0.0f), true,
       true, 25.0f, TooN::makeVector(0.0f, -1.0f)},
      {"along y", TooN::makeVector(0.0f, 0.0f, 2.0f), TooN::makeVector(0.0f, 0.1f, 0.0f), true,
       true, 25.0f, TooN::makeVector(1.0f, 0.0f)},
      {"along the viewing ray", TooN::makeVector(0.0f, 0.0f, 2.0f),
       TooN::makeVector(0.0f, 0.0f, 0.5f), true, false, 0.0f, kUntouched},
      {"first point too near", TooN::makeVector(0.0f, 0.0f, 0.0005f),
       TooN::makeVector(0.1f, 0.0f, 0.0f), false, false, -1.0f, kUntouched},
      {"second point behind the camera", TooN::makeVector(0.1f, 0.0f, 0.5f),
       TooN::makeVector(0.0f, 0.0f, -1.0f), true, false, 0.0f, kUntouched},
      {"second point on the camera plane", TooN::makeVector(0.1f, 0.0f, 0.5f),
       TooN::makeVector(0.0f, 0.0f, -0.5f), true, false, 0.0f, kUntouched},
      {"projected length below 0.001 pixels", TooN::makeVector(0.0f, 0.0f, 2.0f),
       TooN::makeVector(1e-6f, 0.0f, 0.0f), true, false, 2.5e-4f, TooN::makeVector(0.0f, -1.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeTrackingPoint point;
    point.worldPos = c.position;
    point.worldLineDirection = c.direction;
    point.imageNormal = kUntouched;
    // A length of -1 cannot result from a projection; it remains only when the first point fails
    // and project returns early.
    point.projectedLength = -1.0f;
    point.isVisible = true;
    EXPECT_EQ(point.project(TooN::SE3<float>(), pinhole()), c.returns);
    EXPECT_EQ(point.isVisible, c.visible);
    // The tolerance grows with the length, 2.5e-3 for 25 pixels, but is 1e-4 for short ones, which
    // still separates 2.5e-4 from 0.
    EXPECT_NEAR(point.projectedLength, c.length, 1e-4f * std::max(1.0f, c.length));
    EXPECT_NEAR(point.imageNormal[0], c.normal[0], 1e-6f);
    EXPECT_NEAR(point.imageNormal[1], c.normal[1], 1e-6f);
    if (c.returns) {
      // Holds for the failed second points too: (0.1, 0, 0.5) lands at 320 + 100 = 420, since the
      // first projection is complete by then.
      EXPECT_NEAR(point.pixProjected[0], 320.0f + 500.0f * c.position[0] / c.position[2], 1e-3f);
      EXPECT_NEAR(point.pixProjected[1], 240.0f, 1e-3f);
    }
  }
}

TEST(EdgeTrackingPointTest, ProjectionUnderAPose) {
  // The camera turned a quarter turn about its viewing axis: an edge along world x runs
  // along image y, so its normal lies along image x.
  const TooN::SE3<float> pose(TooN::SO3<float>(TooN::makeVector(0.0f, 0.0f, 1.5707964f)),
                              TooN::makeVector(0.0f, 0.0f, 4.0f));
  EdgeTrackingPoint point;
  point.worldLineDirection = TooN::makeVector(0.08f, 0.0f, 0.0f);
  ASSERT_TRUE(point.project(pose, pinhole()));
  EXPECT_TRUE(point.isVisible);
  // The pose puts the point at depth 4, so the step of 0.08 spans 500 * 0.08 / 4 = 10 pixels, now
  // along +y, and the normal becomes (1, 0).
  EXPECT_NEAR(point.projectedLength, 10.0f, 1e-3f);
  EXPECT_NEAR(point.imageNormal[0], 1.0f, 1e-5f);
  EXPECT_NEAR(point.imageNormal[1], 0.0f, 1e-5f);
}

TEST(EdgeTrackingPointTest, RecordRoundTripKeepsThePerFrameFieldsOfTheReceiver) {
  EdgeTrackingPoint written;
  written.worldPos = TooN::makeVector(0.1f, -0.2f, 0.3f);
  written.worldLineDirection = TooN::makeVector(0.0f, 0.01f, 0.0f);
  written.score = 0.3f;
  written.modelPointIndex = 41;
  written.isVisible = true;
  written.pixFound = TooN::makeVector(5.0f, 6.0f);
  written.imageNormal = TooN::makeVector(1.0f, 0.0f);
  written.projectedLength = 12.0f;
  written.foundEdgeNormal = TooN::makeVector(0.0f, 1.0f);
  written.foundEdgeStrength = 90.0f;

  EdgeTrackingPoint read;
  // The receiver's per-frame values differ from the written ones, so a record that carried them
  // would overwrite these and fail the last four checks.
  read.imageNormal = TooN::makeVector(0.6f, -0.8f);
  read.projectedLength = 3.0f;
  read.foundEdgeNormal = TooN::makeVector(-1.0f, 0.0f);
  read.foundEdgeStrength = 7.0f;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  EXPECT_EQ(read.worldPos, written.worldPos);
  EXPECT_EQ(read.worldLineDirection, written.worldLineDirection);
  EXPECT_EQ(read.score, 0.3f);
  EXPECT_EQ(read.modelPointIndex, 41);
  EXPECT_TRUE(read.isVisible);
  EXPECT_EQ(read.pixFound, written.pixFound);
  EXPECT_EQ(read.imageNormal, TooN::makeVector(0.6f, -0.8f));
  EXPECT_EQ(read.projectedLength, 3.0f);
  EXPECT_EQ(read.foundEdgeNormal, TooN::makeVector(-1.0f, 0.0f));
  EXPECT_EQ(read.foundEdgeStrength, 7.0f);
}

}  // namespace
}  // namespace velmar
