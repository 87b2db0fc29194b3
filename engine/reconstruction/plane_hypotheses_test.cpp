#include "engine/reconstruction/plane_hypotheses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/reconstruction/plane_fitting.h"
#include "engine/reconstruction/plane_scene_test_support.h"

namespace velmar {
namespace {

constexpr int64_t kUnlimited = int64_t{1} << 40;

// A context over hand-placed points (density `density` everywhere) whose only sampling region
// lists every point, with an unlimited run budget.
PlaneDetectionContext oneRegionContext(const std::vector<Eigen::Vector3f>& positions,
                                       float density) {
  PlaneDetectionContext context;
  plane_scene::fillContext(context, positions, density);
  context.regionSize = 1.0f;
  SamplingRegion region;
  for (std::size_t i = 0; i < positions.size(); ++i)
    region.points.push_back(static_cast<int32_t>(i));
  context.regions.push_back(region);
  context.runIterationBudget = kUnlimited;
  return context;
}

std::vector<Eigen::Vector3f> circle(int count, float radius) {
  std::vector<Eigen::Vector3f> points;
  for (int i = 0; i < count; ++i) {
    const double a = 2.0 * M_PI * i / count;
    points.emplace_back(radius * static_cast<float>(std::cos(a)),
                        radius * static_cast<float>(std::sin(a)), 0.0f);
  }
  return points;
}

int32_t acceptedHypotheses(PlaneDetectionContext context, unsigned seed) {
  engineRandomEngine().seed(seed);
  PlaneCandidate best;
  findPlaneHypothesis(context, best);
  return context.searchAcceptedHypotheses;
}

TEST(FindPlaneHypothesisTest, NeedsTenUnownedPointsAndTenInliers) {
  struct Case {
    const char* name;
    int onPlane;   // points on a circle in the plane z = 0
    int owned;     // of which owned by some plane
    int offPlane;  // points far above the plane, still inside the sampling reach
    bool accepts;
  };
  const Case cases[] = {
      {"ten unowned coplanar points", 10, 0, 0, true},
      {"nine unowned of ten", 10, 1, 0, false},
      {"nine coplanar and one off the plane", 9, 0, 1, false},
      {"ten coplanar and one off the plane", 10, 0, 1, true},
  };
  for (const Case& c : cases) {
    std::vector<Eigen::Vector3f> positions = circle(c.onPlane, 0.1f);
    for (int i = 0; i < c.offPlane; ++i) positions.emplace_back(0.0f, 0.0f, 0.15f);
    PlaneDetectionContext context = oneRegionContext(positions, 1.0f);
    for (int i = 0; i < c.owned; ++i) context.points[i].owner = 5;
    EXPECT_EQ(acceptedHypotheses(context, 3) > 0, c.accepts) << c.name;
  }
}

TEST(FindPlaneHypothesisTest, RejectsSampleTrianglesWhoseLongestSideExceeds07OfTheOthers) {
  // Ten points at the three corners of one triangle: every sample triple of distinct positions
  // has that triangle's shape (triples with a repeated position fail the distance test).
  struct Case {
    double base;  // of an isosceles triangle with legs 1: ratio base / 2
    bool accepts;
  };
  for (const Case& c : {Case{1.0, true}, Case{1.38, true}, Case{1.42, false}, Case{2.0, false}}) {
    const float h = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - c.base * c.base / 4.0)));
    const Eigen::Vector3f corners[3] = {{0, 0, 0},
                                        {0.1f * static_cast<float>(c.base), 0, 0},
                                        {0.05f * static_cast<float>(c.base), 0.1f * h, 0}};
    std::vector<Eigen::Vector3f> positions;
    for (int i = 0; i < 10; ++i) positions.push_back(corners[i % 3]);
    const PlaneDetectionContext context = oneRegionContext(positions, 1.0f);
    EXPECT_EQ(acceptedHypotheses(context, 4) > 0, c.accepts) << "ratio " << c.base / 2.0;
  }
}

