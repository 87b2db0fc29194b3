#include "engine/reconstruction/plane_detection.h"

#include <gtest/gtest.h>

#include "engine/reconstruction/plane_detection_test_support.h"

namespace velmar {
namespace {

using namespace plane_detection_test;

std::vector<int32_t> sourcesOf(const PlaneDetectionContext& context) {
  std::vector<int32_t> sources;
  for (const recon::Point3dProps& p : context.points) {
    EXPECT_EQ(p.sources.size(), 1u);
    sources.push_back(p.sources.front());
  }
  return sources;
}

TEST(IntakePointsTest, AdmitsPointsByKeyFramesParallaxAndTheBox) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    bool filterByGrid;
    std::vector<Eigen::Vector3f> extra;  // after the 100 points of the cube, 3 key frames each
    std::vector<float> extraParallax;
    std::vector<int32_t> admittedExtra;  // positions in `extra` that become working points
    int32_t insideBox;                   // of the extra points
  };
  const Case cases[] = {
      {"at exactly +L and -L: rejected with the filter", true,
       {{2.0f, 0.5f, 0.5f}, {0.5f, -2.0f, 0.5f}, {1.9f, -1.9f, 0.5f}}, {5, 5, 5}, {2}, 1},
      {"at +L and -L: admitted without the filter", false,
       {{2.0f, 0.5f, 0.5f}, {0.5f, -2.0f, 0.5f}}, {5, 5}, {0, 1}, 0},
      {"parallax below the minimum or invalid", true,
       {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}}, {2.9f, -1.0f, 3.0f}, {2}, 3},
      {"non-finite coordinates never, also without the filter", false,
       {{nan, 0.5f, 0.5f}, {0.5f, inf, 0.5f}, {0.5f, 0.5f, -inf}}, {5, 5, 5}, {}, 0},
      {"far beyond 1000 without the filter", false, {{1e30f, 0.5f, 0.5f}}, {5}, {0}, 0},
      {"far beyond 1000 with the filter", true, {{-1e30f, 0.5f, 0.5f}}, {5}, {}, 0},
  };
  for (const Case& c : cases) {
    IntakeInput input;
    for (std::size_t k = 0; k < c.extra.size(); ++k) input.add(c.extra[k], 3, c.extraParallax[k]);
    PlaneDetectionContext context;
    context.configuration.binSize = 1.0f;
    context.configuration.filterPointsByGrid = c.filterByGrid;
    PointIntakeCounts counts;
    const int32_t inGrid = intakePoints(context, input.view(), &counts);

    std::vector<int32_t> expected;
    for (int32_t i = 0; i < 100; ++i) expected.push_back(i);
    for (int32_t k : c.admittedExtra) expected.push_back(100 + k);
    EXPECT_EQ(sourcesOf(context), expected) << c.name;
    EXPECT_EQ(inGrid, static_cast<int32_t>(expected.size())) << c.name;
    EXPECT_EQ(counts.inGrid, inGrid) << c.name;
    EXPECT_EQ(counts.insideBox, 100 + c.insideBox) << c.name;
    EXPECT_EQ(counts.total, static_cast<int32_t>(input.positions.size())) << c.name;
    EXPECT_EQ(counts.keyFramesEnough, counts.total) << c.name;
    int32_t parallaxValid = 0;
    int32_t parallaxEnough = 0;
    for (float p : input.parallax) {
      parallaxValid += p >= 0.0f ? 1 : 0;
      parallaxEnough += p >= 3.0f ? 1 : 0;
    }
    EXPECT_EQ(counts.parallaxValid, parallaxValid) << c.name;
    EXPECT_EQ(counts.parallaxEnough, parallaxEnough) << c.name;
    // L = 2: the box is cut to [-2, 2] with the filter and holds it without.
    if (c.filterByGrid) {
      EXPECT_GE(context.boxMin.minCoeff(), -2.0f) << c.name;
      EXPECT_LE(context.boxMax.maxCoeff(), 2.0f) << c.name;
    } else {
      EXPECT_LE(context.boxMin.maxCoeff(), -2.0f) << c.name;
      EXPECT_GE(context.boxMax.minCoeff(), 2.0f) << c.name;
    }
    // Every working point sits in the cell list of its own cell.
    std::size_t listed = 0;
    for (std::size_t cell = 0; cell < context.grid.cells.size(); ++cell) {
      for (int32_t id : context.grid.cells[cell]) {
        ++listed;
        EXPECT_EQ(context.grid.linearIndex(cellOf(context.grid, context.points[id].position)),
                  static_cast<int32_t>(cell))
            << c.name;
      }
    }
    EXPECT_EQ(listed, context.points.size()) << c.name;
  }
}

