#include "engine/objecttracking/joint_feature_edge_optimizer.h"

#include <gtest/gtest.h>

#include <TooN/so3.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/objecttracking/joint_optimizer_test_support.h"
#include "engine/solvers/robust_loss.h"

namespace velmar {
namespace {

using namespace joint_optimizer_test;

// A wire cube of side 0.3 around the object origin seen from 1.2 units: its 12 edges drawn
// into the edge pyramid at the true pose, edge samples every 0.02 along them, and feature
// points inside the cube found at their true projections.
class JointOptimizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camera.setIntrinsics(640, 480, {500.0f, 520.0f, 320.0f, 240.0f}, 0);
    truth = Pose(TooN::SO3<float>(TooN::makeVector(0.4f, -0.5f, 0.2f)),
                 TooN::makeVector(0.02f, -0.01f, 1.2f));
    const float h = 0.15f;
    std::vector<std::array<Vector3, 2>> segments;
    for (int axis = 0; axis < 3; ++axis) {
      for (int corner = 0; corner < 4; ++corner) {
        Vector3 a = TooN::Zeros;
        const int u = (axis + 1) % 3;
        const int v = (axis + 2) % 3;
        a[axis] = -h;
        a[u] = (corner & 1) ? h : -h;
        a[v] = (corner & 2) ? h : -h;
        Vector3 b = a;
        b[axis] = h;
        segments.push_back({a, b});
        for (float s = 0.02f; s < 2.0f * h - 0.01f; s += 0.02f) {
          auto point = std::make_shared<EdgeTrackingPoint>();
          point->worldPos = a;
          point->worldPos[axis] += s;
          point->worldLineDirection = TooN::Zeros;
          point->worldLineDirection[axis] = 0.01f;
          edges.push_back(point);
        }
      }
    }
    levels = drawnEdges(camera, truth, segments);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> inside(-h, h);
    // Measurement noise of half a pixel: exact matches would drive the estimated scales to
    // their floor.
    std::normal_distribution<float> noise(0.0f, 0.5f);
    for (int i = 0; i < 60; ++i) {
      const Vector3 world = TooN::makeVector(inside(random), inside(random), inside(random));
      features.push_back(foundFeature(
          world, project(camera, truth, world) + TooN::makeVector(noise(random), noise(random))));
    }
  }

  JointFeatureEdgeOptimizer ready(const Pose& start) {
    JointFeatureEdgeOptimizer optimizer;
    optimizer.setInput(features, &levels, edges, camera);
    optimizer.initialize(camera, start);
    return optimizer;
  }

  // Fine-pass settings with fixed scales: every step of a good start is accepted.
  static JointOptimizerSettings annealed(int iterations, int annealingSteps) {
    JointOptimizerSettings s = passSettings(false, 0.0f);
    s.annealScales = true;
    s.featureScaleStart = 20.0f;
    s.featureScaleEnd = 8.0f;
    s.edgeScaleStart = 16.0f;
    s.edgeScaleEnd = 4.0f;
    s.maxIterations = iterations;
    s.annealingSteps = annealingSteps;
    s.checkValidity = false;
    return s;
  }

  CameraModel_<float> camera;
  Pose truth;
  std::vector<EdgePyramidLevel> levels;
  std::vector<std::shared_ptr<EdgeTrackingPoint>> edges;
  std::vector<std::shared_ptr<SDTrackingPoint>> features;
};

void expectSamePose(const Pose& a, const Pose& b) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.get_translation()[i], b.get_translation()[i]);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(a.get_rotation().get_matrix()[i][j], b.get_rotation().get_matrix()[i][j]);
    }
  }
}