TEST(FindPlaneHypothesisTest, FixedRadiusRejectsObliquePlanesWhenGravityIsKnown) {
  // Ten points on a circle in a plane turned 45 degrees from the horizontal.
  std::vector<Eigen::Vector3f> positions = circle(10, 0.1f);
  const Eigen::Matrix3f turn =
      Eigen::AngleAxisf(static_cast<float>(M_PI / 4.0), Eigen::Vector3f::UnitX())
          .toRotationMatrix();
  for (Eigen::Vector3f& p : positions) p = turn * p;
  struct Case {
    double fixedRadius;
    bool gravity;
    bool accepts;
  };
  for (const Case& c : {Case{0.5, true, false}, Case{0.5, false, true}, Case{0.0, true, true}}) {
    PlaneDetectionContext context = oneRegionContext(positions, 1.0f);
    context.configuration.horizontalPointDistInit = c.fixedRadius;
    context.gravityValid = c.gravity;
    context.gravity = Eigen::Vector3f(0, 0, -1);
    EXPECT_EQ(acceptedHypotheses(context, 6) > 0, c.accepts) << c.fixedRadius << " " << c.gravity;
  }
}

// Random points in the plane z = 0 within a disc, each with 4 key frames and parallax 12, so
// that the hypotheses' qualities are well above 0.5.
std::vector<Eigen::Vector3f> disc(int count, float radius, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<Eigen::Vector3f> points;
  while (static_cast<int>(points.size()) < count) {
    const Eigen::Vector3f p(radius * unit(random), radius * unit(random), 0.0f);
    if (p.norm() <= radius) points.push_back(p);
  }
  return points;
}

PlaneDetectionContext discContext() {
  PlaneDetectionContext context = oneRegionContext(disc(40, 0.1f, 7), 0.2f);
  for (recon::Point3dProps& p : context.points) {
    p.keyFrameCount = 4;
    p.parallax = 12.0f;
  }
  return context;
}

TEST(FindPlaneHypothesisTest, NeedsTwentyAcceptedAndStopsAtThirtyWithAGoodBest) {
  // The run budget cuts the search after a given number of iterations: look for the budgets at
  // which 19 and 20 hypotheses were accepted.
  bool saw19 = false;
  bool saw20 = false;
  for (int64_t budget = 1; budget < 200 && !(saw19 && saw20); ++budget) {
    PlaneDetectionContext context = discContext();
    context.runIterationBudget = budget;
    engineRandomEngine().seed(21);
    PlaneCandidate best;
    const bool found = findPlaneHypothesis(context, best);
    if (context.searchAcceptedHypotheses == 19) {
      saw19 = true;
      EXPECT_GT(best.quality, 0.5);
      EXPECT_FALSE(found);
      EXPECT_TRUE(context.candidates.empty());
    } else if (context.searchAcceptedHypotheses == 20) {
      saw20 = true;
      EXPECT_TRUE(found);
      ASSERT_EQ(context.candidates.size(), 1u);
      EXPECT_EQ(context.candidates[0].index, 0);
    }
  }
  EXPECT_TRUE(saw19);
  EXPECT_TRUE(saw20);

  // Unlimited: the search ends at the 30th accepted hypothesis.
  PlaneDetectionContext context = discContext();
  engineRandomEngine().seed(21);
  PlaneCandidate best;
  ASSERT_TRUE(findPlaneHypothesis(context, best));
  EXPECT_EQ(context.searchAcceptedHypotheses, 30);
  EXPECT_LT(context.searchIterations, context.searchIterationLimit);
  ASSERT_EQ(context.candidates.size(), 1u);
  const PlaneCandidate& found = context.candidates[0];
  EXPECT_NEAR(std::fabs(found.normal.z()), 1.0f, 1e-5f);
  EXPECT_GT(found.quality, 0.5);
  // Finished: frame, hull and claimed inliers.
  EXPECT_FALSE(found.hullPoints.empty());
  EXPECT_NEAR(found.axisZ.dot(found.normal), 1.0f, 1e-6f);
  for (int32_t index : found.inliers) EXPECT_EQ(context.points[index].owner, 0);

  // With a best quality that never passes 0.5 it goes on until its iteration limit.
  PlaneDetectionContext weak = discContext();
  weak.configuration.planeConfidenceQualityBegin = 0.0;
  weak.configuration.planeConfidenceQualityEnd = 0.01;
  weak.configuration.planeConfidencePointsSizeScale = 0.0;
  for (recon::Point3dProps& p : weak.points) p.parallax = 3.0f;
  engineRandomEngine().seed(21);
  EXPECT_FALSE(findPlaneHypothesis(weak, best));
  EXPECT_GT(weak.searchAcceptedHypotheses, 30);
  EXPECT_EQ(weak.searchIterations, weak.searchIterationLimit);
  EXPECT_LE(best.quality, 0.5);
}