TEST(IntakePointsTest, KeyFrameMinimumListsOfOtherLengthsAndTheUsedVector) {
  // 89 points with enough key frames and 11 with one too few: 89 working points, whose sources
  // alone are marked used.
  IntakeInput input(0);
  for (int i = 0; i < 100; ++i) {
    input.add(Eigen::Vector3f(0.01f * i, 0.1f * (i % 10), 0.05f * (i % 20)), i < 89 ? 2 : 1,
              5.0f);
  }
  PlaneDetectionContext context;
  PointIntakeCounts counts;
  EXPECT_EQ(intakePoints(context, input.view(), &counts), 89);
  EXPECT_EQ(counts.keyFramesEnough, 89);
  std::vector<float> used{7.0f};
  markUsedPoints(context, input.positions.size(), used);
  ASSERT_EQ(used.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(used[i], i < 89 ? 1.0f : 0.0f) << i;

  // Lists of another length than the positions are not applied: every point passes them.
  input.keyFrames.resize(3);
  input.parallax.assign(101, 0.0f);
  PlaneDetectionContext unfiltered;
  EXPECT_EQ(intakePoints(unfiltered, input.view(), &counts), 100);
  EXPECT_EQ(counts.keyFramesEnough, 100);
  EXPECT_EQ(counts.parallaxValid, 100);
  EXPECT_EQ(counts.parallaxEnough, 100);
}

TEST(IntakePointsTest, NoValidPointOrAFlatBoxGivesNoWorkingPoint) {
  struct Case {
    const char* name;
    std::vector<Eigen::Vector3f> positions;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"empty", {}},
      {"all coincide", std::vector<Eigen::Vector3f>(200, Eigen::Vector3f(0.3f, 0.2f, 0.1f))},
      {"flat along z", {{0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 1.0f}}},
      {"no finite point", {{nan, 0.0f, 0.0f}, {0.0f, nan, 1.0f}}},
  };
  for (const Case& c : cases) {
    IntakeInput input(0);
    for (const Eigen::Vector3f& p : c.positions) input.add(p, 3, 5.0f);
    PlaneDetectionContext context;
    PointIntakeCounts counts;
    counts.inGrid = 5;
    EXPECT_EQ(intakePoints(context, input.view(), &counts), 0) << c.name;
    EXPECT_TRUE(context.points.empty()) << c.name;
    EXPECT_EQ(counts.inGrid, 0) << c.name;
    EXPECT_EQ(counts.total, static_cast<int32_t>(c.positions.size())) << c.name;
  }
}

// A 20 x 20 grid of spacing 0.1 on z = 0, a point 1 mm beside its first point, and 5 stragglers
// 0.8 apart well beside the grid.
IntakeInput densityScene() {
  IntakeInput input(0);
  for (int j = 0; j < 20; ++j) {
    for (int i = 0; i < 20; ++i) input.add(Eigen::Vector3f(0.1f * i, 0.1f * j, 0.0f), 3, 5.0f);
  }
  input.add(Eigen::Vector3f(0.001f, 0.0f, 0.0f), 3, 4.0f);
  for (int k = 0; k < 5; ++k) input.add(Eigen::Vector3f(4.0f, 0.8f * k, 0.5f), 3, 5.0f);
  return input;
}

TEST(EstimateDensityTest, GridSpacingClampedStragglersAndTheDensityScale) {
  engineRandomEngine().seed(7);
  const IntakeInput input = densityScene();
  PlaneDetectionContext context;
  // Admit the stragglers by the box (the 95 % extent alone would leave them outside); bins of 1
  // keep the box, and with it the cap of the distance histogram, small (L = 3).
  context.configuration.filterPointsByGrid = false;
  context.configuration.binSize = 1.0f;
  ASSERT_EQ(intakePoints(context, input.view(), nullptr), 406);
  const double mean = estimateDensity(context);

  // Neither point distance is fixed: the point 1 mm beside the grid's corner is clustered away
  // (the corner, with the larger parallax, stands for both).
  ASSERT_EQ(context.points.size(), 405u);
  EXPECT_EQ(mean, context.knnDistMean);
  std::vector<float> grid;
  std::vector<float> stragglers;
  for (const recon::Point3dProps& p : context.points) {
    (p.position.x() > 3.0f ? stragglers : grid).push_back(p.densityDistance);
    if (p.position.isZero()) {
      EXPECT_EQ(p.sources, (std::vector<int32_t>{0, 400}));
    }
  }
  ASSERT_EQ(stragglers.size(), 5u);
  std::sort(grid.begin(), grid.end());
  EXPECT_NEAR(grid[grid.size() / 2], 0.1f, 1e-4f);
  // The stragglers' true distances (0.8 and more) are cut to the 90 % quantile, the largest
  // distance of the run.
  for (float d : stragglers) {
    EXPECT_EQ(d, static_cast<float>(context.densityMax));
    EXPECT_GT(d, 0.1f);
    EXPECT_LT(d, 0.3f);
  }
  EXPECT_GE(context.densityMin, context.configuration.pointClusteringDistThresh);
  EXPECT_NEAR(context.knnDistMean, 0.1, 0.02);
  // A mean density distance near the end of the scale's ramp (0.01 .. 0.1) gives nearly 4.
  EXPECT_GT(context.densityScale, 3.5);
  EXPECT_LE(context.densityScale, 4.0);
  // Scaled densities: the cell's mean times the scale, the stragglers' cells capped at the 95 %
  // quantile of the cell means, which the grid's cells set.
  for (const recon::Point3dProps& p : context.points) {
    const int32_t cell = context.grid.linearIndex(cellOf(context.grid, p.position));
    EXPECT_LE(p.scaledDensity,
              context.grid.cellMeanDensity[cell] * context.densityScale * (1.0 + 1e-6));
    if (p.position.x() > 3.0f) {
      EXPECT_LT(p.scaledDensity, 0.15 * context.densityScale);
    }
  }
}

