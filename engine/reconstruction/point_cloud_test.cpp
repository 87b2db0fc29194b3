#include "engine/reconstruction/point_cloud.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/reconstruction/plane_detection_records.h"

namespace velmar {
namespace {

using recon::Point3dProps;

// A context whose 30-cell grid spans [0, 29]^3 with one unit per cell, holding `positions`.
PlaneDetectionContext unitGridContext(const std::vector<Eigen::Vector3f>& positions) {
  PlaneDetectionContext context;
  context.boxMin = Eigen::Vector3f::Zero();
  context.boxMax = Eigen::Vector3f::Constant(29.0f);
  context.boxLargestSide = 29.0f;
  context.grid.reset(VoxelGrid::kResolution, context.boxMin, 1.0f);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const auto id = static_cast<int32_t>(i);
    context.points.emplace_back(positions[i].x(), positions[i].y(), positions[i].z(), id, id, 2,
                                5.0f);
    context.grid.cells[context.grid.linearIndex(cellOf(context.grid, positions[i]))].push_back(id);
  }
  return context;
}

TEST(CellOfTest, TruncatesAndClampsPerAxis) {
  VoxelGrid grid;
  grid.reset(30, Eigen::Vector3f(-1, 0, 10), 2.0f);
  struct Case {
    Eigen::Vector3f position;
    Eigen::Vector3i cell;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {{-1.0f, 0.0f, 10.0f}, {0, 0, 0}},
      {{-0.76f, 0.49f, 10.5f}, {0, 0, 1}},     // 0.48, 0.98, 1.0
      {{0.0f, 2.9f, 12.0f}, {2, 5, 4}},        // 2, 5.8, 4
      {{-5.0f, -0.1f, 9.0f}, {0, 0, 0}},       // below the box
      {{100.0f, 14.9f, 24.5f}, {29, 29, 29}},  // 29.8 and beyond
      {{nan, 1.0f, INFINITY}, {0, 2, 0}},      // a non-finite value gives cell 0
      {{-INFINITY, nan, nan}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cellOf(grid, c.position), c.cell) << c.position.transpose();
  }
  VoxelGrid empty;
  empty.reset(0, Eigen::Vector3f::Zero(), 1.0f);
  EXPECT_EQ(cellOf(empty, Eigen::Vector3f(5, 5, 5)), Eigen::Vector3i::Zero());
  EXPECT_EQ(empty.linearIndex(cellOf(empty, Eigen::Vector3f(5, 5, 5))), 0);
}

TEST(CountShellTest, CountsEveryCellOfTheShellOnceAgainstABruteForceWalk) {
  VoxelGrid grid;
  grid.reset(30, Eigen::Vector3f::Zero(), 1.0f);
  // Cells hold different numbers of points, so a cell counted twice or missed shows.
  for (std::size_t c = 0; c < grid.cellCount(); ++c) grid.cells[c].resize(c % 7 + 1);
  const auto bruteForce = [&grid](const Eigen::Vector3i& centre, int d) {
    int64_t count = 0;
    for (int z = 0; z < 30; ++z) {
      for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 30; ++x) {
          const int chebyshev = std::max(
              {std::abs(x - centre.x()), std::abs(y - centre.y()), std::abs(z - centre.z())});
          if (chebyshev == d)
            count += static_cast<int64_t>(grid.cells[grid.linearIndex({x, y, z})].size());
        }
      }
    }
    return count;
  };
  for (const Eigen::Vector3i& centre : {Eigen::Vector3i(15, 15, 15), Eigen::Vector3i(0, 0, 0),
                                        Eigen::Vector3i(29, 3, 14), Eigen::Vector3i(1, 28, 2)}) {
    for (int d = 0; d <= 5; ++d) {
      EXPECT_EQ(countShell(grid, centre, d), bruteForce(centre, d))
          << centre.transpose() << " d " << d;
    }
  }
  // One point a cell: an interior shell holds (2d + 1)^3 - (2d - 1)^3 points, a border one fewer.
  for (auto& cell : grid.cells) cell.assign(1, 0);
  for (int d = 1; d <= 3; ++d) {
    const int64_t full =
        (2 * d + 1) * (2 * d + 1) * (2 * d + 1) - (2 * d - 1) * (2 * d - 1) * (2 * d - 1);
    EXPECT_EQ(countShell(grid, {10, 10, 10}, d), full);
    EXPECT_LT(countShell(grid, {0, 10, 10}, d), full);
  }
  EXPECT_EQ(countShell(grid, {10, 10, 10}, 0), 1);
}