TEST(FindPlaneHypothesisTest, FailsWithoutPointsRegionsOrBudget) {
  PlaneCandidate best;
  PlaneDetectionContext empty;
  empty.runIterationBudget = kUnlimited;
  EXPECT_FALSE(findPlaneHypothesis(empty, best));
  // Points too sparse for any region: every iteration ends at once.
  PlaneDetectionContext sparse = oneRegionContext(circle(10, 0.1f), 1.0f);
  sparse.regions.clear();
  sparse.regionSize = PlaneCandidate::kNotComputedF;
  EXPECT_FALSE(findPlaneHypothesis(sparse, best));
  EXPECT_EQ(sparse.searchAcceptedHypotheses, 0);
  EXPECT_EQ(sparse.searchIterations, 1000);
  // An iteration key that is not a number leaves the least limit.
  sparse.configuration.ransacHypothesisFindingIterationsMaxRelativeToPoints = std::nan("");
  EXPECT_FALSE(findPlaneHypothesis(sparse, best));
  EXPECT_EQ(sparse.searchIterationLimit, 1000);
  // A spent run budget.
  PlaneDetectionContext spent = discContext();
  spent.runIterations = 5;
  spent.runIterationBudget = 5;
  EXPECT_FALSE(findPlaneHypothesis(spent, best));
  EXPECT_EQ(spent.searchIterations, 0);
}

// A strip 10 long and 0.2 wide of random points in the plane z = 0.
std::vector<Eigen::Vector3f> strip(unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> along(0.0f, 10.0f);
  std::uniform_real_distribution<float> across(0.0f, 0.2f);
  std::vector<Eigen::Vector3f> points(1500);
  for (Eigen::Vector3f& p : points) p = Eigen::Vector3f(along(random), across(random), 0.0f);
  return points;
}

TEST(FindPlaneHypothesisTest, SeededGrowthStaysNearTheSamplesWithoutTheFixedRadius) {
  for (double fixedRadius : {0.0, 0.1}) {
    PlaneDetectionContext context;
    plane_scene::fillContext(context, strip(5), 0.1f);
    context.runIterationBudget = kUnlimited;
    context.configuration.horizontalPointDistInit = fixedRadius;
    engineRandomEngine().seed(8);
    PlaneCandidate best;
    ASSERT_TRUE(findPlaneHypothesis(context, best)) << fixedRadius;
    float low = 1e30f;
    float high = -1e30f;
    for (int32_t index : best.inliers) {
      low = std::min(low, context.points[index].position.x());
      high = std::max(high, context.points[index].position.x());
    }
    if (fixedRadius == 0.0) {
      // Samples within 2 x 0.1 of each other, inliers within 10 x 0.01 of a sample.
      EXPECT_LE(high - low, 0.4f * 1.02f);
    } else {
      EXPECT_GT(high - low, 1.0f);
    }
  }
}

