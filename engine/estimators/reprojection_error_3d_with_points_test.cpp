#include "engine/estimators/reprojection_error_3d_with_points.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/estimators/pose_estimation_test_support.h"
#include "engine/estimators/pseudo_se3_parameterization.h"
#include "engine/solvers/angle_axis.h"

namespace velmar {
namespace {

using testing::makeCamera;

// One block over a pose block and a point block, wired as the map adjustments wire it: the
// rotation matrix is shared with the pose block's update rule.
struct BlockFixture {
  CameraModel_<float> camera;
  float principal[2];
  float focal[2];
  float rotation[9];
  float pose[6] = {0.1f, -0.2f, 4.0f, 0.2f, -0.3f, 0.1f};
  float point[3] = {0.7f, -0.4f, 0.5f};
  ReprojectionError3DWithPoints block;
  PseudoSE3Parameterization update{rotation};

  BlockFixture(const CameraModel_<float>& model, float wx, float wy) : camera(model) {
    principal[0] = camera.projCenter[0];
    principal[1] = camera.projCenter[1];
    focal[0] = camera.focalLength[0];
    focal[1] = camera.focalLength[1];
    angleAxisToRotationMatrix(pose + 3, rotation);
    block.camera = &camera;
    block.weightX = wx;
    block.weightY = wy;
    block.observedX = 300.0f;
    block.observedY = 200.0f;
    block.principalPoint = principal;
    block.focalLength = focal;
    block.rotation = rotation;
  }

  void evaluate(float residuals[2], float* const* rows) const {
    const float* parameters[2] = {pose, point};
    EXPECT_TRUE(block.evaluate(parameters, residuals, rows));
  }

