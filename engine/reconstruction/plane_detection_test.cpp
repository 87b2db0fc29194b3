#include "engine/reconstruction/plane_detection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velmar {
namespace {

// 100 points spread over [0, 1)^3 (the box extent L is 2 with bins of 1.0), 3 key frames and
// parallax 5 each, followed by `extra` points.
struct IntakeInput {
  std::vector<Eigen::Vector3f> positions;
  std::vector<int32_t> keyFrames;
  std::vector<float> parallax;

  explicit IntakeInput(int cube = 100) {
    for (int i = 0; i < cube; ++i) {
      add(Eigen::Vector3f(0.01f * i, 0.1f * (i % 10), 0.05f * (i % 20)), 3, 5.0f);
    }
  }
  void add(const Eigen::Vector3f& p, int32_t keyFrameCount, float parallaxValue) {
    positions.push_back(p);
    keyFrames.push_back(keyFrameCount);
    parallax.push_back(parallaxValue);
  }
  PlanePointInput view() const { return {positions, keyFrames, parallax}; }
};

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

}  // namespace
}  // namespace velmar