TEST(RegionSizeTest, LastShellRadiusAtOrBelow300Points) {
  struct Case {
    const char* name;
    Eigen::Vector3i extraCell;  // a second point here (x < 0: none)
    int firstShellExtra;        // points added around the fullest cell's first shell
    int radius;
  };
  const Case cases[] = {
      // Interior cell: shells 26, 98, 218.
      {"interior", {10, 12, 14}, 0, 2},
      // Fullest cell is cell 0, a corner: shells 7, 19, 37, 61, 91, 127.
      {"corner on ties", {-1, 0, 0}, 0, 5},
      {"crowded first shell", {10, 12, 14}, 300, 1},
  };
  for (const Case& c : cases) {
    PlaneDetectionContext context;
    context.grid.reset(VoxelGrid::kResolution, Eigen::Vector3f::Zero(), 4.0f);
    for (std::vector<int32_t>& cell : context.grid.cells) cell.push_back(0);
    if (c.extraCell.x() >= 0) {
      context.grid.cells[context.grid.linearIndex(c.extraCell)].push_back(0);
      for (int i = 0; i < c.firstShellExtra; ++i) {
        context.grid.cells[context.grid.linearIndex(c.extraCell + Eigen::Vector3i(1, 0, 0))]
            .push_back(0);
      }
      // The crowded neighbour would be the fullest: keep the chosen cell ahead of it.
      for (int i = 0; i < c.firstShellExtra + 1; ++i) {
        context.grid.cells[context.grid.linearIndex(c.extraCell)].push_back(0);
      }
    }
    EXPECT_FLOAT_EQ(computeRegionSize(context), c.radius * 0.25f) << c.name;
    // Computed once per run.
    context.grid.cells[5].resize(1000);
    EXPECT_FLOAT_EQ(computeRegionSize(context), c.radius * 0.25f) << c.name;
  }
}

TEST(SamplingRegionTest, RefreshCountsUnownedPointsAndChoiceFollowsCumulativeCounts) {
  PlaneDetectionContext context = oneRegionContext(circle(30, 1.0f), 0.1f);
  SamplingRegion second;
  second.points = {0, 1, 2, 3};
  context.regions.push_back(second);
  context.points[0].owner = 2;
  context.points[10].owner = 2;
  refreshSamplingRegions(context);
  EXPECT_EQ(context.regions[0].count, 28);
  EXPECT_EQ(context.regions[1].count, 3);
  EXPECT_EQ(context.regionTotal, 31);
  EXPECT_EQ(context.unassignedPoints, 28);
  std::map<int32_t, int> chosen;
  engineRandomEngine().seed(2);
  for (int i = 0; i < 3100; ++i) ++chosen[chooseSamplingRegion(context)];
  EXPECT_EQ(chosen.size(), 2u);
  EXPECT_NEAR(chosen[1] / 3100.0, 3.0 / 31.0, 0.02);

  context.regions.resize(1);
  EXPECT_EQ(chooseSamplingRegion(context), 0);
  context.regions.clear();
  EXPECT_EQ(chooseSamplingRegion(context), -1);
  context.regions.resize(2);
  context.regionTotal = 0;
  EXPECT_EQ(chooseSamplingRegion(context), -1);
}

// A context over a 10 x 10 patch (spacing 0.1, density 0.1) whose candidate (position 0) holds
// the patch as inliers, followed by the extra points.
PlaneDetectionContext growthContext(int columns, int rows,
                                    const std::vector<Eigen::Vector3f>& extra) {
  std::vector<Eigen::Vector3f> positions;
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < columns; ++i) positions.emplace_back(0.1f * i, 0.1f * j, 0.0f);
  }
  positions.insert(positions.end(), extra.begin(), extra.end());
  PlaneDetectionContext context;
  plane_scene::fillContext(context, positions, 0.1f);
  PlaneCandidate candidate;
  candidate.normal = Eigen::Vector3f::UnitZ();
  candidate.center = Eigen::Vector3f::Zero();
  candidate.inlierDistance = 0.01;
  candidate.quality = 1.0;
  candidate.index = 0;
  for (int i = 0; i < columns * rows; ++i) candidate.inliers.push_back(i);
  computeFrame(candidate, context);
  computeExtents(candidate.inliers, candidate, context);
  candidate.comparedFirstPass = {1};
  candidate.comparedSecondPass = {2};
  context.candidates.push_back(candidate);
  return context;
}