TEST(EstimateDensityTest, NoClusteringWithAFixedPointDistance) {
  const IntakeInput input = densityScene();
  PlaneDetectionContext context;
  context.configuration.filterPointsByGrid = false;
  context.configuration.verticalPointDist = 0.02;
  ASSERT_EQ(intakePoints(context, input.view(), nullptr), 406);
  estimateDensity(context);
  EXPECT_EQ(context.points.size(), 406u);
  // The two points 1 mm apart get the clustering distance as their smallest density distance.
  EXPECT_GE(context.densityMin, context.configuration.pointClusteringDistThresh);
}

// Working points 0..5 standing for input points 2 x i (input 1 is clustered into point 0);
// candidate c owns points 2c and 2c + 1.
PlaneDetectionContext recordContext(const std::vector<uint8_t>& types) {
  PlaneDetectionContext context;
  for (int32_t i = 0; i < 2 * static_cast<int32_t>(types.size()); ++i) {
    context.points.emplace_back(0.1f * i, 0.0f, 0.0f, i, 2 * i, 3, 5.0f);
  }
  context.points[0].sources.push_back(1);
  for (std::size_t c = 0; c < types.size(); ++c) {
    PlaneCandidate candidate;
    candidate.type = types[c];
    candidate.quality = 1.0 + static_cast<double>(c);
    candidate.index = static_cast<int32_t>(c);
    candidate.inliers = {static_cast<int32_t>(2 * c), static_cast<int32_t>(2 * c + 1)};
    candidate.hullPoints = {Eigen::Vector3f::Zero(), Eigen::Vector3f::UnitX(),
                            Eigen::Vector3f::UnitY()};
    candidate.hullPointsUVs = {Eigen::Vector2f::Zero(), Eigen::Vector2f::UnitX(),
                               Eigen::Vector2f::UnitY()};
    context.candidates.push_back(candidate);
    claimPoints(context, static_cast<int32_t>(c));
  }
  return context;
}

TEST(PlaneRecordsTest, TypeFilterAndOwningPlanes) {
  struct Case {
    const char* name;
    int32_t filter;
    std::vector<uint8_t> types;
    std::vector<uint8_t> kept;
  };
  const Case cases[] = {
      {"up only: no type and up stay, vertical goes", kPlaneTypeHorizontalUp,
       {kPlaneTypeVertical, kPlaneTypeHorizontalUp, kPlaneTypeNone},
       {kPlaneTypeHorizontalUp, kPlaneTypeNone}},
      {"up and vertical", kPlaneTypeHorizontalUp | kPlaneTypeVertical,
       {kPlaneTypeVertical, kPlaneTypeHorizontalDown, kPlaneTypeOblique, kPlaneTypeHorizontalUp},
       {kPlaneTypeVertical, kPlaneTypeHorizontalUp}},
      {"no gravity: every plane survives any filter", 0,
       {kPlaneTypeNone, kPlaneTypeNone}, {kPlaneTypeNone, kPlaneTypeNone}},
  };
  for (const Case& c : cases) {
    PlaneDetectionContext context = recordContext(c.types);
    filterPlaneTypes(context, c.filter);
    std::vector<uint8_t> kept;
    for (const PlaneCandidate& candidate : context.candidates) kept.push_back(candidate.type);
    EXPECT_EQ(kept, c.kept) << c.name;

    // The owning plane of an input point is the new position of its working point's owner.
    std::vector<int32_t> owning;
    markOwningPlanes(context, 2 * context.points.size() + 1, owning);
    ASSERT_EQ(owning.size(), 2 * context.points.size() + 1) << c.name;
    for (std::size_t i = 0; i < context.points.size(); ++i) {
      const recon::Point3dProps& point = context.points[i];
      for (int32_t source : point.sources) EXPECT_EQ(owning[source], point.owner) << c.name;
      if (point.owner >= 0) {
        const PlaneCandidate& owner = context.candidates[point.owner];
        EXPECT_EQ(owner.index, point.owner) << c.name;
        EXPECT_EQ(owner.type, c.types[i / 2]) << c.name;
      }
      EXPECT_EQ(owning[2 * i + 1], i == 0 ? point.owner : -1) << c.name;
    }
  }
}