TEST(RampTest, ClampsOutsideItsInterval) {
  struct Case {
    double x, expected;
  };
  for (const Case& c : {Case{0.0, 1.0}, Case{0.01, 1.0}, Case{0.055, 2.5}, Case{0.1, 4.0},
                        Case{3.0, 4.0}, Case{-2.0, 1.0}}) {
    EXPECT_DOUBLE_EQ(ramp(c.x, 0.01, 0.1, 1.0, 4.0), c.expected) << c.x;
  }
  // A degenerate interval is a step, never a division by zero.
  EXPECT_EQ(ramp(0.5, 1.0, 1.0, 2.0, 3.0), 2.0);
  EXPECT_EQ(ramp(1.0, 1.0, 1.0, 2.0, 3.0), 3.0);
  EXPECT_EQ(countCellsAtLeast({0, 1, 2, 1, 0, 2}, 1), 4);
  EXPECT_EQ(countCellsAtLeast({0, 1, 2, 1, 0, 2}, 2), 2);
}

// Points 0 and 1 are 0.003 apart (below the 0.005 threshold), point 2 far away; neighbour
// lists from the forest.
struct ClusterCase {
  const char* name;
  float parallax0;
  float parallax1;
  int32_t survivor;  // input index of the point that keeps both sources
};

TEST(ClusterPointsTest, TheLargerParallaxKeepsTheSources) {
  const ClusterCase cases[] = {
      {"second has more parallax", 4.0f, 6.0f, 1},
      {"first has more parallax", 6.0f, 4.0f, 0},
      {"equal: the point examined first keeps them", 5.0f, 5.0f, 0},
  };
  for (const ClusterCase& c : cases) {
    SCOPED_TRACE(c.name);
    PlaneDetectionContext context =
        unitGridContext({{3.5f, 3.5f, 3.5f}, {3.503f, 3.5f, 3.5f}, {9.0f, 9.0f, 9.0f}});
    context.points[0].parallax = c.parallax0;
    context.points[1].parallax = c.parallax1;
    std::vector<Eigen::Vector3f> positions;
    for (const Point3dProps& p : context.points) positions.push_back(p.position);
    context.neighbours = buildNeighbourForest(positions, 4, 5);
    clusterPoints(context, 0.005);
    ASSERT_EQ(context.points.size(), 2u);
    // Cells in linear order: (3, 3, 3) before (9, 9, 9).
    EXPECT_EQ(context.points[0].sources, (std::vector<int32_t>{c.survivor, 1 - c.survivor}));
    EXPECT_EQ(context.points[0].position.x(), c.survivor == 0 ? 3.5f : 3.503f);
    EXPECT_EQ(context.points[1].sources, (std::vector<int32_t>{2}));
    for (std::size_t i = 0; i < context.points.size(); ++i) {
      EXPECT_EQ(context.points[i].id, static_cast<int32_t>(i));
    }
    EXPECT_EQ(context.grid.cells[context.grid.linearIndex({3, 3, 3})], (std::vector<int32_t>{0}));
    EXPECT_EQ(context.grid.cells[context.grid.linearIndex({9, 9, 9})], (std::vector<int32_t>{1}));
    // The neighbour lists keep the numbering they were built with.
    EXPECT_EQ(context.neighbours.size(), 3u);
  }
}