TEST_F(JointOptimizerTest, TwoPassesRecoverThePose) {
  std::mt19937 random(9);
  for (int scene = 0; scene < 10; ++scene) {
    const Pose start = perturbedPose(truth, 3.0, 0.03, random);
    JointFeatureEdgeOptimizer optimizer = ready(start);
    if (scene >= 5) optimizer.setInput({}, &levels, edges, camera);  // edges alone
    Pose pose = start;
    ASSERT_TRUE(trackFrame(optimizer, levels, pose))
        << scene << " iterations " << optimizer.iterations << " accepted "
        << optimizer.acceptedSteps << " inliers " << optimizer.inliers << " cost "
        << optimizer.initialCost << " -> " << optimizer.finalCost << " scales "
        << optimizer.finalFeatureScale << " " << optimizer.finalEdgeScale << " avg "
        << optimizer.averageEdgeInlierCost << " edges "
        << optimizer.edgeTerm().activePoints().size() << " error " << poseError(pose, truth).degrees
        << " fi " << optimizer.featureTerm().inlierCount() << " ei "
        << optimizer.edgeTerm().inlierCount() << " fa "
        << optimizer.featureTerm().activePoints().size();
    const PoseError error = poseError(pose, truth);
    EXPECT_LT(error.degrees, 0.2) << scene;
    EXPECT_LT(error.relativeDistance, 0.003) << scene;
    EXPECT_GT(optimizer.iterations, 0);
    EXPECT_LT(optimizer.finalCost, optimizer.initialCost);
    EXPECT_GE(optimizer.inliers, 16);
  }
}

TEST_F(JointOptimizerTest, RefusedRunsLeaveThePoseArgumentAlone) {
  const Pose start = perturbedPose(truth, 2.0, 0.02, *std::make_unique<std::mt19937>(3));
  const Pose sentinel(TooN::SO3<float>(TooN::makeVector(1.0f, 0.0f, 0.0f)),
                      TooN::makeVector(5.0f, 6.0f, 7.0f));
  JointOptimizerSettings s = passSettings(false, 0.0f);
  {
    JointFeatureEdgeOptimizer notReady;
    notReady.setInput(features, &levels, edges, camera);
    Pose pose = sentinel;
    EXPECT_FALSE(notReady.optimize(pose, s));
    expectSamePose(pose, sentinel);
  }
  {
    // 60 features and no edge found (empty pyramid) against a minimum of 61.
    std::vector<EdgePyramidLevel> none;
    JointFeatureEdgeOptimizer optimizer;
    optimizer.setInput(features, &none, edges, camera);
    optimizer.initialize(camera, start);
    s.minPoints = 61;
    Pose pose = start;
    EXPECT_FALSE(optimizer.optimize(pose, s));
    expectSamePose(pose, start);
    EXPECT_EQ(optimizer.edgeTerm().activePoints().size(), 0u);
    // Edges given but none found fail the edge inlier ratio; features alone pass.
    s.minPoints = 60;
    EXPECT_FALSE(optimizer.optimize(pose, s));
    optimizer.setInput(features, &none, {}, camera);
    EXPECT_TRUE(optimizer.optimize(pose, s));
  }
  {
    // A camera without size: the edge term finds nothing; features too few.
    std::vector<std::shared_ptr<SDTrackingPoint>> few(features.begin(), features.begin() + 10);
    JointFeatureEdgeOptimizer optimizer;
    optimizer.setInput(few, &levels, edges, CameraModel_<float>());
    optimizer.initialize(CameraModel_<float>(), start);
    s.minPoints = 16;
    Pose pose = start;
    EXPECT_FALSE(optimizer.optimize(pose, s));
    expectSamePose(pose, start);
  }
  {
    // No iteration and no validity test: initial and final costs are equal, so false.
    JointFeatureEdgeOptimizer optimizer = ready(start);
    JointOptimizerSettings zero = passSettings(false, 0.0f);
    zero.maxIterations = 0;
    zero.checkValidity = false;
    Pose pose = start;
    EXPECT_FALSE(optimizer.optimize(pose, zero));
    EXPECT_EQ(optimizer.iterations, 0);
    EXPECT_EQ(optimizer.initialCost, optimizer.finalCost);
    EXPECT_GT(optimizer.initialCost, 0.0f);
    expectSamePose(pose, start);
    EXPECT_LT(poseError(optimizer.estimate(), start).degrees, 1e-4);
  }
}