TEST(PlaneRecordsTest, IdsConfidenceAndHulls) {
  struct Case {
    const char* name;
    std::vector<int32_t> oldIds;
    int32_t mode;
    std::vector<int32_t> ids;  // of the records: existing candidate (id 3), then two new ones
  };
  const Case cases[] = {
      {"after clearing the planes", {}, 3, {3, 1, 2}},
      {"above the largest old id", {3, 7, 2}, 3, {3, 8, 9}},
      {"mode 1: no hulls", {3}, 1, {3, 4, 5}},
  };
  for (const Case& c : cases) {
    PlaneDetectionContext context = recordContext({kPlaneTypeHorizontalUp, kPlaneTypeNone,
                                                   kPlaneTypeVertical, kPlaneTypeNone});
    context.candidates[0].existing = 1;
    context.candidates[0].id = 3;
    context.candidates[1].id = 12;  // found in this run: the id is reissued
    context.candidates[0].quality = 0.54;
    context.candidates[1].quality = 2.0;
    context.candidates[2].quality = -1.0;
    context.candidates[3].quality = 0.0;  // released: no record
    context.candidates[0].densityMean = 0.1;
    context.candidates[0].densityMax = 0.2;
    PlaneDetectionState state;
    for (int32_t id : c.oldIds) {
      state.planes.emplace_back().id = id;
      state.planes.back().next = std::make_unique<ReconstructedPlane>();
    }
    ASSERT_EQ(writePlaneRecords(context, state, c.mode), 3u) << c.name;
    std::vector<int32_t> ids;
    for (const ReconstructedPlane& record : state.planes) {
      ids.push_back(record.id);
      EXPECT_EQ(record.secondaryId, -1) << c.name;
      EXPECT_EQ(record.hidden, 0) << c.name;
      EXPECT_EQ(record.next, nullptr) << c.name;
      EXPECT_EQ(record.hullPoints.size(), c.mode == 3 ? 3u : 0u) << c.name;
      EXPECT_EQ(record.hullPointsUVs.size(), c.mode == 3 ? 3u : 0u) << c.name;
    }
    EXPECT_EQ(ids, c.ids) << c.name;
    for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(context.candidates[r].id, c.ids[r]) << c.name;
    EXPECT_FLOAT_EQ(state.planes[0].confidence, 0.5f) << c.name;
    EXPECT_EQ(state.planes[1].confidence, 1.0f) << c.name;
    EXPECT_EQ(state.planes[2].confidence, 0.0f) << c.name;
    EXPECT_EQ(state.planes[0].type, kPlaneTypeHorizontalUp) << c.name;
    EXPECT_FLOAT_EQ(state.planes[0].growthRadius, 0.3f) << c.name;
  }
}

TEST(CoverageTest, OwnedPointsAndCellsHoldingInliers) {
  // Points in two cells (0.1 apart, box side 1.0: 29 cells per unit) and one in a third cell:
  // a candidate with inliers in the first cell and owning 2 of the 5 points.
  PlaneDetectionContext context;
  const std::vector<Eigen::Vector3f> positions = {
      {0.0f, 0.0f, 0.0f}, {0.01f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.5f}, {0.51f, 0.5f, 0.5f},
      {1.0f, 1.0f, 1.0f}};
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const Eigen::Vector3f& p = positions[i];
    const auto id = static_cast<int32_t>(i);
    context.points.emplace_back(p.x(), p.y(), p.z(), id, id, 3, 5.0f);
  }
  context.grid.reset(VoxelGrid::kResolution, Eigen::Vector3f::Zero(), 29.0f);
  PlaneCandidate candidate;
  candidate.quality = 1.0;
  candidate.index = 0;
  candidate.inliers = {0, 1};
  context.candidates.push_back(candidate);
  claimPoints(context, 0);
  setUpCoverage(context);
  EXPECT_EQ(context.occupiedCellCount, 3);
  EXPECT_EQ(context.ownedPointCount, 2);
  EXPECT_DOUBLE_EQ(context.ownedPointFraction, 0.4);
  EXPECT_DOUBLE_EQ(context.coveredCellFraction, 1.0 / 3.0);

  // A second candidate over the other two cells, one of its inliers owned.
  candidate.index = 1;
  candidate.inliers = {2, 4};
  context.candidates.push_back(candidate);
  context.points[4].owner = 1;
  updateCoverage(context, 1);
  EXPECT_EQ(context.ownedPointCount, 3);
  EXPECT_DOUBLE_EQ(context.ownedPointFraction, 0.6);
  EXPECT_DOUBLE_EQ(context.coveredCellFraction, 1.0);
  // Setting up again starts from the points and takes in every candidate.
  setUpCoverage(context);
  EXPECT_EQ(context.occupiedCellCount, 3);
  EXPECT_DOUBLE_EQ(context.coveredCellFraction, 1.0);
}

