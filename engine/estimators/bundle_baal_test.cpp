/*
 * Checks pose refinement from the inside out: first the reprojection residual with its Jacobian,
 * then the rule that applies a pose step, then whole calls of estimatePose. The two low-level
 * parts meet in one shared rotation matrix, which the update writes and the residual reads, so a
 * step has to be applied before the residual is evaluated at the moved pose. The estimator tests
 * look at the refined pose, the result record and the marks left on the points. They also look
 * into the estimator's solver options, problem and block pool, because these persist from one call
 * to the next.
 */
#include "engine/estimators/bundle_baal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/estimators/pose_estimation_test_support.h"
#include "engine/estimators/pseudo_se3_parameterization.h"
#include "engine/solvers/angle_axis.h"

namespace velmar {
namespace {

using testing::makeCamera;
using testing::makeTrackingScene;
using testing::perturbedPose;
using testing::rotationDistance;
using testing::translationDistance;

// One residual block over a pose block (translation, rotation vector) whose rotation matrix
// is shared through the update rule, as BundleBaal wires it.
struct ResidualFixture {
  CameraModel_<float> camera;
  float weights[2];
  float observation[2] = {300.0f, 200.0f};
  float world[3] = {0.7f, -0.4f, 0.5f};
  float principal[2];
  float focal[2];
  float rotation[9];
  float pose[6] = {0.1f, -0.2f, 4.0f, 0.2f, -0.3f, 0.1f};
  ReprojectionError3D2D block;
  PseudoSE3Parameterization update{rotation};

  // The block stores addresses of this object's own members, so a fixture must stay where it was
  // built: the block in a copy would still read the original's camera, weights and rotation. The
  // matrix is filled from pose + 3, so vector and matrix describe the same rotation from the
  // start.
  ResidualFixture(const CameraModel_<float>& model, float wx, float wy) : camera(model) {
    weights[0] = wx;
    weights[1] = wy;
    principal[0] = camera.projCenter[0];
    principal[1] = camera.projCenter[1];
    focal[0] = camera.focalLength[0];
    focal[1] = camera.focalLength[1];
    angleAxisToRotationMatrix(pose + 3, rotation);
    block.camera = &camera;
    block.levelWeights = weights;
    block.observation = observation;
    block.worldPoint = world;
    block.principalPoint = principal;
    block.focalLength = focal;
    block.rotation = rotation;
  }