TEST(ClusterPointsTest, CompactionRenumbersInCellOrderAndDropsPointsInNoCell) {
  PlaneDetectionContext context =
      unitGridContext({{20.5f, 1, 1}, {1.5f, 1, 1}, {5, 5, 5}, {1.2f, 1, 1}});
  // A working point that landed in no cell (as without the grid filter).
  context.points.emplace_back(50.0f, 50.0f, 50.0f, 4, 4, 2, 5.0f);
  std::vector<Eigen::Vector3f> positions;
  for (const Point3dProps& p : context.points) positions.push_back(p.position);
  context.neighbours = buildNeighbourForest(positions, 4, 5);
  clusterPoints(context, 0.005);  // nothing is that close
  ASSERT_EQ(context.points.size(), 4u);
  // Cell (1, 1, 1) lists input points 1 and 3, then (20, 1, 1), then (5, 5, 5).
  const std::vector<int32_t> sources = {context.points[0].sources[0], context.points[1].sources[0],
                                        context.points[2].sources[0], context.points[3].sources[0]};
  EXPECT_EQ(sources, (std::vector<int32_t>{1, 3, 0, 2}));
  EXPECT_EQ(context.grid.cells[context.grid.linearIndex({1, 1, 1})], (std::vector<int32_t>{0, 1}));
}

// Three candidates over ten points on the plane z = 0.
PlaneDetectionContext ownershipContext() {
  std::vector<Eigen::Vector3f> positions;
  for (int i = 0; i < 10; ++i) positions.push_back({static_cast<float>(i) + 0.5f, 1.5f, 0.0f});
  PlaneDetectionContext context = unitGridContext(positions);
  for (int c = 0; c < 3; ++c) {
    PlaneCandidate candidate;
    candidate.quality = 1.0;
    candidate.index = c;
    context.candidates.push_back(candidate);
  }
  context.candidates[0].inliers = {0, 1, 2, 3};
  context.candidates[1].inliers = {2, 3, 4, 5};
  context.candidates[2].inliers = {6, 7, 8};
  return context;
}

std::vector<int32_t> owners(const PlaneDetectionContext& context) {
  std::vector<int32_t> result;
  for (const Point3dProps& p : context.points) result.push_back(p.owner);
  return result;
}

TEST(OwnershipTest, EarlierCandidatesKeepContestedPoints) {
  PlaneDetectionContext context = ownershipContext();
  rebuildOwnership(context);
  EXPECT_EQ(owners(context), (std::vector<int32_t>{0, 0, 0, 0, 1, 1, 2, 2, 2, -1}));
  // Claiming again first gives up the candidate's own points.
  EXPECT_EQ(claimPoints(context, 1), 2);
  context.candidates[1].inliers = {0, 1};  // all owned by candidate 0
  EXPECT_EQ(claimPoints(context, 1), 0);
  EXPECT_EQ(owners(context), (std::vector<int32_t>{0, 0, 0, 0, -1, -1, 2, 2, 2, -1}));

  releaseCandidate(context, 0);
  EXPECT_EQ(context.candidates[0].quality, 0.0);
  EXPECT_TRUE(context.candidates[0].inliers.empty());
  EXPECT_EQ(owners(context), (std::vector<int32_t>{-1, -1, -1, -1, -1, -1, 2, 2, 2, -1}));
}

TEST(OwnershipTest, RemovingDeadCandidatesRenumbersTheirPoints) {
  PlaneDetectionContext context = ownershipContext();
  rebuildOwnership(context);
  const std::vector<int32_t> before = owners(context);
  EXPECT_EQ(removeDeadCandidates(context), 0);
  EXPECT_EQ(owners(context), before);
  EXPECT_EQ(context.candidates.size(), 3u);

  context.candidates[1].quality = 0.0;  // dead in the middle
  context.points[9].owner = 2;          // a stale owner outside every inlier list
  EXPECT_EQ(removeDeadCandidates(context), 1);
  ASSERT_EQ(context.candidates.size(), 2u);
  EXPECT_EQ(context.candidates[1].inliers, (std::vector<int32_t>{6, 7, 8}));
  EXPECT_EQ(context.candidates[1].index, 1);
  EXPECT_EQ(owners(context), (std::vector<int32_t>{0, 0, 0, 0, -1, -1, 1, 1, 1, -1}));

  // A negative quality is not 0: such a candidate stays.
  context.candidates[0].quality = -0.5;
  EXPECT_EQ(removeDeadCandidates(context), 0);
}