TEST_F(JointOptimizerTest, AnnealedScales) {
  struct Case {
    int annealingSteps;
    int iterations;
    float t;  // share of the way from start to end at the last accepted step
  };
  // The last accepted of n steps used the scale chosen after n - 1 accepted steps.
  for (const Case& c : {Case{6, 4, 3.0f / 6.0f}, Case{6, 7, 1.0f}, Case{6, 1, 0.0f},
                        Case{0, 3, 1.0f}, Case{-2, 3, 1.0f}}) {
    std::mt19937 random(21);
    const Pose start = perturbedPose(truth, 3.0, 0.03, random);
    JointFeatureEdgeOptimizer optimizer = ready(start);
    Pose pose = start;
    optimizer.optimize(pose, annealed(c.iterations, c.annealingSteps));
    ASSERT_EQ(optimizer.acceptedSteps, c.iterations) << c.annealingSteps << " " << c.iterations;
    const float first = c.annealingSteps <= 0 ? 1.0f : 0.0f;
    EXPECT_FLOAT_EQ(optimizer.initialFeatureScale, 20.0f - first * 12.0f);
    EXPECT_FLOAT_EQ(optimizer.initialEdgeScale, 16.0f - first * 12.0f);
    EXPECT_FLOAT_EQ(optimizer.finalFeatureScale, 20.0f - c.t * 12.0f) << c.annealingSteps;
    EXPECT_FLOAT_EQ(optimizer.finalEdgeScale, 16.0f - c.t * 12.0f) << c.annealingSteps;
  }
}

TEST_F(JointOptimizerTest, EstimatedScalesComeFromTheEdgesWithFewEqualCounts) {
  // Features found 3 pixels off and the 14 edge samples of one cube edge.
  std::vector<std::shared_ptr<SDTrackingPoint>> few;
  for (int i = 0; i < 14; ++i) {
    few.push_back(foundFeature(
        features[static_cast<std::size_t>(i)]->worldPos,
        features[static_cast<std::size_t>(i)]->pixFound + TooN::makeVector(3.0f, 0.0f)));
  }
  std::vector<std::shared_ptr<EdgeTrackingPoint>> oneEdge;
  for (int i = 0; i < 14; ++i) oneEdge.push_back(edges[static_cast<std::size_t>(i)]);
  JointFeatureEdgeOptimizer optimizer;
  optimizer.setInput(few, &levels, oneEdge, camera);
  optimizer.initialize(camera, truth);
  JointOptimizerSettings s = passSettings(false, 0.0f);
  s.maxIterations = 0;
  s.checkValidity = false;
  Pose pose = truth;
  optimizer.optimize(pose, s);
  const std::size_t edgeCount = optimizer.edgeTerm().activePoints().size();
  ASSERT_GT(edgeCount, 4u);
  // Keep as many features as edges were found.
  few.resize(edgeCount);
  optimizer.setInput(few, &levels, oneEdge, camera);
  optimizer.optimize(pose, s);
  ASSERT_EQ(optimizer.edgeTerm().activePoints().size(), edgeCount);

  // The edge term's estimate from its own costs, recomputed apart.
  EdgeTerms edgeTerm;
  edgeTerm.setCameraAndPose(camera, truth);
  edgeTerm.setPoints(&levels, oneEdge);
  TermSettings search;
  search.search = true;
  search.searchRange = 30.0f;
  search.directionWeight = kEdgeLambda;
  search.maxOffset = kSlidingEdgeDistance;
  search.termWeight = kEdgeTermWeight;
  edgeTerm.prepare(truth, search);
  std::vector<float> residuals(3 * edgeCount), jacobians(18 * edgeCount), costs(edgeCount);
  edgeTerm.evaluate(residuals, jacobians, costs);
  const float expected = edgeTerm.estimateScale(3, kChiAdaptive, costs);
  EXPECT_FLOAT_EQ(optimizer.initialEdgeScale, expected);
  EXPECT_FLOAT_EQ(optimizer.initialFeatureScale, expected);
  // The features alone would give 3 * (1 + 5 / (2n - 6)) * 5.991 * 4.6851.
  std::vector<float> featureCosts(edgeCount, 9.0f);
  EXPECT_NE(computeRobustScale(3, featureCosts, kChiAdaptive), expected);

  // With more features than edges the features decide.
  few.push_back(foundFeature(features[40]->worldPos, features[40]->pixFound));
  optimizer.setInput(few, &levels, oneEdge, camera);
  optimizer.optimize(pose, s);
  EXPECT_NE(optimizer.initialFeatureScale, expected);
  EXPECT_EQ(optimizer.initialEdgeScale, optimizer.initialFeatureScale);
}