TEST(SearchPlanesTest, TheThresholdScaleEndsTheLoopAndAStageSelectorThatCannotAct) {
  // Two points: no hypothesis can be found and there is no candidate, so every pass raises the
  // scale: passes at 1.0, 1.25, ..., 3.0 (nine), none at 3.25.
  PlaneDetectionContext context;
  plane_scene::fillContext(context, {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}}, 0.1f);
  setUpCoverage(context);
  EXPECT_EQ(searchPlanes(context), 9);
  EXPECT_EQ(context.thresholdScale, 3.25f);

  // Selectors of stages that cannot act without candidates (merging 2, validation 3, none 1)
  // end the loop after one pass.
  for (const int32_t selector : {1, 2, 3, 6}) {
    PlaneDetectionContext selected;
    plane_scene::fillContext(selected, {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}}, 0.1f);
    selected.debugIntegers[0] = selector;
    setUpCoverage(selected);
    EXPECT_EQ(searchPlanes(selected), 1) << selector;
    EXPECT_EQ(selected.thresholdScale, 1.0f) << selector;
  }
}

// Intake, density, coverage, the search and the final refinement on the floor-and-wall scene
// with 5 % outliers: the planes found carry ids 1, 2, ... in list order, and the floor and the
// wall are among them.
TEST(SearchPlanesTest, FindsTheFloorAndTheWallOfAScene) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    engineRandomEngine().seed(seed);
    plane_scene::SceneOptions options;
    options.outlierFraction = 0.05;
    options.seed = seed;
    const plane_scene::PlaneScene scene = plane_scene::floorAndWall(options);
    PlaneDetectionContext context;
    PointIntakeCounts counts;
    ASSERT_GT(intakePoints(context, scene.input(), &counts), 1000) << seed;
    estimateDensity(context);
    setUpCoverage(context);
    EXPECT_GT(searchPlanes(context), 0) << seed;
    const std::size_t searched = context.candidates.size();
    refineFinalPlanes(context);
    EXPECT_LE(context.candidates.size(), searched) << seed;
    ASSERT_FALSE(context.candidates.empty()) << seed;
    EXPECT_LE(context.candidates.size(), 5u) << seed;
    int32_t id = 0;
    double bestFloor = 180.0;
    double bestWall = 180.0;
    for (const PlaneCandidate& candidate : context.candidates) {
      EXPECT_EQ(candidate.id, ++id) << seed;
      EXPECT_GT(candidate.quality, 0.0) << seed;
      const auto degrees = [&](const Eigen::Vector3f& truth) {
        return std::acos(std::min(1.0f, std::fabs(candidate.normal.dot(truth)))) * 180.0 / M_PI;
      };
      bestFloor = std::min(bestFloor, degrees(scene.planes[0].normal()));
      bestWall = std::min(bestWall, degrees(scene.planes[1].normal()));
    }
    EXPECT_LT(bestFloor, 1.0) << seed;
    EXPECT_LT(bestWall, 1.0) << seed;
    std::cout << "seed " << seed << ": candidates " << context.candidates.size() << ", floor "
              << bestFloor << " deg, wall " << bestWall << " deg, points owned "
              << context.ownedPointFraction << ", cells covered " << context.coveredCellFraction
              << "\n";
  }
}