TEST(GrowRegionTest, RadiusKeysForKnownAndNewPlanes) {
  struct Case {
    double meanKey;  // regionGrowingPointsDistMaxRelativeToPlanePointsDistMean
    double initKey;  // ...Init
    bool known;
    int added;
  };
  // One coplanar point 0.5 beyond the patch: within 8 x 0.1, not within 3 x 0.1.
  const Case cases[] = {
      {8.0, 3.0, true, 1}, {8.0, 3.0, false, 0}, {3.0, 8.0, true, 0}, {3.0, 8.0, false, 1}};
  for (const Case& c : cases) {
    PlaneDetectionContext context = growthContext(10, 10, {{1.4f, 0.5f, 0.0f}});
    context.configuration.regionGrowingPointsDistMaxRelativeToPlanePointsDistMean = c.meanKey;
    context.configuration.regionGrowingPointsDistMaxRelativeToPlanePointsDistMeanInit = c.initKey;
    context.configuration.regionGrowingPointsDistMaxRelativeToPlanePointsDistMax = 100.0;
    PlaneCandidate& candidate = context.candidates[0];
    EXPECT_EQ(growRegion(candidate, context, 1.0, c.known), c.added) << c.meanKey << " " << c.known;
    EXPECT_EQ(candidate.addedInliers, c.added);
    EXPECT_EQ(candidate.comparedFirstPass.empty(), c.added > 0);
    EXPECT_EQ(candidate.comparedSecondPass.empty(), c.added > 0);
  }
}

TEST(GrowRegionTest, BandsCutOwnershipAndTheRegrowFlag) {
  // Beside the patch at x = 1.0: heights 0.005 (inlier), 0.02 (outlier), 0.035 (extended),
  // 0.05 (left out); one owned point; a chain that ends behind the cut plane x = 1.2.
  const std::vector<Eigen::Vector3f> extra = {
      {1.0f, 0.1f, 0.005f}, {1.0f, 0.3f, 0.02f}, {1.0f, 0.5f, 0.035f}, {1.0f, 0.7f, 0.05f},
      {1.0f, 0.9f, 0.0f},   {1.1f, 0.1f, 0.0f},  {1.2f, 0.1f, 0.0f},   {1.3f, 0.1f, 0.0f}};
  PlaneDetectionContext context = growthContext(10, 10, extra);
  context.points[104].owner = 3;
  PlaneCandidate& candidate = context.candidates[0];
  candidate.cutPoint = Eigen::Vector3f(1.2f + 0.0005f, 0, 0);
  candidate.cutNormal = Eigen::Vector3f(-1, 0, 0);
  candidate.cutPointValid = 1;
  candidate.cutNormalValid = 1;
  // Signed distances from the cut: 1.2 is 0.0005 in front, 1.3 is 0.0995 behind.
  EXPECT_EQ(growRegion(candidate, context, 1.0, false), 3);
  std::vector<int32_t> added(candidate.inliers.begin() + 100, candidate.inliers.end());
  EXPECT_EQ(added, (std::vector<int32_t>{100, 105, 106}));
  EXPECT_EQ(candidate.outliers, std::vector<int32_t>{101});
  EXPECT_EQ(candidate.extendedOutliers, std::vector<int32_t>{102});
  EXPECT_EQ(candidate.needsRegrowing, 1);

  // Two additions do not ask for regrowing; the radius scale widens the inlier limit.
  PlaneDetectionContext two = growthContext(10, 10, {{1.0f, 0.1f, 0.015f}, {1.0f, 0.3f, 0.0f}});
  EXPECT_EQ(growRegion(two.candidates[0], two, 2.0, false), 2);
  EXPECT_EQ(two.candidates[0].needsRegrowing, 0);
  PlaneDetectionContext narrow = growthContext(10, 10, {{1.0f, 0.1f, 0.015f}, {1.0f, 0.3f, 0.0f}});
  EXPECT_EQ(growRegion(narrow.candidates[0], narrow, 1.0, false), 1);

  // Fixed vertical distance: a known plane takes twice it and keeps it as inlier distance.
  PlaneDetectionContext fixed = growthContext(10, 10, {{1.0f, 0.1f, 0.015f}});
  fixed.configuration.verticalPointDist = 0.01;
  EXPECT_EQ(growRegion(fixed.candidates[0], fixed, 1.0, true), 1);
  EXPECT_DOUBLE_EQ(fixed.candidates[0].inlierDistance, 0.02);
}