  // Residuals after step `delta` of the pose block (through the update rule, which moves the
  // shared rotation) and of the point block; the rotation is restored afterwards.
  void residualsAfter(const float poseDelta[6], const float pointDelta[3], float residuals[2]) {
    float movedPose[6];
    update.apply(pose, poseDelta, movedPose);
    const float movedPoint[3] = {point[0] + pointDelta[0], point[1] + pointDelta[1],
                                 point[2] + pointDelta[2]};
    const float* parameters[2] = {movedPose, movedPoint};
    block.evaluate(parameters, residuals, nullptr);
    angleAxisToRotationMatrix(pose + 3, rotation);
  }
};

// Without distortion every column is the derivative for any weights and focal lengths; with
// distortion when fx * wx = fy * wy too. Translation columns are exact in all cases.
TEST(ReprojectionError3DWithPointsTest, JacobianMatchesFiniteDifferences) {
  struct Case {
    const char* name;
    CameraModel_<float> camera;
    float wx, wy;
    bool allExact;
  };
  const std::vector<float> radialTangential = {-0.25f, 0.08f, 0.002f, -0.003f};
  const std::vector<float> equidistant = {0.05f, -0.01f, 0.002f, 0.0f};
  const Case cases[] = {
      {"pinhole, fx != fy, unequal weights", makeCamera(500.0f, 540.0f), 0.5f, 0.25f, true},
      {"pinhole, weights above 1", makeCamera(800.0f, 610.0f), 2.0f, 1.5f, true},
      {"radial-tangential, fx wx = fy wy", makeCamera(500.0f, 250.0f, 2, radialTangential), 0.5f,
       1.0f, true},
      {"equidistant, fx = fy", makeCamera(450.0f, 450.0f, 1, equidistant), 1.0f, 1.0f, true},
      {"atan, fx = fy", makeCamera(450.0f, 450.0f, 3, {0.9f}), 0.5f, 0.5f, true},
      {"radial-tangential, fx wx != fy wy", makeCamera(500.0f, 560.0f, 2, radialTangential),
       1.0f, 1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockFixture fixture(c.camera, c.wx, c.wy);
    float pose0[6], pose1[6], point0[3], point1[3];
    float* rows[4] = {pose0, pose1, point0, point1};
    float residuals[2];
    fixture.evaluate(residuals, rows);
    const float h = 1e-3f;
    for (int column = 0; column < 9; ++column) {
      float poseDelta[6] = {};
      float pointDelta[3] = {};
      float* stepped = column < 6 ? &poseDelta[column] : &pointDelta[column - 6];
      float plus[2], minus[2];
      *stepped = h;
      fixture.residualsAfter(poseDelta, pointDelta, plus);
      *stepped = -h;
      fixture.residualsAfter(poseDelta, pointDelta, minus);
      for (int row = 0; row < 2; ++row) {
        const float numeric = (plus[row] - minus[row]) / (2.0f * h);
        const float analytic = column < 6 ? rows[row][column] : rows[2 + row][column - 6];
        if (column < 3 || c.allExact) {
          EXPECT_NEAR(analytic, numeric, 5e-3f * std::abs(numeric) + 0.05f)
              << "row " << row << " column " << column;
        } else {
          // The documented approximation: each axis keeps its own f * w before the lens cross
          // terms.
          EXPECT_NEAR(analytic, numeric, 0.15f * std::abs(numeric) + 2.0f)
              << "row " << row << " column " << column;
        }
      }
    }
  }
}

// The residual is the weighted difference to the camera's own projection, for every lens model;
// a point projected through the same camera gives zero.
TEST(ReprojectionError3DWithPointsTest, ResidualIsTheWeightedProjectionError) {
  const CameraModel_<float> cameras[] = {
      makeCamera(500.0f, 540.0f),
      makeCamera(450.0f, 450.0f, 1, {0.05f, -0.01f, 0.002f, 0.0f}),
      makeCamera(500.0f, 520.0f, 2, {-0.25f, 0.08f, 0.002f, -0.003f}),
      makeCamera(450.0f, 470.0f, 3, {0.9f}),
  };
  for (const CameraModel_<float>& camera : cameras) {
    SCOPED_TRACE(camera.distortionMode);
    BlockFixture fixture(camera, 0.5f, 0.25f);
    const TooN::SE3<float> pose(TooN::SO3<float>(TooN::makeVector(0.2f, -0.3f, 0.1f)),
                                TooN::makeVector(0.1f, -0.2f, 4.0f));
    const TooN::Vector<3, float> p =
        pose * TooN::makeVector(fixture.point[0], fixture.point[1], fixture.point[2]);
    float u = 0.0f, v = 0.0f;
    camera.project(p[0] / p[2], p[1] / p[2], u, v);
    float residuals[2];
    fixture.evaluate(residuals, nullptr);
    EXPECT_NEAR(residuals[0], 0.5f * (u - 300.0f), 1e-3f);
    EXPECT_NEAR(residuals[1], 0.25f * (v - 200.0f), 1e-3f);

    fixture.block.observedX = u;
    fixture.block.observedY = v;
    fixture.evaluate(residuals, nullptr);
    EXPECT_NEAR(residuals[0], 0.0f, 1e-4f);
    EXPECT_NEAR(residuals[1], 0.0f, 1e-4f);
  }
}

// A constant block's rows are null and get nothing; the other block's rows are still written.
TEST(ReprojectionError3DWithPointsTest, ConstantBlocksGetNoRows) {
  BlockFixture fixture(makeCamera(500.0f, 540.0f), 1.0f, 1.0f);
  float full0[6], full1[6], fullPoint0[3], fullPoint1[3];
  float* fullRows[4] = {full0, full1, fullPoint0, fullPoint1};
  fixture.evaluate(nullptr, fullRows);

  constexpr float kSentinel = 123.0f;
  float pose0[6], pose1[6], point0[3], point1[3];
  std::fill(std::begin(pose0), std::end(pose0), kSentinel);
  std::fill(std::begin(pose1), std::end(pose1), kSentinel);
  std::fill(std::begin(point0), std::end(point0), kSentinel);
  std::fill(std::begin(point1), std::end(point1), kSentinel);

  float* poseConstant[4] = {nullptr, nullptr, point0, point1};
  fixture.evaluate(nullptr, poseConstant);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(point0[k], fullPoint0[k]);
    EXPECT_EQ(point1[k], fullPoint1[k]);
  }

  float* pointConstant[4] = {pose0, pose1, nullptr, nullptr};
  fixture.evaluate(nullptr, pointConstant);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(pose0[k], full0[k]);
    EXPECT_EQ(pose1[k], full1[k]);
  }
}

// A lens mode outside 0..3 is no distortion: residual and rows equal those of mode 0.
TEST(ReprojectionError3DWithPointsTest, UnknownLensModeBehavesAsNone) {
  CameraModel_<float> unknown = makeCamera(500.0f, 540.0f, 2, {-0.25f, 0.08f, 0.002f, -0.003f});
  unknown.distortionMode = 7;
  BlockFixture none(makeCamera(500.0f, 540.0f), 0.5f, 1.0f);
  BlockFixture seven(unknown, 0.5f, 1.0f);
  float a[2], b[2];
  float a0[6], a1[6], a2[3], a3[3], b0[6], b1[6], b2[3], b3[3];
  float* rowsA[4] = {a0, a1, a2, a3};
  float* rowsB[4] = {b0, b1, b2, b3};
  none.evaluate(a, rowsA);
  seven.evaluate(b, rowsB);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(a0[k], b0[k]) << k;
    EXPECT_EQ(a1[k], b1[k]) << k;
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(a2[k], b2[k]) << k;
    EXPECT_EQ(a3[k], b3[k]) << k;
  }
}

}  // namespace
}  // namespace velmar
