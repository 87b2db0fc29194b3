/*
 * Checks BundleBaal's map adjustments on synthetic maps whose true poses and points are known. A
 * typical case builds a map, perturbs it, runs an adjustment while holding the map, and then looks
 * at reprojection errors, poses, the outlier queue and the points' bad flags. The outlier cases
 * use a small hand-made scene instead, and one case compares two ways of computing the
 * reprojection error. Where a later check opens its own reader, the hold sits in an inner scope so
 * that it ends first.
 */
#include <gtest/gtest.h>

#include "engine/estimators/bundle_adjustment_test_support.h"

namespace velmar {
namespace {

using namespace bundle_adjustment_test;

// True once a solve has left a minimizer whose linear solver is the Schur solver with these exact
// template arguments; the cast fails for any other instantiation. The null test covers a call that
// never got as far as a solve, as with an empty window.
bool picksSchur236(const BundleBaal& bundle) {
  using Solver = SchurComplementSolver<2, 3, 6>;
  const Minimizer* minimizer = bundle.solverOptions.minimizer();
  return minimizer != nullptr && dynamic_cast<const Solver*>(minimizer->linearSolver()) != nullptr;
}

// Runs the residual block by hand on every observation of a perturbed map and compares it with
// keyFrameReprojectionError, the helper the other tests rely on for their error bounds.
TEST(BundleAdjustmentTest, KeyFrameReprojectionErrorAgreesWithTheResidual) {
  SyntheticMap scene;
  makeSyntheticMap(scene, 3, 20, 11);
  perturb(scene, 12);
  MapReader reader(scene.map);
  for (const MapPoint& point : scene.points) {
    for (const auto& [keyFrame, measurement] : reader.observationsOfPoint(point)) {
      const TooN::SE3<float>& pose = keyFrame.camFromWorld();
      const TooN::Vector<3, float> w = pose.get_rotation().ln();
      const TooN::Matrix<3, 3, float>& r = pose.get_rotation().get_matrix();
      // The pose block holds the translation in 0..2 and the rotation vector in 3..5, the same
      // layout estimatePose uses.
      float poseBlock[6];
      float rotation[9];
      float position[3];
      for (int i = 0; i < 3; ++i) {
        poseBlock[i] = pose.get_translation()[i];
        poseBlock[3 + i] = w[i];
        position[i] = point.worldPos()[i];
        for (int j = 0; j < 3; ++j) rotation[3 * i + j] = r[i][j];
      }
      const CameraModel_<float>& camera = keyFrame->cameraModel;
      const float focal[2] = {camera.focalLength[0], camera.focalLength[1]};
      const float principal[2] = {camera.projCenter[0], camera.projCenter[1]};
      ReprojectionError3DWithPoints block;
      block.camera = &camera;
      block.observedX = measurement.rootPos[0];
      block.observedY = measurement.rootPos[1];
      block.focalLength = focal;
      block.principalPoint = principal;
      block.rotation = rotation;
      const float* parameters[2] = {poseBlock, position};
      float residuals[2];
      block.evaluate(parameters, residuals, nullptr);
      const std::array<float, 2> error = keyFrameReprojectionError(point, keyFrame, measurement);
      // On an unperturbed map both sides would be near zero and the comparison would prove little;
      // a positive sum shows that there is an error to compare.
      EXPECT_GT(error[0] + error[1], 0.0f);
      // The helper is compared by magnitude, hence fabs. The bound grows with the error: at 20
      // pixels it is 0.001 + 0.002 = 0.003.
      EXPECT_NEAR(error[0], std::fabs(residuals[0]), 1e-3f + 1e-4f * error[0]);
      EXPECT_NEAR(error[1], std::fabs(residuals[1]), 1e-3f + 1e-4f * error[1]);
    }
  }
}

// Six key frames with level weights, 200 points, exact observations; the first key frame is
// fixed, everything else starts away from the truth.
TEST(BundleAdjustmentTest, LocalAdjustmentRecoversAnExactScene) {
  SyntheticMap scene;
  makeSyntheticMap(scene, 6, 200, 1);
  // One fixed pose leaves the overall scale free, so the result is judged by reprojection error
  // and not by distance to the true positions.
  scene.keyFrames[0].setFixed(true);
  perturb(scene, 2);
  const TooN::SE3<float> fixedPose = scene.keyFrames[0].camFromWorld();
  ASSERT_GT(worstReprojectionError(scene.map), 5.0f);

  BundleBaal bundle;
  bundle.iterations = 100;
  // Starts at the value the test does not expect, so the adjustment has to return false itself.
  bool result = true;
  {
    MapWriter hold(scene.map);
    result = bundle.bundleAdjustLocal(allKeyFrames(scene), allPoints(scene), scene.map, false,
                                      false, false);
  }
  EXPECT_FALSE(result);
  EXPECT_LT(worstReprojectionError(scene.map), 0.05f);
  EXPECT_TRUE(samePose(scene.keyFrames[0].camFromWorld(), fixedPose));
  EXPECT_TRUE(scene.map.pendingOutliers().empty());
  for (const MapPoint& point : scene.points) EXPECT_FALSE(point->bad);

  EXPECT_TRUE(picksSchur236(bundle));
  EXPECT_EQ(bundle.solverOptions.linearSolverKind, 1);
  EXPECT_EQ(bundle.solverOptions.minimizerKind, 0);
  EXPECT_EQ(bundle.solverOptions.maxIterations, 100);
  EXPECT_EQ(bundle.solverOptions.initialTrustRegionRadius, 10000.0f);
}

// Key frames outside the window anchor the points (fixed, never written) unless their
// observations are dropped; measurements at levels the pyramid does not have are skipped.
TEST(BundleAdjustmentTest, LocalWindowAnchorsAndDamagedLevels) {
  for (const bool windowObservationsOnly : {false, true}) {
    SCOPED_TRACE(windowObservationsOnly);
    SyntheticMap scene;
    makeSyntheticMap(scene, 6, 60, 3);
    perturb(scene, 4);
    // The anchors sit at the truth; the window's poses are off.
    for (std::size_t i = 3; i < 6; ++i) scene.keyFrames[i].setCamFromWorld(scene.truePoses[i]);
    {
      MapWriter writer(scene.map);
      Measurement damaged;
      // makeSyntheticMap gives scale factors to levels 0 to 3 only, so 9 lies above the range and
      // -1 below it.
      damaged.level = 9;
      Measurement negative;
      negative.level = -1;
      writer.addObservations({{scene.keyFrames[1], scene.points[0], damaged}});
      writer.addObservations({{scene.keyFrames[2], scene.points[1], negative}});
    }
    const std::set<KeyFrame> window(scene.keyFrames.begin(), scene.keyFrames.begin() + 3);
    std::vector<TooN::SE3<float>> anchors;
    for (std::size_t i = 3; i < 6; ++i) anchors.push_back(scene.keyFrames[i].camFromWorld());

    BundleBaal bundle;
    bundle.iterations = 100;
    {
      MapWriter hold(scene.map);
      bundle.bundleAdjustLocal(window, allPoints(scene), scene.map, true, windowObservationsOnly,
                               true);
    }
    for (std::size_t i = 3; i < 6; ++i) {
      EXPECT_TRUE(samePose(scene.keyFrames[i].camFromWorld(), anchors[i - 3])) << i;
    }
    // With the anchors the scene goes back to the truth everywhere; without them the window
    // agrees with itself but not necessarily with the anchors.
    MapReader reader(scene.map);
    float worstInWindow = 0.0f;
    float worstAtAnchors = 0.0f;
    for (const MapPoint& point : scene.points) {
      for (const auto& [keyFrame, measurement] : reader.observationsOfPoint(point)) {
        // The damaged measurements took no part in the solve and would spoil the maxima.
        if (measurement.level < 0 || measurement.level > 3) continue;
        const std::array<float, 2> e = keyFrameReprojectionError(point, keyFrame, measurement);
        float& worst = window.count(keyFrame) != 0 ? worstInWindow : worstAtAnchors;
        worst = std::max(worst, std::hypot(e[0], e[1]));
      }
    }
    EXPECT_LT(worstInWindow, 0.05f);
    // With the anchors' observations dropped and no key frame marked fixed, the window can drift
    // as a whole, so only its own error is bounded.
    if (!windowObservationsOnly) {
      EXPECT_LT(worstAtAnchors, 0.05f);
    }
  }
}

TEST(BundleAdjustmentTest, OutlierChecks) {
  // restrict is passed on as restrictOutlierCheck; the other two flags are the bad states expected
  // afterwards, the only results that differ between the cases.
  struct Case {
    const char* name;
    bool restrict;
    bool singleInlierBad;
    bool fixedUnobservedBad;
  };
  const Case cases[] = {
      // Every map point; a lone consistent observation is kept, fixed points are not tested.
      {"all points", false, false, false},
      // The given points; every point left with one inlier is bad, fixed ones too.
      {"window points", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutlierScene scene;
    BundleBaal bundle;
    bundle.keyFramesFixed = true;  // nothing moves: the check sees the observations as built
    bundle.pointsFixed = true;
    const std::set<MapPoint> points = {scene.twoWithOutlier, scene.singleInlier, scene.atThreshold,
                                       scene.fixedUnobserved, scene.unobserved};
    bool result = false;
    {
      MapWriter hold(scene.map);
      result = bundle.bundleAdjustLocal({scene.near, scene.far}, points, scene.map, c.restrict,
                                        false, false);
    }
    EXPECT_TRUE(result);
    // Only one observation is too far off: far sees twoWithOutlier at u = 325 where 320 is exact,
    // 5 pixels away.
    const std::set<Map::ObservationPair> expected = {{scene.far, scene.twoWithOutlier}};
    EXPECT_EQ(scene.map.pendingOutliers(), expected);
    // With that observation out, one inlier remains. The point is bad in both cases, while
    // singleInlier, which lost nothing, is bad only in the restricted one.
    EXPECT_TRUE(scene.twoWithOutlier->bad);
    EXPECT_FALSE(scene.atThreshold->bad) << "a squared error equal to the threshold is an inlier";
    EXPECT_EQ(scene.singleInlier->bad, c.singleInlierBad);
    EXPECT_EQ(scene.fixedUnobserved->bad, c.fixedUnobservedBad);
    // No observers means no inliers, and this point is not fixed, so both checks flag it.
    EXPECT_TRUE(scene.unobserved->bad);
  }
}

TEST(BundleAdjustmentTest, SkippedOutlierCheckQueuesNothing) {
  OutlierScene scene;
  BundleBaal bundle;
  MapWriter hold(scene.map);
  // An unrestricted check would at least flag unobserved, which has no observers, so the false
  // result comes from skipping the check.
  EXPECT_FALSE(bundle.bundleAdjustLocal({scene.near, scene.far}, {scene.twoWithOutlier},
                                        scene.map, false, false, true));
  EXPECT_TRUE(scene.map.pendingOutliers().empty());
  EXPECT_FALSE(scene.twoWithOutlier->bad);
}

TEST(BundleAdjustmentTest, EmptyWindowRunsNoSolveButTheOutlierCheck) {
  OutlierScene scene;
  BundleBaal bundle;
  bool result = false;
  {
    MapWriter hold(scene.map);
    result = bundle.bundleAdjustLocal({}, {}, scene.map, false, false, false);
  }
  EXPECT_TRUE(result);
  EXPECT_EQ(bundle.solverOptions.minimizer(), nullptr);
  EXPECT_EQ(bundle.solverOptions.summary.iterations, 0);
  // The whole map is checked even though no point was given, so the 5-pixel observation of
  // twoWithOutlier is queued.
  EXPECT_EQ(scene.map.pendingOutliers().size(), 1u);
}

TEST(BundleAdjustmentTest, UnknownPointThrowsBeforeAnythingIsWritten) {
  SyntheticMap scene;
  makeSyntheticMap(scene, 3, 10, 5);
  perturb(scene, 6);
  std::vector<TooN::SE3<float>> poses;
  for (const KeyFrame& keyFrame : scene.keyFrames) poses.push_back(keyFrame.camFromWorld());
  std::vector<TooN::Vector<3, float>> positions;
  for (const MapPoint& point : scene.points) positions.push_back(point.worldPos());

  std::set<MapPoint> points = allPoints(scene);
  // A new point that was never added to the map; the other ten are known to it, and the checks
  // below show that they were not written either.
  points.insert(MapPoint());
  BundleBaal bundle;
  MapWriter hold(scene.map);
  // Caught by hand because the message is checked too. ADD_FAILURE records the failure and lets
  // the state checks below still run.
  try {
    bundle.bundleAdjustLocal(allKeyFrames(scene), points, scene.map, false, false, false);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "invalid map<K, T> key");
  }
  for (std::size_t i = 0; i < poses.size(); ++i) {
    EXPECT_TRUE(samePose(scene.keyFrames[i].camFromWorld(), poses[i])) << i;
  }
  for (std::size_t j = 0; j < positions.size(); ++j) {
    EXPECT_EQ(TooN::norm(scene.points[j].worldPos() - positions[j]), 0.0f) << j;
  }
  EXPECT_TRUE(scene.map.pendingOutliers().empty());
  EXPECT_EQ(bundle.solverOptions.minimizer(), nullptr);
}

// With initializedPointsFixed, initialised points hold still and are not tested; a fixed but
// uninitialised point moves in the solve and is not written back.
TEST(BundleAdjustmentTest, InitializedPointsFixedPass) {
  SyntheticMap scene;
  makeSyntheticMap(scene, 4, 30, 7);
  for (std::size_t i = 0; i < scene.keyFrames.size(); ++i) {
    scene.keyFrames[i].setCamFromWorld(scene.truePoses[i]);
  }
  perturb(scene, 8);  // the poses stay true: only the first one is skipped, so reset again
  for (std::size_t i = 0; i < scene.keyFrames.size(); ++i) {
    scene.keyFrames[i].setCamFromWorld(scene.truePoses[i]);
  }
  // Three roles: points[0] stays initialised, points[1] is free to move, and points[2] is fixed
  // but uninitialised. The handles refer to the map's own points, so flags set through them reach
  // the adjustment.
  const MapPoint& initialised = scene.points[0];
  const MapPoint& fresh = scene.points[1];
  const MapPoint& fixedFresh = scene.points[2];
  fresh->isInitialized = false;
  fixedFresh->isInitialized = false;
  fixedFresh->isFixed = true;
  // With a camera depth near 6 and a focal length of 500, a shift of 0.3 is about 25 pixels at
  // level 0 in each axis, against about 4 at most from perturb.
  fixedFresh.setWorldPos(fixedFresh.worldPos() + TooN::makeVector(0.3f, -0.3f, 0.0f));
  const TooN::Vector<3, float> initialisedStart = initialised.worldPos();
  const TooN::Vector<3, float> fixedFreshStart = fixedFresh.worldPos();

  BundleBaal bundle;
  bundle.initializedPointsFixed = true;
  bundle.keyFramesFixed = true;
  {
    MapWriter hold(scene.map);
    bundle.bundleAdjustLocal(allKeyFrames(scene), {initialised, fresh, fixedFresh}, scene.map,
                             true, false, false);
  }
  EXPECT_EQ(TooN::norm(initialised.worldPos() - initialisedStart), 0.0f);
  EXPECT_EQ(TooN::norm(fixedFresh.worldPos() - fixedFreshStart), 0.0f);
  // Four exact observations from true poses determine the point, so it returns to the truth itself
  // and not just to a small error.
  EXPECT_LT(TooN::norm(fresh.worldPos() - scene.truePositions[1]), 1e-3f);
  for (std::size_t i = 0; i < scene.keyFrames.size(); ++i) {
    EXPECT_LT(TooN::norm((scene.keyFrames[i].camFromWorld() * scene.truePoses[i].inverse()).ln()),
              1e-5f);
  }
  // The initialised point is off but not tested; the fixed uninitialised one is tested at its
  // unwritten position and found wanting.
  EXPECT_FALSE(initialised->bad);
  EXPECT_FALSE(fresh->bad);
  EXPECT_TRUE(fixedFresh->bad);
}

TEST(BundleAdjustmentTest, GlobalAdjustmentMovesEveryPoint) {
  SyntheticMap scene;
  makeSyntheticMap(scene, 6, 120, 9);
  scene.keyFrames[0].setFixed(true);
  perturb(scene, 10);
  const TooN::SE3<float> fixedPose = scene.keyFrames[0].camFromWorld();
  // Flags of points play no part in the global problem or its write-back.
  scene.points[0]->isFixed = true;
  scene.points[1]->isInitialized = false;
  const TooN::Vector<3, float> fixedStart = scene.points[0].worldPos();

  BundleBaal bundle;
  bundle.iterations = 100;
  // This switch must not hold the initialised points still here; the error bound below would fail
  // if they stayed at their perturbed positions.
  bundle.initializedPointsFixed = true;
  bool result = true;
  {
    // A read hold, unlike the local tests, since the global adjustment upgrades to a write hold on
    // its own for the write-back.
    MapReader hold(scene.map);
    result = bundle.bundleAdjustGlobal(scene.map);
  }
  EXPECT_FALSE(result);
  EXPECT_LT(worstReprojectionError(scene.map), 0.05f);
  EXPECT_TRUE(samePose(scene.keyFrames[0].camFromWorld(), fixedPose));
  EXPECT_GT(TooN::norm(scene.points[0].worldPos() - fixedStart), 1e-3f);
  EXPECT_TRUE(picksSchur236(bundle));
}

}  // namespace
}  // namespace velmar