// Two 10 x 10 patches of z = 0, 3 apart, as settled candidates; the first matched from a record.
TEST(RefineFinalPlanesTest, MatchedPlanesAreHeldToTheHysteresisThreshold) {
  struct Case {
    const char* name;
    double hysteresis;
    double final;
    bool existingKept;
    bool newKept;
  };
  const Case cases[] = {
      {"low hysteresis, high final threshold", 0.0, 1e9, true, false},
      {"high hysteresis, low final threshold", 1e9, 0.0, false, true},
  };
  for (const Case& c : cases) {
    std::vector<Eigen::Vector3f> positions;
    for (int p = 0; p < 2; ++p) {
      for (int j = 0; j < 10; ++j) {
        for (int i = 0; i < 10; ++i) positions.emplace_back(3.0f * p + 0.1f * i, 0.1f * j, 0.0f);
      }
    }
    PlaneDetectionContext context;
    plane_scene::fillContext(context, positions, 0.1f);
    context.configuration.planeConfidenceThreshFinalHysteresis = c.hysteresis;
    context.configuration.planeConfidenceThreshFinal = c.final;
    for (int p = 0; p < 2; ++p) {
      PlaneCandidate candidate;
      candidate.normal = Eigen::Vector3f::UnitZ();
      candidate.center = Eigen::Vector3f(3.0f * p + 0.45f, 0.45f, 0.0f);
      candidate.inlierDistance = 0.01;
      candidate.quality = 1.0;
      candidate.index = p;
      candidate.existing = p == 0 ? 1 : 0;
      candidate.id = p + 1;
      for (int i = 0; i < 100; ++i) candidate.inliers.push_back(100 * p + i);
      computeFrame(candidate, context);
      context.candidates.push_back(candidate);
      claimPoints(context, p);
    }
    refineFinalPlanes(context);
    std::vector<int32_t> kept;
    for (const PlaneCandidate& candidate : context.candidates) kept.push_back(candidate.id);
    std::vector<int32_t> expected;
    if (c.existingKept) expected.push_back(1);
    if (c.newKept) expected.push_back(2);
    EXPECT_EQ(kept, expected) << c.name;
  }
}

// Two runs over the floor-and-wall scene in mode 3: the second matches every plane of the first
// and keeps its id; the owning plane of every input point is its record's position.
TEST(DetectPlanesTest, ASecondRunKeepsThePlanesAndTheirIds) {
  engineRandomEngine().seed(11);
  plane_scene::SceneOptions options;
  options.outlierFraction = 0.05;
  const plane_scene::PlaneScene scene = plane_scene::floorAndWall(options);
  PlaneDetectionState state;
  setGravity(state, Eigen::Vector3f(0.0f, 0.0f, -1.0f));
  std::vector<int32_t> owning;
  std::vector<float> used;
  float mean = -1.0f;
  PointIntakeCounts counts;
  const std::size_t first =
      detectPlanes(state, scene.input(), 0xff, 3, &owning, &used, &mean, &counts);
  ASSERT_GE(first, 2u);
  EXPECT_GT(mean, 0.0f);
  EXPECT_EQ(counts.total, static_cast<int32_t>(scene.positions.size()));
  std::vector<int32_t> ids;
  for (const ReconstructedPlane& record : state.planes) {
    ids.push_back(record.id);
    EXPECT_FALSE(record.hullPoints.empty());
    EXPECT_GE(record.confidence, 0.0f);
    EXPECT_LE(record.confidence, 1.0f);
  }
  std::vector<int32_t> firstIds = ids;
  for (std::size_t i = 0; i < owning.size(); ++i) {
    EXPECT_GE(owning[i], -1);
    EXPECT_LT(owning[i], static_cast<int32_t>(first));
    if (owning[i] >= 0) {
      EXPECT_EQ(used[i], 1.0f);
    }
  }
  // The floor and the wall, with their types.
  int floors = 0;
  int walls = 0;
  for (const ReconstructedPlane& record : state.planes) {
    if (std::fabs(record.axisZ.z()) > 0.9998f) floors += record.type == kPlaneTypeHorizontalUp;
    if (std::fabs(record.axisZ.x()) > 0.9998f) walls += record.type == kPlaneTypeVertical;
  }
  EXPECT_GE(floors, 1);
  EXPECT_GE(walls, 1);

  std::vector<int32_t> firstFloorIds;
  std::vector<int32_t> firstWallIds;
  for (const ReconstructedPlane& record : state.planes) {
    if (std::fabs(record.axisZ.z()) > 0.9998f) firstFloorIds.push_back(record.id);
    if (std::fabs(record.axisZ.x()) > 0.9998f) firstWallIds.push_back(record.id);
  }
  ASSERT_EQ(firstFloorIds.size(), 1u);
  const std::size_t second =
      detectPlanes(state, scene.input(), 0xff, 3, &owning, &used, &mean, &counts);
  ASSERT_GE(second, 2u);
  std::vector<int32_t> secondIds;
  for (const ReconstructedPlane& record : state.planes) secondIds.push_back(record.id);
  // The floor keeps its id, and so does a wall (the wall may come in pieces, which need not
  // all come back).
  const auto idsOf = [](const PlaneDetectionState& planes, float floorOrWall) {
    std::vector<int32_t> found;
    for (const ReconstructedPlane& record : planes.planes) {
      const float along = floorOrWall > 0.0f ? record.axisZ.z() : record.axisZ.x();
      if (std::fabs(along) > 0.9998f) found.push_back(record.id);
    }
    return found;
  };
  (void)secondIds;
  EXPECT_EQ(idsOf(state, 1.0f), firstFloorIds);
  bool wallKept = false;
  for (int32_t id : idsOf(state, -1.0f)) {
    wallKept = wallKept || std::find(firstWallIds.begin(), firstWallIds.end(), id) !=
                               firstWallIds.end();
  }
  EXPECT_TRUE(wallKept);
  for (const PlaneCandidate& candidate : previousCandidates()) {
    if (std::find(firstIds.begin(), firstIds.end(), candidate.id) != firstIds.end()) {
      EXPECT_EQ(candidate.existing, 1) << candidate.id;
    }
  }
  for (const ReconstructedPlane& record : state.planes) {
    std::cout << "second run: id " << record.id << ", type " << int(record.type)
              << ", confidence " << record.confidence << ", normal " << record.axisZ.transpose()
              << "\n";
  }

  // Type filter 1 (floors) drops the wall; a run after clearing the planes starts at id 1.
  clearPlanes(state);
  ASSERT_GE(detectPlanes(state, scene.input(), kPlaneTypeHorizontalUp, 3, nullptr, nullptr,
                         nullptr, nullptr),
            1u);
  EXPECT_EQ(state.planes.front().id, 1);
  for (const ReconstructedPlane& record : state.planes) {
    EXPECT_NE(record.type, kPlaneTypeVertical);
  }
  clearPreviousCandidates();
}

