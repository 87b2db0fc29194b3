/*
 * Checks the pose solver on synthetic scenes whose true rotation and translation are known, and on
 * input it has to refuse. The scene-based tests go through one loader, which sets the intrinsics,
 * reserves room for the whole scene and only then adds the pairs, because an add beyond the
 * reserved capacity is turned down. The solved arrays are mapped back into a row-major Eigen
 * matrix before they are compared, matching the solver's own layout.
 */
#include "engine/estimators/epnp_solver.h"

#include <gtest/gtest.h>

#include <Eigen/LU>
#include <cmath>
#include <limits>
#include <string>

#include "engine/estimators/pnp_test_support.h"

namespace velmar {
namespace {

using testing::makePnpScene;
using testing::PnpScene;
using testing::rotationError;
using RowMajor3 = Eigen::Matrix<float, 3, 3, Eigen::RowMajor>;

EpnpSolver loadedSolver(const PnpScene& scene) {
  EpnpSolver solver;
  solver.setIntrinsics(PnpScene::kUc, PnpScene::kVc, PnpScene::kFu, PnpScene::kFv);
  solver.reserve(static_cast<int>(scene.worldPoints.size()));
  for (std::size_t i = 0; i < scene.worldPoints.size(); ++i) {
    // A fatal ASSERT_TRUE would not compile here, since it returns void from a function that
    // returns a solver.
    EXPECT_TRUE(solver.addCorrespondence(scene.worldPoints[i], scene.imagePoints[i]));
  }
  return solver;
}

class EpnpExactPoseTest : public ::testing::TestWithParam<int> {};

TEST_P(EpnpExactPoseTest, NoiseFreePointsGiveTheTruePose) {
  const PnpScene scene = makePnpScene(GetParam(), 0.0f, 0.0f, 11u + GetParam());
  EpnpSolver solver = loadedSolver(scene);
  EpnpSolver::Rotation rotation;
  EpnpSolver::Translation translation;
  ASSERT_TRUE(solver.solve(rotation, translation));
  const RowMajor3 estimate(rotation.data());
  EXPECT_LT(rotationError(estimate, scene.rotation), 1e-3f);
  EXPECT_LT((Eigen::Vector3f(translation.data()) - scene.translation).norm(), 5e-3f);
  // A reflection is orthonormal too but has determinant -1, so the sign matters here.
  EXPECT_NEAR(estimate.determinant(), 1.0f, 1e-4f);
  EXPECT_LT(solver.winningError(), 0.05f);
  // The sign step puts the first correspondence in front of the camera.
  EXPECT_GT(solver.cameraPoints()[2], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(PointCounts, EpnpExactPoseTest, ::testing::Values(6, 8, 20, 100, 500),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Gives the instances names such as Points6 and Points500, so that a
                           // failure shows its point count.
                           return "Points" + std::to_string(info.param);
                         });

TEST(EpnpSolverTest, CoplanarPointsGiveAValidRotation) {
  const PnpScene scene = makePnpScene(60, 0.0f, 0.0f, 5u, /*planar=*/true);
  EpnpSolver solver = loadedSolver(scene);
  EpnpSolver::Rotation rotation;
  EpnpSolver::Translation translation;
  ASSERT_TRUE(solver.solve(rotation, translation));
  const RowMajor3 estimate(rotation.data());
  // Only a proper rotation is asked for: the estimate is not compared with the scene's own pose.
  EXPECT_TRUE((estimate * estimate.transpose()).isIdentity(1e-4f));
  EXPECT_NEAR(estimate.determinant(), 1.0f, 1e-4f);
  // The fourth control point coincides with the centroid: no point uses it.
  EXPECT_LT((solver.worldControlPoints().row(3) - solver.worldControlPoints().row(0)).norm(),
            1e-4f);
  for (int i = 0; i < solver.count(); ++i) {
    EXPECT_NEAR(solver.alphas()[static_cast<std::size_t>(4 * i + 3)], 0.0f, 1e-6f) << i;
  }
}

TEST(EpnpSolverTest, DegenerateInputIsRejectedAndLeavesTheOutputAlone) {
  struct Case {
    const char* name;
    int count;
    bool nanPoint;
  };
  const Case cases[] = {
      {"no points", 0, false},
      {"one point", 1, false},
      {"three points", 3, false},
      {"nan world point", 8, true},
  };
  for (const Case& c : cases) {
    PnpScene scene = makePnpScene(c.count, 0.0f, 0.0f, 3u);
    // Index 2 exists because the NaN case has eight points; a NaN case needs at least three.
    if (c.nanPoint) scene.worldPoints[2].x() = std::numeric_limits<float>::quiet_NaN();
    EpnpSolver solver = loadedSolver(scene);
    EpnpSolver::Rotation rotation;
    // No entry of a rotation matrix exceeds 1 in magnitude, so a 7 that survives shows that
    // nothing was written.
    rotation.fill(7.0f);
    EpnpSolver::Translation translation;
    translation.fill(7.0f);
    EXPECT_FALSE(solver.solve(rotation, translation)) << c.name;
    for (float value : rotation) EXPECT_EQ(value, 7.0f) << c.name;
    for (float value : translation) EXPECT_EQ(value, 7.0f) << c.name;
  }
}

TEST(EpnpSolverTest, ReserveNeverShrinksAndLoadingStopsAtCapacity) {
  EpnpSolver solver;
  solver.reserve(6);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(solver.addCorrespondence(Eigen::Vector3f(float(i), 1, 2), Eigen::Vector2f(1, 2)));
  }
  EXPECT_FALSE(solver.addCorrespondence(Eigen::Vector3f(0, 0, 1), Eigen::Vector2f(0, 0)));
  EXPECT_EQ(solver.count(), 6);
  // A request below the current capacity must be a no-op: 4 after 6 leaves 6.
  solver.reserve(4);
  EXPECT_EQ(solver.capacity(), 6);
  solver.clearCorrespondences();
  EXPECT_EQ(solver.count(), 0);
  solver.reserve(10);
  EXPECT_EQ(solver.capacity(), 10);
}

TEST(EpnpSolverTest, NoisyPointsGiveAClosePose) {
  const PnpScene scene = makePnpScene(200, 0.5f, 0.0f, 21u);
  EpnpSolver solver = loadedSolver(scene);
  EpnpSolver::Rotation rotation;
  EpnpSolver::Translation translation;
  ASSERT_TRUE(solver.solve(rotation, translation));
  // Rotation and translation bounds are ten times those of the noise-free test, and the error
  // bound is twenty times wider.
  EXPECT_LT(rotationError(RowMajor3(rotation.data()), scene.rotation), 0.01f);
  EXPECT_LT((Eigen::Vector3f(translation.data()) - scene.translation).norm(), 0.05f);
  EXPECT_LT(solver.winningError(), 1.0f);
}

}  // namespace
}  // namespace velmar