TEST(OwnershipTest, HullPointsAreAbsorbedOnceWithoutOwnership) {
  std::vector<Eigen::Vector3f> positions = {
      {5.0f, 5.0f, 0.05f},   // inside, close: absorbed
      {5.5f, 5.5f, -0.09f},  // inside, close below: absorbed
      {5.2f, 5.2f, 0.1f},    // exactly at the inlier distance: not absorbed
      {9.0f, 5.0f, 0.0f},    // outside the hull
      {5.1f, 5.1f, 0.0f},    // owned by another candidate
      {4.9f, 4.9f, 0.0f},    // already an inlier
  };
  PlaneDetectionContext context = unitGridContext(positions);
  PlaneCandidate candidate;
  candidate.quality = 1.0;
  candidate.center = {5, 5, 0};
  candidate.normal = {0, 0, 1};
  candidate.inlierDistance = 0.1;
  candidate.hullPoints = {{4, 4, 0}, {6, 4, 0}, {6, 6, 0}, {4, 6, 0}};
  candidate.hullCenter = {5, 5, 0};
  candidate.inliers = {5};
  context.points[4].owner = 3;
  EXPECT_TRUE(absorbHullPoints(candidate, context));
  EXPECT_EQ(candidate.inliers, (std::vector<int32_t>{5, 0, 1}));
  EXPECT_EQ(owners(context), (std::vector<int32_t>{-1, -1, -1, -1, 3, -1}));
  EXPECT_FALSE(absorbHullPoints(candidate, context));
  EXPECT_EQ(candidate.inliers.size(), 3u);
}

TEST(SamplingRegionTest, RegionsNeedTwentyOneUnownedPointsAndAreListedZThenYThenX) {
  // Cubes of 10 units over the box [0, 29]^3 with no enlargement (zero densities).
  std::vector<Eigen::Vector3f> positions;
  const auto fill = [&positions](const Eigen::Vector3f& corner, int count) {
    for (int i = 0; i < count; ++i) {
      positions.push_back(corner + Eigen::Vector3f(0.3f * static_cast<float>(i % 5) + 1.0f,
                                                   0.3f * static_cast<float>(i / 5) + 1.0f, 1.0f));
    }
  };
  fill({0, 0, 0}, 20);   // one short
  fill({10, 0, 0}, 21);  // enough
  fill({0, 10, 0}, 22);  // enough
  fill({0, 0, 10}, 23);  // enough
  PlaneDetectionContext context = unitGridContext(positions);
  EXPECT_EQ(buildSamplingRegions(context, 10.0f, 2.0), 3);
  ASSERT_EQ(context.regions.size(), 3u);
  EXPECT_EQ(context.regions[0].points.size(), 21u);  // z = 0, y = 0, x = 10
  EXPECT_EQ(context.regions[1].points.size(), 22u);  // z = 0, y = 10, x = 0
  EXPECT_EQ(context.regions[2].points.size(), 23u);  // z = 10
  // Owned points are left out.
  context.points[20].owner = 0;
  EXPECT_EQ(buildSamplingRegions(context, 10.0f, 2.0), 2);
  // A size that is not a positive number builds nothing (and never loops forever).
  EXPECT_EQ(buildSamplingRegions(context, 0.0f, 2.0), 0);
  EXPECT_EQ(buildSamplingRegions(context, std::nanf(""), 2.0), 0);
  EXPECT_EQ(buildSamplingRegions(context, -1.0f, 2.0), 0);
}