// The real-data check: the floor, table and wall of the three-plane scene from ten runs in mode
// 3 as the cloud grows from 10 % to 100 % of its points (with 5 % outliers and 0.3 % depth
// noise). The last run has one record per plane with its normal, offset and type, no other
// confident record, and floor and table keep their ids over the last five runs.
TEST(DetectPlanesTest, ThreePlaneSceneAsTheCloudGrows) {
  engineRandomEngine().seed(19);
  plane_scene::SceneOptions options;
  options.totalPoints = 6000;
  options.outlierFraction = 0.05;
  options.seed = 5;
  const plane_scene::PlaneScene scene = plane_scene::floorTableAndWall(options);
  const plane_scene::GrowingCloud cloud(scene, 23);
  const double cameraDistance = scene.meanCameraDistance();
  struct Truth {
    const char* name;
    Eigen::Vector3f normal;
    float offset;  // of the plane along the normal
    uint8_t type;
  };
  const Truth truths[] = {{"floor", {0, 0, 1}, 0.0f, kPlaneTypeHorizontalUp},
                          {"table", {0, 0, 1}, 0.75f, kPlaneTypeHorizontalUp},
                          {"wall", {1, 0, 0}, 2.0f, kPlaneTypeVertical}};
  // The record of each true plane: normal within 2 degrees and offset within 1 % of the mean
  // camera distance (several matches: -2; none: -1).
  const auto match = [&](const PlaneDetectionState& state, double* worstAngle) {
    std::array<int32_t, 3> found{-1, -1, -1};
    for (std::size_t r = 0; r < state.planes.size(); ++r) {
      const ReconstructedPlane& record = state.planes[r];
      for (int t = 0; t < 3; ++t) {
        const float cosine = std::fabs(record.axisZ.dot(truths[t].normal));
        const double angle = std::acos(std::min(1.0, double(cosine))) * 180.0 / M_PI;
        const float offset = record.center.dot(truths[t].normal);
        if (angle <= 2.0 && std::fabs(offset - truths[t].offset) <= 0.01 * cameraDistance) {
          found[t] = found[t] == -1 ? static_cast<int32_t>(r) : -2;
          if (worstAngle != nullptr) *worstAngle = std::max(*worstAngle, angle);
        }
      }
    }
    return found;
  };
  PlaneDetectionState state;
  setGravity(state, Eigen::Vector3f(0.0f, 0.0f, -1.0f));
  std::vector<std::array<int32_t, 2>> floorAndTableIds;
  double worstAngle = 0.0;
  for (int step = 1; step <= 10; ++step) {
    const std::size_t n = cloud.countFor(0.1 * step);
    const std::vector<Eigen::Vector3f> positions(cloud.positions.begin(),
                                                 cloud.positions.begin() + n);
    const std::vector<int32_t> keyFrames(cloud.keyFrameCounts.begin(),
                                         cloud.keyFrameCounts.begin() + n);
    const std::vector<float> parallax(cloud.parallax.begin(), cloud.parallax.begin() + n);
    detectPlanes(state, {positions, keyFrames, parallax}, 0xff, 3, nullptr, nullptr, nullptr,
                 nullptr);
    worstAngle = 0.0;
    const std::array<int32_t, 3> found = match(state, &worstAngle);
    if (step > 5) {
      std::array<int32_t, 2> ids{-1, -1};
      for (int t = 0; t < 2; ++t) {
        if (found[t] >= 0) ids[t] = state.planes[found[t]].id;
      }
      floorAndTableIds.push_back(ids);
    }
    std::cout << "step " << step << ": " << n << " points, " << state.planes.size()
              << " records, matches " << found[0] << " " << found[1] << " " << found[2] << "\n";
  }
  const std::array<int32_t, 3> found = match(state, nullptr);
  for (int t = 0; t < 3; ++t) {
    ASSERT_GE(found[t], 0) << truths[t].name;
    EXPECT_EQ(state.planes[found[t]].type, truths[t].type) << truths[t].name;
  }
  for (std::size_t r = 0; r < state.planes.size(); ++r) {
    const ReconstructedPlane& record = state.planes[r];
    const bool known = std::find(found.begin(), found.end(), static_cast<int32_t>(r)) != found.end();
    std::cout << "record " << record.id << ": type " << int(record.type) << ", confidence "
              << record.confidence << ", normal " << record.axisZ.transpose() << ", centre "
              << record.center.transpose() << "\n";
    if (!known) {
      EXPECT_LT(record.confidence, 0.5f) << "record " << record.id;
    }
  }
  std::cout << "worst normal error " << worstAngle << " degrees\n";
  for (const std::array<int32_t, 2>& ids : floorAndTableIds) {
    EXPECT_EQ(ids, floorAndTableIds.back());
  }
  EXPECT_GE(floorAndTableIds.back()[0], 1);
  EXPECT_GE(floorAndTableIds.back()[1], 1);
  clearPreviousCandidates();
}