TEST_F(JointOptimizerTest, EdgeSearchSteps) {
  // The pose after k accepted steps, from runs stopped there.
  std::mt19937 random(33);
  const Pose start = perturbedPose(truth, 3.0, 0.03, random);
  std::vector<Pose> after;
  for (int k = 0; k <= 3; ++k) {
    JointFeatureEdgeOptimizer optimizer = ready(start);
    Pose pose = start;
    JointOptimizerSettings s = annealed(k, 6);
    s.edgeSearchSteps = 8;
    optimizer.optimize(pose, s);
    ASSERT_EQ(optimizer.acceptedSteps, k);
    after.push_back(optimizer.estimate());
  }
  // Which pose the last search projected the edge points at, after a run of 3 steps.
  struct Case {
    int searchSteps;
    int lastSearchedPose;  // -1: never searched
  };
  for (const Case& c : {Case{-1, -1}, Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 3}}) {
    const TooN::Vector<2, float> sentinel = TooN::makeVector(-77.0f, -77.0f);
    for (const auto& point : edges) point->pixProjected = sentinel;
    JointFeatureEdgeOptimizer optimizer = ready(start);
    Pose pose = start;
    JointOptimizerSettings s = annealed(3, 6);
    s.edgeSearchSteps = c.searchSteps;
    optimizer.optimize(pose, s);
    ASSERT_EQ(optimizer.acceptedSteps, 3) << c.searchSteps;
    const TooN::Vector<2, float> expected =
        c.lastSearchedPose < 0
            ? sentinel
            : project(camera, after[static_cast<std::size_t>(c.lastSearchedPose)],
                      edges[5]->worldPos);
    EXPECT_NEAR(edges[5]->pixProjected[0], expected[0], 1e-3f) << c.searchSteps;
    EXPECT_NEAR(edges[5]->pixProjected[1], expected[1], 1e-3f) << c.searchSteps;
    if (c.searchSteps < 0) {
      EXPECT_EQ(optimizer.edgeTerm().activePoints().size(), 0u);
    }
  }
}

TEST_F(JointOptimizerTest, FirstRejectedStepEndsTheRunWhenAllowedNone) {
  // Features alone under plain least squares converge in a few steps; with the stop tests of
  // the annealing phase off, the steps after convergence gain nothing and are rejected.
  for (const int maxRejected : {0, 1, 3}) {
    std::mt19937 random(2);
    const Pose start = perturbedPose(truth, 5.0, 0.05, random);
    JointFeatureEdgeOptimizer optimizer;
    optimizer.setInput(features, &levels, {}, camera);
    optimizer.initialize(camera, start);
    JointOptimizerSettings s = passSettings(false, 0.0f);
    s.featureKernel = 0;
    s.annealScales = true;
    s.annealingSteps = 100;
    s.maxRejectedSteps = maxRejected;
    s.checkValidity = false;
    s.maxIterations = 30;
    Pose pose = start;
    EXPECT_TRUE(optimizer.optimize(pose, s));
    EXPECT_GT(optimizer.acceptedSteps, 1);
    const int rejected = optimizer.iterations - optimizer.acceptedSteps;
    if (maxRejected <= 1) {
      EXPECT_EQ(rejected, 1) << maxRejected;
    } else {
      EXPECT_GE(rejected, 3) << maxRejected;
    }
  }
}