TEST(SamplingRegionTest, TheCubeIsEnlargedByTheDensityAndItsBoundsAreInclusive) {
  // 21 points of which one lies exactly on the enlarged cube's face x = 10 + w.
  std::vector<Eigen::Vector3f> positions;
  for (int i = 0; i < 20; ++i)
    positions.push_back({5.0f, 1.0f + 0.2f * static_cast<float>(i), 5.0f});
  positions.push_back({11.0f, 5.0f, 5.0f});
  PlaneDetectionContext context = unitGridContext(positions);
  // Largest cell mean inside the first cube 0.25, threshold scale 2, enlargement 2: w = 1.
  context.grid.cellMeanDensity[context.grid.linearIndex({5, 5, 5})] = 0.25f;
  context.thresholdScale = 2.0f;
  ASSERT_EQ(buildSamplingRegions(context, 10.0f, 2.0), 1);
  EXPECT_EQ(context.regions[0].points.size(), 21u);
  EXPECT_EQ(context.regions[0].points.back(), 20);
  context.thresholdScale = 1.99f;  // the face moves inside the last point
  EXPECT_EQ(buildSamplingRegions(context, 10.0f, 2.0), 0);
}

TEST(RotationTest, RotationBetweenTurnsUOntoV) {
  std::mt19937 random(3);
  std::normal_distribution<float> gauss;
  for (int i = 0; i < 50; ++i) {
    const Eigen::Vector3f u(gauss(random), gauss(random), gauss(random));
    const Eigen::Vector3f v(gauss(random), gauss(random), gauss(random));
    const Eigen::Matrix3d r = rotationBetween(u, v);
    EXPECT_TRUE((r * u.cast<double>().normalized()).isApprox(v.cast<double>().normalized(), 1e-6));
    EXPECT_TRUE((r * r.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-9));
    EXPECT_NEAR(r.determinant(), 1.0, 1e-9);
  }
  EXPECT_EQ(rotationBetween({0, 0, 1}, {0, 0, 2}), Eigen::Matrix3d::Identity());
  EXPECT_EQ(rotationBetween({0, 0, 1}, {0, 0, -1}), Eigen::Matrix3d::Identity());
}

TEST(RotationTest, RealignAxesFollowsTheNormalAndKeepsAxisZsSide) {
  PlaneCandidate candidate;
  candidate.axisX = {1, 0, 0};
  candidate.axisY = {0, 1, 0};
  candidate.axisZ = {0, 0, 1};
  candidate.normal = {0, 0, 1};
  EXPECT_LT(realignAxes(candidate), 2.384185791015625e-07f);
  EXPECT_EQ(candidate.axisX, Eigen::Vector3f(1, 0, 0));

  // Tilted by 10 degrees about y: the frame turns with it.
  const float angle = static_cast<float>(10.0 * M_PI / 180.0);
  candidate.normal = {std::sin(angle), 0.0f, std::cos(angle)};
  EXPECT_NEAR(realignAxes(candidate), 1.0f, 1e-6f);
  EXPECT_TRUE(candidate.axisZ.isApprox(candidate.normal, 1e-6f));
  EXPECT_TRUE(
      candidate.axisX.isApprox(Eigen::Vector3f(std::cos(angle), 0, -std::sin(angle)), 1e-6f));
  EXPECT_TRUE(candidate.axisY.isApprox(Eigen::Vector3f(0, 1, 0), 1e-6f));

  // A normal flipped against axisZ is turned back first.
  const Eigen::Vector3f previousZ = candidate.axisZ;
  const Eigen::Vector3f tilted =
      Eigen::Vector3f(previousZ + Eigen::Vector3f(0.0f, 0.2f, 0.0f)).normalized();
  candidate.normal = -tilted;
  realignAxes(candidate);
  EXPECT_TRUE(candidate.normal.isApprox(tilted, 1e-6f));
  EXPECT_GT(candidate.axisZ.dot(previousZ), 0.0f);
  EXPECT_TRUE(candidate.axisZ.isApprox(tilted, 1e-6f));
  EXPECT_NEAR(candidate.axisX.cross(candidate.axisY).dot(candidate.axisZ), 1.0f, 1e-6f);
}

}  // namespace
}  // namespace velmar