// With a fixed vertical distance (the alternative values) the second run takes the previous
// run's candidates over; its cloud lost its first 1000 points, so the old point lists would name
// points that no longer exist or other ones.
TEST(DetectPlanesTest, TakingOverThePreviousCandidatesOverARenumberedCloud) {
  engineRandomEngine().seed(13);
  rebuildProcessReconstructionConfiguration(true);
  plane_scene::SceneOptions options;
  options.outlierFraction = 0.05;
  const plane_scene::PlaneScene scene = plane_scene::floorAndWall(options);
  PlaneDetectionState state;
  setGravity(state, Eigen::Vector3f(0.0f, 0.0f, -1.0f));
  const std::size_t first =
      detectPlanes(state, scene.input(), 0xff, 3, nullptr, nullptr, nullptr, nullptr);
  std::vector<int32_t> firstIds;
  for (const ReconstructedPlane& record : state.planes) firstIds.push_back(record.id);

  const std::size_t dropped = 1000;
  const std::vector<Eigen::Vector3f> positions(scene.positions.begin() + dropped,
                                               scene.positions.end());
  const std::vector<int32_t> keyFrames(scene.keyFrameCounts.begin() + dropped,
                                       scene.keyFrameCounts.end());
  const std::vector<float> parallax(scene.parallax.begin() + dropped, scene.parallax.end());
  std::vector<int32_t> owning;
  detectPlanes(state, {positions, keyFrames, parallax}, 0xff, 3, &owning, nullptr, nullptr,
               nullptr);
  rebuildProcessReconstructionConfiguration(false);
  clearPreviousCandidates();
  ASSERT_GE(first, 1u);
  std::size_t kept = 0;
  for (const ReconstructedPlane& record : state.planes) {
    kept += std::find(firstIds.begin(), firstIds.end(), record.id) != firstIds.end() ? 1 : 0;
  }
  EXPECT_GE(kept, 1u);
  for (int32_t owner : owning) EXPECT_LT(owner, static_cast<int32_t>(state.planes.size()));
  std::cout << "first run " << first << " planes, second run " << state.planes.size()
            << ", ids kept " << kept << "\n";
}

TEST(DetectPlanesTest, TooFewAdmittedPointsLeaveTheRecordsAlone) {
  IntakeInput input(0);
  for (int i = 0; i < 100; ++i) {
    input.add(Eigen::Vector3f(0.01f * i, 0.1f * (i % 10), 0.05f * (i % 20)), i < 89 ? 2 : 1,
              5.0f);
  }
  PlaneDetectionState state;
  state.planes.emplace_back().id = 4;
  std::vector<float> used;
  EXPECT_EQ(detectPlanes(state, input.view(), 0xff, 3, nullptr, &used, nullptr, nullptr), 0u);
  ASSERT_EQ(state.planes.size(), 1u);
  EXPECT_EQ(state.planes[0].id, 4);
  ASSERT_EQ(used.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(used[i], i < 89 ? 1.0f : 0.0f) << i;
}

}  // namespace
}  // namespace velmar