TEST(GrowRegionTest, FixedNeighbourDistanceDoublesForFloorsFarBelowTheCamera) {
  // Three close coplanar points 0.25 beyond the patch: reached only with twice 0.15.
  const std::vector<Eigen::Vector3f> cluster = {
      {1.15f, 0.5f, 0.0f}, {1.2f, 0.5f, 0.0f}, {1.175f, 0.55f, 0.0f}};
  struct Case {
    uint8_t type;
    bool camera;
    float cameraZ;
    int added;
  };
  const Case cases[] = {
      {kPlaneTypeHorizontalUp, true, 1.5f, 3},   // |0 - 1.5| >= 1.4: doubled
      {kPlaneTypeHorizontalUp, true, 1.3f, 0},   // camera too low
      {kPlaneTypeHorizontalUp, false, 0.0f, 0},  // no camera: its z counts as 0
      {kPlaneTypeVertical, true, 1.5f, 0},       // only horizontal planes facing up
  };
  for (const Case& c : cases) {
    PlaneDetectionContext context = growthContext(10, 10, cluster);
    context.configuration.horizontalPointDist = 0.15;
    context.cameraValid = c.camera;
    context.cameraPosition = Eigen::Vector3f(0.5f, 0.5f, c.cameraZ);
    context.candidates[0].type = c.type;
    EXPECT_EQ(growRegion(context.candidates[0], context, 1.0, false), c.added)
        << int(c.type) << " " << c.cameraZ;
  }
  // A lone point within reach is pruned: it has no two grown neighbours.
  PlaneDetectionContext lone = growthContext(10, 10, {{1.0f, 0.5f, 0.0f}});
  lone.configuration.horizontalPointDist = 0.15;
  EXPECT_EQ(growRegion(lone.candidates[0], lone, 1.0, false), 0);
  EXPECT_EQ(lone.candidates[0].inliers.size(), 100u);
}

TEST(GrowRegionTest, AreaCheckUndoesWideGrowthOfHorizontalPlanes) {
  struct Case {
    const char* name;
    int side;   // patch side in points (spacing 0.1)
    int chain;  // coplanar points continuing the patch's first row
    uint8_t type;
    bool undone;
  };
  const Case cases[] = {
      {"ratio 0.31, 100 of 120", 10, 20, kPlaneTypeHorizontalUp, true},
      {"ratio 0.23 (k = 2), 100 of 130", 10, 30, kPlaneTypeHorizontalUp, true},
      {"ratio 0.14 (k = 2), 9 of 21", 3, 12, kPlaneTypeHorizontalUp, true},
      {"ratio 0.06 (k = 2), 9 of 39", 3, 30, kPlaneTypeHorizontalUp, false},
      {"ratio 0.82", 10, 2, kPlaneTypeHorizontalUp, false},
      {"vertical plane", 10, 20, kPlaneTypeVertical, false},
  };
  for (const Case& c : cases) {
    std::vector<Eigen::Vector3f> chain;
    for (int i = 1; i <= c.chain; ++i) chain.emplace_back(0.1f * (c.side - 1 + i), 0.0f, 0.0f);
    PlaneDetectionContext context = growthContext(c.side, c.side, chain);
    PlaneCandidate& candidate = context.candidates[0];
    candidate.type = c.type;
    const int added = growRegion(candidate, context, 1.0, false);
    EXPECT_EQ(added, c.undone ? 0 : c.chain) << c.name;
    EXPECT_EQ(candidate.inliers.size(),
              static_cast<std::size_t>(c.side * c.side + (c.undone ? 0 : c.chain)))
        << c.name;
  }
}

TEST(GrowRegionTest, ChainListedFromItsFarEndGrowsOnePointAPassInEitherCellLayout) {
  // Chain points 0.15 apart run away from the patch (neighbour limit 0.2), listed from the far
  // end, so each pass reaches one more. A coplanar point far away makes the cells too many for
  // a box, so they are kept by key; it never joins.
  std::vector<Eigen::Vector3f> chain;
  for (int i = 12; i >= 1; --i) chain.emplace_back(0.9f + 0.15f * i, 0.5f, 0.0f);
  std::vector<std::vector<int32_t>> grown;
  for (bool far : {false, true}) {
    std::vector<Eigen::Vector3f> extra = chain;
    if (far) extra.emplace_back(1.0e4f, 0.5f, 0.0f);
    PlaneDetectionContext context = growthContext(10, 10, extra);
    PlaneCandidate& candidate = context.candidates[0];
    candidate.type = kPlaneTypeVertical;
    EXPECT_EQ(growRegion(candidate, context, 1.0, false), 12) << far;
    grown.push_back(candidate.inliers);
  }
  ASSERT_EQ(grown[0].size(), 112u);
  EXPECT_EQ(grown[0], grown[1]);
  // Joined nearest first: the last listed chain point (index 111) comes first.
  EXPECT_EQ(grown[0][100], 111);
  EXPECT_EQ(grown[0][111], 100);
}