TEST_F(JointOptimizerTest, ValidityDistanceAndGrid) {
  JointOptimizerSettings s = passSettings(false, 0.0f);
  s.maxIterations = 0;
  const TooN::Vector<6, float> logarithm = truth.ln();
  const float distance = std::sqrt(logarithm.slice<0, 3>() * logarithm.slice<0, 3>());
  struct Case {
    float maxObjectDistance;
    bool valid;
  };
  for (const Case& c : {Case{-1.0f, true}, Case{0.0f, true}, Case{distance, true},
                        Case{distance * 0.999f, false}, Case{distance * 2.0f, true}}) {
    JointFeatureEdgeOptimizer optimizer = ready(truth);
    s.maxObjectDistance = c.maxObjectDistance;
    Pose pose = truth;
    EXPECT_EQ(optimizer.optimize(pose, s), c.valid) << c.maxObjectDistance;
    EXPECT_GT(optimizer.averageEdgeInlierCost, 0.0f);
  }
  s.maxObjectDistance = -1.0f;

  // The grid: with all edge samples dense cells pass; with 12 samples spread over the cube
  // every cell has fewer than 8 points and the pose is invalid.
  s.checkInlierGrid = true;
  {
    JointFeatureEdgeOptimizer optimizer = ready(truth);
    Pose pose = truth;
    EXPECT_TRUE(optimizer.optimize(pose, s));
  }
  std::vector<std::shared_ptr<EdgeTrackingPoint>> sparse;
  for (std::size_t i = 0; i < edges.size(); i += edges.size() / 12) sparse.push_back(edges[i]);
  JointFeatureEdgeOptimizer optimizer;
  optimizer.setInput(features, &levels, sparse, camera);
  optimizer.initialize(camera, truth);
  Pose pose = truth;
  EXPECT_FALSE(optimizer.optimize(pose, s));
  s.checkInlierGrid = false;
  EXPECT_TRUE(optimizer.optimize(pose, s));

  // More than a fifth of the cells weak: the samples projecting into the left half of the
  // image get a model direction across their edge, so the search finds no match for them.
  s.checkInlierGrid = true;
  s.minInlierRatio = 0.1f;
  std::vector<std::shared_ptr<EdgeTrackingPoint>> moved;
  for (const auto& e : edges) {
    auto copy = std::make_shared<EdgeTrackingPoint>(*e);
    if (project(camera, truth, e->worldPos)[0] < 320.0f) {
      const Vector3 d = e->worldLineDirection;
      copy->worldLineDirection = TooN::makeVector(d[2], d[0], d[1]);
    }
    moved.push_back(copy);
  }
  JointFeatureEdgeOptimizer weak;
  weak.setInput(features, &levels, moved, camera);
  weak.initialize(camera, truth);
  pose = truth;
  EXPECT_FALSE(weak.optimize(pose, s));
  s.checkInlierGrid = false;
  EXPECT_TRUE(weak.optimize(pose, s));
}

TEST_F(JointOptimizerTest, InertiaPriorJoinsOnlyWithConfidence) {
  JointFeatureEdgeOptimizer optimizer = ready(truth);
  JointOptimizerSettings s = annealed(10, 4);
  s.useInertia = true;
  // One sample: confidence 0, the prior takes no part; the run still converges.
  optimizer.addPoseToHistory(truth);
  EXPECT_EQ(optimizer.inertiaTerm().confidence(), 0.0f);
  std::mt19937 random(8);
  Pose pose = perturbedPose(truth, 1.0, 0.01, random);
  EXPECT_TRUE(optimizer.optimize(pose, s));
  for (int i = 0; i < 19; ++i) optimizer.addPoseToHistory(truth);
  EXPECT_FLOAT_EQ(optimizer.inertiaTerm().confidence(), 1.0f);
  pose = perturbedPose(truth, 1.0, 0.01, random);
  EXPECT_TRUE(optimizer.optimize(pose, s));
  EXPECT_LT(poseError(pose, truth).degrees, 0.2);
  // initialize clears the history, the confidence stays.
  optimizer.initialize(camera, truth);
  EXPECT_TRUE(optimizer.inertiaTerm().history().empty());
  EXPECT_FLOAT_EQ(optimizer.inertiaTerm().confidence(), 1.0f);
}

}  // namespace
}  // namespace velmar
