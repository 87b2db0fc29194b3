/*
 * Tests projection and the pose Jacobian with a 640 x 480 camera: first which points count as
 * visible and what project() writes for those it rejects, then the Jacobian against values worked
 * out by hand on the optical axis and against numerical derivatives for four lens models.
 */
#include "engine/map/tracking_point.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <vector>

namespace velmar {
namespace {

// The focal lengths differ so that mixing up the two rows would show.
constexpr float kFx = 500.0f;
constexpr float kFy = 520.0f;

// Puts the principal point at the image centre, (320, 240), and appends the lens coefficients
// after the four pinhole values; mode selects the lens model.
CameraModel_<float> camera(int mode = 0, std::vector<float> coefficients = {}) {
  std::vector<float> parameters = {kFx, kFy, 320.0f, 240.0f};
  parameters.insert(parameters.end(), coefficients.begin(), coefficients.end());
  CameraModel_<float> model;
  model.setIntrinsics(640, 480, parameters, mode);
  return model;
}

// A point with the given camera-space position under the identity pose.
TrackingPoint pointAt(float x, float y, float z) {
  TrackingPoint point;
  point.worldPos = TooN::makeVector(x, y, z);
  point.pixProjected = TooN::makeVector(-7.0f, -9.0f);  // marks "not written"
  return point;
}

TEST(TrackingPointTest, ProjectionDecidesVisibility) {
  const CameraModel_<float> model = camera();
  // At this depth, column 640 needs x = (640 - 320) / 500 * 2 = 1.28.
  const float depth = 2.0f;
  // Camera-space x that lands on pixel column u.
  const auto atColumn = [&](float u) { return (u - 320.0f) / kFx * depth; };
  struct Case {
    const char* name;
    float x, y, z;
    bool visible;
    bool pixelWritten;
    float u;  // expected pixel column when written
  };
  const Case cases[] = {
      {"image centre", 0.0f, 0.0f, depth, true, true, 320.0f},
      {"right edge x = width", atColumn(640.0f), 0.0f, depth, true, true, 640.0f},
      {"half a pixel beyond", atColumn(640.5f), 0.0f, depth, false, true, 640.5f},
      {"left of the image", atColumn(-0.5f), 0.0f, depth, false, true, -0.5f},
      {"too close", 0.0f, 0.0f, 0.0005f, false, false, 0.0f},
      {"behind the camera", 0.0f, 0.0f, -1.0f, false, false, 0.0f},
      {"beyond the radius limit", 3.0f * depth, 0.0f, depth, false, false, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackingPoint point = pointAt(c.x, c.y, c.z);
    // Starts as true so that a rejection that failed to clear the flag would be noticed.
    point.isVisible = true;
    EXPECT_EQ(point.project(TooN::SE3<float>(), model), c.visible);
    EXPECT_EQ(point.isVisible, c.visible);
    EXPECT_FLOAT_EQ(point.projPt[2], c.z);
    if (c.pixelWritten) {
      EXPECT_NEAR(point.pixProjected[0], c.u, 1e-3f);
    } else {
      EXPECT_EQ(point.pixProjected[0], -7.0f);
      EXPECT_EQ(point.pixProjected[1], -9.0f);
    }
  }
}

TEST(TrackingPointTest, PoseJacobianOnTheOpticalAxis) {
  const float depth = 4.0f;
  TrackingPoint point = pointAt(0.0f, 0.0f, depth);
  ASSERT_TRUE(point.project(TooN::SE3<float>(), camera()));
  EXPECT_FLOAT_EQ(point.camDerivs[0][0], kFx);
  EXPECT_FLOAT_EQ(point.camDerivs[0][1], 0.0f);
  EXPECT_FLOAT_EQ(point.camDerivs[1][0], 0.0f);
  EXPECT_FLOAT_EQ(point.camDerivs[1][1], kFy);
  point.computePoseJacobian();
  // Translation along x gives 500 / 4 = 125 and rotation about y gives 500, since the depth
  // cancels. Moving along the axis or turning about it leaves the pixel in place, hence the zeros
  // in columns 2 and 5.
  const float row0[6] = {kFx / depth, 0.0f, 0.0f, 0.0f, kFx, 0.0f};
  const float row1[6] = {0.0f, kFy / depth, 0.0f, -kFy, 0.0f, 0.0f};
  for (int k = 0; k < 6; ++k) {
    EXPECT_FLOAT_EQ(point.jacobian[0][k], row0[k]) << k;
    EXPECT_FLOAT_EQ(point.jacobian[1][k], row1[k]) << k;
  }
}

// The chained Jacobian against central differences of the projected pixel under a left
// increment exp(d) * pose, for every lens model.
TEST(TrackingPointTest, PoseJacobianMatchesFiniteDifferences) {
  struct Case {
    const char* name;
    int mode;
    std::vector<float> coefficients;
  };
  const Case cases[] = {
      {"pinhole", 0, {}},
      {"equidistant", 1, {0.05f, -0.02f, 0.01f, 0.0f}},
      {"radial-tangential", 2, {-0.2f, 0.05f, 0.001f, -0.002f}},
      {"arctangent", 3, {0.9f}},
  };
  // Together with the off-axis point below, this brings in terms that vanish on the optical axis.
  const TooN::SE3<float> pose(TooN::SO3<float>(TooN::makeVector(0.1f, -0.2f, 0.05f)),
                              TooN::makeVector(0.1f, 0.2f, 3.0f));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CameraModel_<float> model = camera(c.mode, c.coefficients);
    TrackingPoint point = pointAt(0.8f, -0.5f, 0.4f);
    ASSERT_TRUE(point.project(pose, model));
    point.computePoseJacobian();
    const float h = 1e-3f;
    for (int k = 0; k < 6; ++k) {
      TooN::Vector<6, float> delta = TooN::Zeros;
      delta[k] = h;
      TrackingPoint plus = point;
      TrackingPoint minus = point;
      // A failed projection could leave the copied pixel in place and make the difference
      // meaningless, so both steps must stay visible.
      ASSERT_TRUE(plus.project(TooN::SE3<float>::exp(delta) * pose, model));
      ASSERT_TRUE(minus.project(TooN::SE3<float>::exp(-delta) * pose, model));
      for (int row = 0; row < 2; ++row) {
        const float numeric = (plus.pixProjected[row] - minus.pixProjected[row]) / (2.0f * h);
        // Pixels of a few hundred have a float spacing of about 3e-5, which division by 2h = 0.002
        // turns into 0.015; the absolute term covers such rounding where the derivative is near
        // zero.
        EXPECT_NEAR(point.jacobian[row][k], numeric, 0.02f * std::abs(numeric) + 0.5f)
            << "row " << row << " parameter " << k;
      }
    }
  }
}

}  // namespace
}  // namespace velmar