TEST(ClassifyAgainstHullTest, SortsEveryPointByTheBandsOfEachBranch) {
  const std::vector<Eigen::Vector3f> hull = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const std::vector<float> heights = {0.005f, 0.025f, -0.035f, 0.05f, -0.07f, 0.1f};
  std::vector<Eigen::Vector3f> positions;
  for (float h : heights) positions.emplace_back(0.5f, 0.5f, h);
  positions.emplace_back(1.5f, 0.5f, 0.0f);    // foot outside the hull
  positions.emplace_back(1.004f, 0.5f, 0.0f);  // inside the hull enlarged by 1 / 0.99
  PlaneDetectionContext context;
  plane_scene::fillContext(context, positions, 0.1f);
  context.points[0].owner = 4;  // owned points are sorted as well
  struct Case {
    double inlierDistance;
    double verticalPointDist;
    std::vector<int32_t> inliers;
    std::vector<int32_t> outliers;
    std::vector<int32_t> extended;
  };
  const Case cases[] = {
      // Bands 0.01, 3 x 0.01, 4 x 0.01.
      {0.01, 0.0, {0, 7}, {1}, {2}},
      // verticalPointDist 0.02 for inliers, 1.5 and 2 x 0.04 for the bands.
      {0.04, 0.02, {0, 7}, {1, 2, 3}, {4}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> inliers = {99};
    std::vector<int32_t> outliers;
    std::vector<int32_t> extended;
    classifyAgainstHull(Eigen::Vector3f(0.5f, 0.5f, 0.0f), Eigen::Vector3f::UnitZ(), hull,
                        Eigen::Vector3f(0.5f, 0.5f, 0.0f), c.inlierDistance, c.verticalPointDist,
                        3.0, 4.0, context, inliers, outliers, extended);
    EXPECT_EQ(inliers, c.inliers) << c.verticalPointDist;
    EXPECT_EQ(outliers, c.outliers) << c.verticalPointDist;
    EXPECT_EQ(extended, c.extended) << c.verticalPointDist;
  }
}

// The hypothesis stage of the search loop, without merging and validation: every new
// candidate goes through up to four passes of refinement with re-scoring (while the refit
// succeeds), growth over its neighbourhood and absorption of the points of its hull, is
// re-evaluated when it changed and claims its points; a failed search raises the threshold
// scale. Ends after `maxCandidates` candidates or when the scale passes 3.
void searchPlanes(PlaneDetectionContext& context, std::size_t maxCandidates) {
  const ReconstructionConfiguration& config = context.configuration;
  context.runIterationBudget = kUnlimited;
  context.runIterations = 0;
  while (context.thresholdScale <= 3.0f && context.candidates.size() < maxCandidates) {
    PlaneCandidate best;
    if (!findPlaneHypothesis(context, best)) {
      context.thresholdScale += 0.25f;
      context.regions.clear();
      continue;
    }
    context.regions.clear();
    PlaneCandidate& candidate = context.candidates.back();
    for (int pass = 0; pass < 4; ++pass) {
      if (pass == 0 || candidate.refined != 0) {
        candidate.refined = 0;
        refineAndRescore(candidate, context,
                         config.planePointsOutlierExtendedDistMaxVertRelativeToDistMaxVert,
                         config.planePointsOutlierDistMaxVertRelativeToDistMaxVert,
                         config.planeConfidenceQualityBegin, config.planeConfidenceQualityEnd,
                         config.verticalPointDist);
      }
      growRegion(candidate, context, 1.0, false);
      absorbHullPoints(candidate, context);
      if (candidate.refined != 0 || candidate.needsRegrowing != 0 ||
          candidate.distanceChanged != 0) {
        rebuildHull(candidate, context, true);
        recomputeQuality(candidate, context, config.planeConfidenceQualityBegin,
                         config.planeConfidenceQualityEnd, config.planeConfidencePointsSizeScale,
                         true);
      }
      if (candidate.refined == 0 && candidate.needsRegrowing == 0) break;
    }
    claimPoints(context, candidate.index);
  }
}

// The floor and wall of photograph corners with 10 % outliers. A true plane's pieces are the
// candidates most of whose inliers lie on it; the accurate ones are turned from it by less
// than 1.5 degrees. The largest piece of each plane is accurate, and the accurate pieces hold at
// most 2 % of the outliers. Before merging and validation, thick slabs from the sparse outliers
// that cross a plane at a few degrees remain, and a plane comes in pieces: the share of its
// points held is asserted at what the search alone gives (the re-scoring settles near 1.3
// standard deviations of the depth noise, so about a sixth of a plane's points stay outside).
TEST(PlaneSearchOnPhotoSceneTest, FindsFloorAndWall) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    plane_scene::SceneOptions options;
    options.seed = seed;
    options.depthNoise = 0.003;
    options.outlierFraction = 0.1;
    const plane_scene::PlaneScene scene = plane_scene::floorAndWall(options);
    PlaneDetectionContext context;
    engineRandomEngine().seed(seed);
    plane_scene::prepareContext(scene, context);
    searchPlanes(context, 16);

    // Truth of a working point: 0 an outlier, 1 the floor, 2 the wall.
    std::vector<int> truthCount(3, 0);
    std::vector<int> truthOf(context.points.size());
    for (std::size_t i = 0; i < context.points.size(); ++i) {
      truthOf[i] = scene.planeOf[context.points[i].sources.at(0)] + 1;
      ++truthCount[truthOf[i]];
    }
    for (int truth = 1; truth <= 2; ++truth) {
      const Eigen::Vector3f normal = scene.planes[truth - 1].normal();
      std::vector<uint8_t> held(context.points.size(), 0);
      double largestPieceDegrees = 0.0;
      int largestPiece = 0;
      double bestAccuratePiece = 0.0;  // share of the plane held by the best accurate piece
      double worstAccurate = 0.0;
      int accurate = 0;
      int slabs = 0;
      for (const PlaneCandidate& candidate : context.candidates) {
        std::vector<int> counts(3, 0);
        for (int32_t index : candidate.inliers) ++counts[truthOf[index]];
        if (2 * counts[truth] <= static_cast<int>(candidate.inliers.size())) continue;
        const double degrees =
            std::acos(std::min(1.0, std::fabs(double(candidate.normal.dot(normal))))) * 180.0 /
            M_PI;
        if (counts[truth] > largestPiece) {
          largestPiece = counts[truth];
          largestPieceDegrees = degrees;
        }
        if (degrees >= 1.5) {
          ++slabs;
          continue;
        }
        ++accurate;
        worstAccurate = std::max(worstAccurate, degrees);
        bestAccuratePiece = std::max(bestAccuratePiece, counts[truth] / double(truthCount[truth]));
        for (int32_t index : candidate.inliers) held[index] = 1;
      }
      std::vector<int> counts(3, 0);
      for (std::size_t i = 0; i < held.size(); ++i) counts[truthOf[i]] += held[i];
      const double share = counts[truth] / double(truthCount[truth]);
      const double outliers = counts[0] / double(truthCount[0]);
      std::printf(
          "seed %u %s: %d accurate pieces (within %.3f degrees) holding %.3f of it and "
          "%.4f of the outliers, best piece %.3f; %d slabs; largest piece off by %.3f "
          "degrees\n",
          seed, truth == 1 ? "floor" : "wall", accurate, worstAccurate, share, outliers,
          bestAccuratePiece, slabs, largestPieceDegrees);
      EXPECT_LT(largestPieceDegrees, 1.5) << "seed " << seed;
      EXPECT_LE(outliers, 0.02) << "seed " << seed;
      EXPECT_GE(share, truth == 1 ? 0.75 : 0.35) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace velmar