  // Residuals at the pose moved by `delta` through the update rule (which also moves the
  // shared rotation); the rotation is restored afterwards.
  void residualsAfter(const float delta[6], float residuals[2]) {
    // The call to apply fills moved and also overwrites the shared matrix, and evaluate needs
    // both. The matrix may therefore be reset from pose only after evaluate; without the reset, a
    // later evaluate at pose would combine the old translation with a moved rotation.
    float moved[6];
    update.apply(pose, delta, moved);
    const float* parameters[1] = {moved};
    block.evaluate(parameters, residuals, nullptr);
    angleAxisToRotationMatrix(pose + 3, rotation);
  }
};

// Without distortion, and with distortion when fx * wx = fy * wy, the analytic Jacobian is
// the derivative; translation columns always are.
TEST(ReprojectionError3D2DTest, JacobianMatchesFiniteDifferences) {
  struct Case {
    const char* name;
    CameraModel_<float> camera;
    float wx, wy;
    // False where the rotation columns are an approximation. The pinhole case also has unequal
    // products, 500 x 0.5 = 250 against 540 x 0.25 = 135, but without distortion there are no
    // cross terms to mix, so it stays exact.
    bool rotationExact;
  };
  const std::vector<float> radialTangential = {-0.25f, 0.08f, 0.002f, -0.003f};
  const Case cases[] = {
      {"pinhole, fx != fy, level weights", makeCamera(500.0f, 540.0f), 0.5f, 0.25f, true},
      {"radial-tangential, fx = fy", makeCamera(500.0f, 500.0f, 2, radialTangential), 1.0f, 1.0f,
       true},
      {"radial-tangential, fx != fy", makeCamera(500.0f, 560.0f, 2, radialTangential), 1.0f, 1.0f,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidualFixture fixture(c.camera, c.wx, c.wy);
    float row0[6];
    float row1[6];
    float* rows[2] = {row0, row1};
    float residuals[2];
    const float* parameters[1] = {fixture.pose};
    ASSERT_TRUE(fixture.block.evaluate(parameters, residuals, rows));
    // Central differences: each parameter is moved by +h and -h and the residual change is divided
    // by 2h. The analytic rows were taken at the unmoved pose before this loop, so the moves
    // cannot influence them.
    const float h = 1e-3f;
    for (int k = 0; k < 6; ++k) {
      float delta[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
      delta[k] = h;
      float plus[2];
      float minus[2];
      fixture.residualsAfter(delta, plus);
      delta[k] = -h;
      fixture.residualsAfter(delta, minus);
      for (int row = 0; row < 2; ++row) {
        const float numeric = (plus[row] - minus[row]) / (2.0f * h);
        const float analytic = rows[row][k];
        if (k < 3 || c.rotationExact) {
          // The relative part covers the truncation error of the difference, the absolute part its
          // rounding. Floats near 300 lie about 3e-5 apart, which becomes about 0.015 after
          // division by 2h = 0.002, well within 0.05.
          EXPECT_NEAR(analytic, numeric, 5e-3f * std::abs(numeric) + 0.05f)
              << "row " << row << " column " << k;
        } else {
          // The documented approximation: off by the fx / fy mix of the lens cross terms.
          EXPECT_NEAR(analytic, numeric, 0.15f * std::abs(numeric) + 2.0f)
              << "row " << row << " column " << k;
        }
      }
    }
  }
}

// Such a point must give zero residuals and a zero Jacobian, so that it adds nothing to the normal
// equations of a solver.
TEST(ReprojectionError3D2DTest, PointsAtOrBehindTheCameraPullNothing) {
  ResidualFixture fixture(makeCamera(500.0f, 500.0f), 1.0f, 1.0f);
  // The world point is about 0.95 away from the origin, so under any rotation its camera depth is
  // at most about -10 + 0.95 = -9.05. The shared matrix depends on pose[3..5] alone and needs no
  // update here.
  fixture.pose[2] = -10.0f;
  float row0[6];
  float row1[6];
  float* rows[2] = {row0, row1};
  // The non-zero start values show that evaluate writes the zeros itself instead of leaving its
  // outputs untouched.
  float residuals[2] = {7.0f, 7.0f};
  const float* parameters[1] = {fixture.pose};
  fixture.block.evaluate(parameters, residuals, rows);
  EXPECT_EQ(residuals[0], 0.0f);
  EXPECT_EQ(residuals[1], 0.0f);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(row0[k] + row1[k], 0.0f) << k;
}

// The expected rotation is exp(delta) * exp(x), in that order; the two factors do not commute
// here, so composing on the right would fail. The result is checked in both places where apply
// leaves it, the shared matrix and the rotation vector in xNew, since the residual and the next
// step rely on the two agreeing.
TEST(PseudoSE3ParameterizationTest, RotationStepComposesOnTheLeft) {
  const float x[6] = {1.0f, 2.0f, 3.0f, 0.4f, -0.2f, 0.3f};
  const float delta[6] = {0.0f, 0.0f, 0.0f, 0.05f, 0.1f, -0.07f};
  // Starts as all zeros, so a correct matrix afterwards must come from x and delta, not from
  // earlier contents.
  float shared[9] = {};
  PseudoSE3Parameterization update(shared);
  float xNew[6];
  update.apply(x, delta, xNew);
  EXPECT_EQ(xNew[0], 1.0f);
  EXPECT_EQ(xNew[1], 2.0f);
  EXPECT_EQ(xNew[2], 3.0f);
  const TooN::SO3<float> expected = TooN::SO3<float>(TooN::makeVector(0.05f, 0.1f, -0.07f)) *
                                    TooN::SO3<float>(TooN::makeVector(0.4f, -0.2f, 0.3f));
  float fromVector[9];
  angleAxisToRotationMatrix(xNew + 3, fromVector);
  for (int i = 0; i < 9; ++i) {
    // The shared matrix is stored row by row: index 5 is row 1, column 2.
    const float value = expected.get_matrix()[i / 3][i % 3];
    EXPECT_NEAR(shared[i], value, 1e-6f) << i;
    EXPECT_NEAR(fromVector[i], value, 1e-6f) << i;
  }
  // Translation steps are added, not rotated.
  const float shift[6] = {0.5f, -1.0f, 0.25f, 0.0f, 0.0f, 0.0f};
  // The rotation in x is far from the identity, so a rotated step would miss 1 + 0.5 = 1.5, 2 - 1
  // = 1 and 3 + 0.25 = 3.25. These sums are exact in float, which allows the equality checks.
  update.apply(x, shift, xNew);
  EXPECT_EQ(xNew[0], 1.5f);
  EXPECT_EQ(xNew[1], 1.0f);
  EXPECT_EQ(xNew[2], 3.25f);
  for (int i = 3; i < 6; ++i) EXPECT_NEAR(xNew[i], x[i], 1e-6f);
}

// Runs an estimator with its settings as constructed. Both cameras are ones for which the analytic
// Jacobian is exact: one has no distortion, the other has fx = fy.
TEST(BundleBaalTest, RefinesAPerturbedPose) {
  struct Case {
    const char* name;
    CameraModel_<float> camera;
  };
  const Case cases[] = {
      {"pinhole", makeCamera(500.0f, 520.0f)},
      {"radial-tangential, fx = fy",
       makeCamera(500.0f, 500.0f, 2, {-0.2f, 0.05f, 0.001f, -0.002f})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TrackingScene scene = makeTrackingScene(c.camera, 60, 0.0f, 0.0f, 5u);
    TooN::SE3<float> pose = perturbedPose(scene.truePose, 5.0f, 0.05f);
    BundleBaal estimator;
    EstimationResult result;
    EXPECT_TRUE(estimator.estimatePose(scene.frame, scene.points, pose, result));
    EXPECT_LT(rotationDistance(pose, scene.truePose), 1e-4f);
    EXPECT_LT(translationDistance(pose, scene.truePose), 1e-3f);
    EXPECT_EQ(result.inlierCount, 60);
    EXPECT_LT(result.meanSquaredError, 1e-3f);
    EXPECT_LT(result.finalCost, 1e-2f);
    // Without a robust loss there is no inlier threshold to report, so the field reads 0.
    EXPECT_EQ(result.robustThreshold, 0.0f);
  }
}

// Robust mode takes effect only with a loss scale above zero. Zero, negative and not-a-number
// scales must produce the same solver settings as plain mode, with no loss group left in the
// problem.
TEST(BundleBaalTest, SolverSettingsByMode) {
  testing::TrackingScene scene = makeTrackingScene(makeCamera(500.0f, 500.0f), 20, 0.3f, 0.0f, 9u);
  struct Case {
    const char* name;
    bool robust;
    double lossScale;
    int iterations;
    int minimizerKind;
    float squaredScale;  // -1: no loss group
    int refinementIterations;
  };
  const Case cases[] = {
      {"robust", true, 2.5, 7, 1, 9.0f, 3},
      {"robust, scale 0", true, 0.0, 7, 0, -1.0f, 0},
      {"robust, scale negative", true, -1.0, 7, 0, -1.0f, 0},
      {"robust, scale not a number", true, std::nan(""), 7, 0, -1.0f, 0},
      {"plain", false, 2.5, 50, 0, -1.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleBaal estimator;
    estimator.setRobust(c.robust);
    estimator.robustLossKind = 3;
    estimator.robustLossScale = c.lossScale;
    estimator.iterations = c.iterations;
    TooN::SE3<float> pose = scene.truePose;
    EstimationResult result;
    // A robust fit clears found on points it marks as outliers, and unfound points get no block.
    // Setting the flag again gives every case all 20 points, whatever the case before it did.
    for (TrackingPoint* point : scene.points) point->found = true;
    EXPECT_TRUE(estimator.estimatePose(scene.frame, scene.points, pose, result));
    EXPECT_EQ(estimator.solverOptions.minimizerKind, c.minimizerKind);
    EXPECT_EQ(estimator.solverOptions.maxIterations, c.iterations);
    EXPECT_EQ(estimator.solverOptions.refinementIterations, c.refinementIterations);
    // The small radius belongs to the robust fit with a usable scale; a robust request that falls
    // back to plain settings also gets the large one.
    EXPECT_EQ(estimator.solverOptions.initialTrustRegionRadius,
              c.robust && c.squaredScale > 0 ? 10.0f : 10000.0f);
    // The size is asserted before the element checks, because indexing an empty vector would be
    // undefined. The group holds the squared threshold, 3 x 3 = 9, whereas the result reports the
    // threshold itself, and the configured 2.5 is stored separately as the scale factor.
    if (c.squaredScale > 0.0f) {
      ASSERT_EQ(estimator.problem.residualGroupSquaredScales.size(), 1u);
      EXPECT_FLOAT_EQ(estimator.problem.residualGroupSquaredScales[0], c.squaredScale);
      EXPECT_EQ(estimator.problem.residualGroupScaleFactors[0], 2.5f);
      EXPECT_EQ(estimator.problem.residualGroupLossKinds[0], 3);
      EXPECT_EQ(estimator.problem.residualGroupCounts[0], 20);
      EXPECT_FLOAT_EQ(result.robustThreshold, 3.0f);
    } else {
      EXPECT_TRUE(estimator.problem.residualGroupSquaredScales.empty());
      EXPECT_TRUE(estimator.problem.residualGroupCounts.empty());
    }
  }
}

// An empty call must return before it touches anything: not the pose, not the result, and not the
// pending request to switch level weighting off, which a call with points would use up.
TEST(BundleBaalTest, EmptyVectorChangesNothing) {
  BundleBaal estimator;
  estimator.setLevelWeighting(false);
  KeyFrame frame;
  frame.setCameraModel(makeCamera(500.0f, 500.0f));
  const TooN::SE3<float> start = testing::scenePose();
  TooN::SE3<float> pose = start;
  EstimationResult result;
  // A value planted before the call; finding it afterwards shows that the result was not reset.
  result.inlierCount = 42;
  EXPECT_FALSE(estimator.estimatePose(frame, {}, pose, result));
  EXPECT_EQ(result.inlierCount, 42);
  EXPECT_EQ(result.finalCost, FLT_MAX);
  EXPECT_FALSE(estimator.levelWeighting);
  EXPECT_EQ(translationDistance(pose, start), 0.0f);
  EXPECT_EQ(rotationDistance(pose, start), 0.0f);
}

// The pool and the problem have different lifetimes. Blocks are kept for reuse, so the pool stays
// at its largest size, while the problem is rebuilt for each call and lists just the blocks in
// use: 12000 and then 10.
TEST(BundleBaalTest, PoolGrowsToThePointCountAndNeverShrinks) {
  BundleBaal estimator;
  EXPECT_EQ(estimator.residualBlocks.size(), BundleBaal::kInitialPoolSize);
  testing::TrackingScene large =
      makeTrackingScene(makeCamera(500.0f, 500.0f), 12000, 0.2f, 0.0f, 3u);
  TooN::SE3<float> pose = large.truePose;
  EstimationResult result;
  // Few iterations are enough, since the test looks at sizes and not at accuracy.
  estimator.iterations = 3;
  EXPECT_TRUE(estimator.estimatePose(large.frame, large.points, pose, result));
  EXPECT_EQ(estimator.residualBlocks.size(), 12000u);
  EXPECT_EQ(estimator.problem.costFunctions.size(), 12000u);
  testing::TrackingScene small = makeTrackingScene(makeCamera(500.0f, 500.0f), 10, 0.2f, 0.0f, 4u);
  pose = small.truePose;
  EXPECT_TRUE(estimator.estimatePose(small.frame, small.points, pose, result));
  EXPECT_EQ(estimator.residualBlocks.size(), 12000u);
  EXPECT_EQ(estimator.problem.costFunctions.size(), 10u);
}

// Blocks are reused between calls, so the weight has to be written for every point, also when it
// is the full 1. If only the half weight were written, block 1 would keep 0.5 in the second call
// after its point had gone back to normal.
TEST(BundleBaalTest, HalfWeightFollowsThePointNotThePoolBlock) {
  testing::TrackingScene scene = makeTrackingScene(makeCamera(500.0f, 500.0f), 4, 0.2f, 0.0f, 8u);
  BundleBaal estimator;
  scene.points[1]->lossScale = true;
  TooN::SE3<float> pose = scene.truePose;
  EstimationResult result;
  estimator.estimatePose(scene.frame, scene.points, pose, result);
  EXPECT_EQ(estimator.residualBlocks[0].weight, 1.0f);
  EXPECT_EQ(estimator.residualBlocks[1].weight, 0.5f);
  scene.points[1]->lossScale = false;
  estimator.estimatePose(scene.frame, scene.points, pose, result);
  EXPECT_EQ(estimator.residualBlocks[1].weight, 1.0f);
}

// The switch applies to the next refinement and then returns to on, so a caller who wants it off
// for several calls must set it before each one.
TEST(BundleBaalTest, LevelWeightingOffLastsOneCall) {
  testing::TrackingScene scene = makeTrackingScene(makeCamera(500.0f, 500.0f), 6, 0.0f, 0.0f, 2u);
  // The level weights are the reciprocals of these factors, 1/2 = 0.5 and 1/4 = 0.25. Two
  // different factors also show that the two image axes are not swapped.
  scene.frame.level(1).scaleFactors = {2.0f, 4.0f};
  for (TrackingPoint* point : scene.points) point->sceneLevel = 1;
  BundleBaal estimator;
  TooN::SE3<float> pose = scene.truePose;
  EstimationResult result;
  estimator.setLevelWeighting(false);
  estimator.estimatePose(scene.frame, scene.points, pose, result);
  EXPECT_EQ(*estimator.residualBlocks[0].levelWeights, 1.0f);
  EXPECT_TRUE(estimator.levelWeighting);
  estimator.estimatePose(scene.frame, scene.points, pose, result);
  EXPECT_EQ(estimator.residualBlocks[0].levelWeights[0], 0.5f);
  EXPECT_EQ(estimator.residualBlocks[0].levelWeights[1], 0.25f);
}

// A problem left holding cost functions it owns (another job of the same object) releases
// them at the next refinement, and never deletes pool blocks.
TEST(BundleBaalTest, CostFunctionsLeftByAnotherJobAreReleased) {
  // Counts its own destruction. The counter is held by reference, so it has to outlive the object;
  // that is why deletions is declared before the estimator whose problem owns the instance.
  struct Counted : CostFunction {
    explicit Counted(int& deletions) : deletions(deletions) { residualSize = 2; }
    ~Counted() override { ++deletions; }
    bool evaluate(const float* const*, float*, float* const*) const override { return true; }
    int& deletions;
  };
  int deletions = 0;
  float block[3] = {0.0f, 0.0f, 0.0f};
  BundleBaal estimator;
  estimator.problem.ownsCostFunctions = true;
  estimator.problem.addResidualBlock(new Counted(deletions), {block}, {3});
  testing::TrackingScene scene = makeTrackingScene(makeCamera(500.0f, 500.0f), 8, 0.2f, 0.0f, 6u);
  TooN::SE3<float> pose = scene.truePose;
  EstimationResult result;
  EXPECT_TRUE(estimator.estimatePose(scene.frame, scene.points, pose, result));
  EXPECT_EQ(deletions, 1);
  // Ownership has to be off once pool blocks are listed. Otherwise the next clearing of the
  // problem would delete memory that belongs to the pool; the second estimatePose below goes
  // through exactly that clearing.
  EXPECT_FALSE(estimator.problem.ownsCostFunctions);
  EXPECT_TRUE(estimator.estimatePose(scene.frame, scene.points, pose, result));
  EXPECT_EQ(estimator.problem.costFunctions.size(), 8u);
}

// Blocks serve found points only, and the robust fit's outlier marks go back to the points
// the blocks served, also when unfound points and points behind the camera sit between them.
TEST(BundleBaalTest, RobustMarksReachTheFoundPointsTheyBelongTo) {
  // With gaps between the served points, block index and point index drift apart. Taken in order,
  // block 0 serves point 0, but block 1 serves point 3, since point 1 is unfound and point 2 lies
  // behind the camera. Marks written back by block index would land on the wrong points.
  testing::TrackingScene scene = makeTrackingScene(makeCamera(500.0f, 510.0f), 60, 0.3f, 0.0f, 21u);
  // Unfound points with wild pixels, interleaved; a found point behind the camera; outliers.
  for (std::size_t i = 1; i < scene.points.size(); i += 4) {
    scene.points[i]->found = false;
    scene.points[i]->pixFound += TooN::makeVector(150.0f, -90.0f);
  }
  // The true pose maps world to camera coordinates, so its inverse places this point at camera
  // depth -3.
  scene.points[2]->worldPos = scene.truePose.inverse() * TooN::makeVector(0.0f, 0.0f, -3.0f);
  // None of these indices leaves remainder 1 when divided by 4, so the outliers and the unfound
  // points do not overlap and the counts below can simply be subtracted.
  const std::size_t outliers[] = {3, 10, 22, 38, 51};
  for (std::size_t i : outliers) scene.points[i]->pixFound += TooN::makeVector(30.0f, 25.0f);

  BundleBaal estimator;
  estimator.setRobust(true);
  estimator.robustLossKind = 3;
  estimator.robustLossScale = 2.5;
  TooN::SE3<float> pose = perturbedPose(scene.truePose, 2.0f, 0.02f);
  EstimationResult result;
  EXPECT_TRUE(estimator.estimatePose(scene.frame, scene.points, pose, result));
  // Of the 60 points, 15 are unfound (1, 5, ..., 57) and one is behind the camera, which leaves 44
  // blocks. The outliers still have blocks, as they are recognised only during the fit.
  EXPECT_EQ(estimator.problem.costFunctions.size(), 60u - 15u - 1u);
  EXPECT_LT(rotationDistance(pose, scene.truePose), 2e-3f);
  for (std::size_t i = 0; i < scene.points.size(); ++i) {
    SCOPED_TRACE(i);
    const bool unfound = i % 4 == 1;
    const bool outlier =
        i == 2 || std::find(std::begin(outliers), std::end(outliers), i) != std::end(outliers);
    EXPECT_EQ(scene.points[i]->isInlier, !unfound && !outlier);
    EXPECT_EQ(scene.points[i]->found, !unfound && !outlier);
  }
  // The 6 are the five outliers and point 2, so 39 inliers remain.
  EXPECT_EQ(result.inlierCount, 60 - 15 - 6);
}

// On exact data the robust fit ends at the true pose with every point an inlier, whatever its
// loss, half weights, and whether it starts off or at the pose itself.
TEST(BundleBaalTest, RobustFitOnExactDataReachesThePose) {
  struct Case {
    int lossKind;
    bool halfWeights;
    float degrees;
    float shift;
  };
  // The last two cases start at the true pose itself, where the residuals are no more than
  // rounding. The fit must neither move away from there nor reject points because the spread of
  // the residuals is almost zero.
  const Case cases[] = {{1, false, 2.0f, 0.01f}, {2, true, 2.0f, 0.01f}, {3, false, 2.0f, 0.01f},
                        {3, true, 2.0f, 0.01f},  {5, false, 2.0f, 0.01f}, {3, false, 0.0f, 0.0f},
                        {2, false, 0.0f, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.lossKind << (c.halfWeights ? ", half" : "")
                                      << ", start " << c.degrees << " deg");
    testing::TrackingScene scene = makeTrackingScene(makeCamera(500.0f, 520.0f), 60, 0.0f, 0.0f, 5u);
    // Every second point gets half weight, so full and half weights are mixed in one fit.
    for (std::size_t i = 0; i < scene.points.size(); i += 2) scene.points[i]->lossScale = c.halfWeights;
    TooN::SE3<float> pose = perturbedPose(scene.truePose, c.degrees, c.shift);
    BundleBaal estimator;
    estimator.setRobust(true);
    estimator.robustLossKind = c.lossKind;
    estimator.robustLossScale = 4.4478;
    estimator.iterations = 30;
    EstimationResult result;
    EXPECT_TRUE(estimator.estimatePose(scene.frame, scene.points, pose, result));
    EXPECT_LT(rotationDistance(pose, scene.truePose), 2e-5f);
    EXPECT_LT(translationDistance(pose, scene.truePose), 2e-4f);
    EXPECT_EQ(result.inlierCount, 60);
  }
}

// A narrow plane at one depth leaves two weak directions (a sideways shift against a turn
// about the other image axis). The robust fit takes damped steps there: its reweighting steps
// run at a fixed trust radius of 10 and its closing phase starts at 10, a radius that a
// near-quadratic cost keeps. It closes the error slowly but steadily, and the plain fit, whose
// radius starts at 10^4, closes it at once.
TEST(BundleBaalTest, RobustFitOnANarrowPlaneConvergesSlowlyButSteadily) {
  auto poseOf = [](float rx, float ry, float rz, float tx, float ty, float tz) {
    return TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(rx, ry, rz)),
                            TooN::makeVector(tx, ty, tz));
  };
  const TooN::SE3<float> truth = poseOf(0.02f, -0.03f, 0.01f, 0.05f, -0.02f, 0.1f);
  KeyFrame frame;
  frame.setCameraModel(makeCamera(500.0f, 500.0f));
  // Owns the points, while the raw pointers in points are what estimatePose receives. The points
  // live on the heap, so they keep their addresses when either vector grows.
  std::vector<std::unique_ptr<TrackingPoint>> storage;
  std::vector<TrackingPoint*> points;
  for (int i = 0; i < 60; ++i) {
    auto point = std::make_unique<TrackingPoint>();
    // A grid of eight columns from -1.2 to 1.2 and eight rows from -0.9 to 0.9, all at depth 4.
    // With 60 points the last row holds only four, i = 56 to 59.
    point->worldPos = TooN::makeVector(-1.2f + 2.4f * static_cast<float>(i % 8) / 7.0f,
                                       -0.9f + 1.8f * static_cast<float>(i / 8) / 7.0f, 4.0f);
    const TooN::Vector<3, float> inCamera = truth * point->worldPos;
    float u = 0.0f;
    float v = 0.0f;
    frame->cameraModel.project(inCamera[0] / inCamera[2], inCamera[1] / inCamera[2], u, v);
    point->pixFound = TooN::makeVector(u, v);
    point->found = true;
    points.push_back(point.get());
    storage.push_back(std::move(point));
  }
  // The start error lies in the weak directions: at depth 4 a turn of 0.01 about the y axis moves
  // points sideways by about 0.04, which looks in the image much like the added shift of 0.02.
  const TooN::SE3<float> start = truth * poseOf(0.0f, 0.01f, 0.0f, 0.02f, 0.0f, 0.0f);
  // Each call uses a new estimator and begins at start, so runs with different iteration counts
  // are independent and do not continue one another. The points are shared, though, and a robust
  // fit may clear found on them; the check for 60 inliers also shows that the next run still gets
  // them all.
  auto errorAfter = [&](bool robust, int lossKind, int iterations) {
    BundleBaal estimator;
    estimator.setRobust(robust);
    estimator.robustLossKind = lossKind;
    estimator.robustLossScale = 4.4478;
    estimator.iterations = iterations;
    TooN::SE3<float> pose = start;
    EstimationResult result;
    EXPECT_TRUE(estimator.estimatePose(frame, points, pose, result));
    EXPECT_EQ(result.inlierCount, 60);
    // The logarithm of the remaining motion has six entries, translation and rotation, so this
    // norm mixes both kinds of error into one number.
    return TooN::norm((pose * truth.inverse()).ln());
  };
  const float startError = TooN::norm((start * truth.inverse()).ln());
  EXPECT_LT(errorAfter(false, 0, 30), 1e-4f);
  float previous = startError;
  // Every longer run must end at least 5 percent closer than the one before. That alone would
  // allow 0.95^4, about 0.81 of the start error after four runs, so the last check separately
  // demands less than 0.15.
  for (int iterations : {10, 30, 60, 200}) {
    SCOPED_TRACE(iterations);
    const float error = errorAfter(true, 3, iterations);
    EXPECT_LT(error, 0.95f * previous);
    previous = error;
  }
  EXPECT_LT(previous, 0.15f * startError);
}

}  // namespace
}  // namespace velmar
