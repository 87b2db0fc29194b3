/*
 * Checks the ring table, the two-level edge pyramid and the edge search on small synthetic images
 * whose results can be worked out by hand. The build tests turn a per-pixel gradient function into
 * a key frame, run the pyramid on it and read single pixels of the thinned and pooled levels. The
 * search tests skip the build: they size empty levels, write a few edge pixels by hand and compare
 * what a projected point is matched to. Built levels share pixels with their pyramid, so the build
 * tests keep that pyramid alive while reading. Image sizes and positions are chosen around the
 * unwritten border and the 4:1 ratio between the levels.
 */
#include "engine/objecttracking/edge_pyramid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace velmar {
namespace {

// A key frame holding only gradient images: level 0 of width x height, levels 1 and 2 of half
// and quarter size, gradients of level 0 given per pixel.
KeyFrame gradientFrame(int width, int height,
                       const std::function<std::pair<short, short>(int, int)>& gradient) {
  KeyFrame frame;
  Layer<short> gx(width, height);
  Layer<short> gy(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto [u, v] = gradient(x, y);
      gx.row(y)[x] = u;
      gy.row(y)[x] = v;
    }
  }
  frame->gradientImages.emplace_back(gx, gy);
  for (int level = 1; level <= 2; ++level) {
    // Nothing is written to levels 1 and 2 here. Level 2 matters for its size, which becomes the
    // size of the coarse pyramid level (32 x 24 gives 8 x 6), and level 1 has to be pushed first
    // so that level 2 lands at index 2.
    frame->gradientImages.emplace_back(Layer<short>(width >> level, height >> level),
                                       Layer<short>(width >> level, height >> level));
  }
  return frame;
}

float at(const Layer<float>& layer, int x, int y) { return layer.row(y)[x]; }

TEST(SearchRingsTest, SizesOrderAndReach) {
  // The sizes count the integer offsets with r^2 <= dx^2 + dy^2 < (r + 1)^2. Ring 2 covers 4 to 8:
  // four offsets of squared length 4, eight of 5 and four of 8, so 16.
  const std::vector<std::size_t> sizes = {1,   8,   16,  20,  24,  40,  36,  48,  56,  56,  68,
                                          64,  80,  92,  88,  96,  96,  116, 120, 120, 124, 144,
                                          136, 140, 152, 168, 176, 164, 168, 192, 188};
  const auto& rings = searchRings();
  // This has to abort on a mismatch, because the loop indexes sizes with the ring number.
  ASSERT_EQ(rings.size(), sizes.size());
  for (std::size_t r = 0; r < rings.size(); ++r) {
    EXPECT_EQ(rings[r].size(), sizes[r]) << "ring " << r;
    for (std::size_t i = 0; i < rings[r].size(); ++i) {
      const auto [dx, dy] = rings[r][i];
      EXPECT_LE(std::abs(dx), static_cast<int>(r));
      EXPECT_LE(std::abs(dy), static_cast<int>(r));
      // The root of a perfect square is exact in double, so offsets right on a ring's lower bound
      // are placed correctly: (3, 4) gives 25, root 5, ring 5.
      EXPECT_EQ(static_cast<std::size_t>(std::floor(std::sqrt(double(dx * dx + dy * dy)))), r);
      if (i > 0) {
        const auto [px, py] = rings[r][i - 1];
        // The order is strict, so it also rules out duplicates. Distinct offsets that all belong
        // to ring r, in the expected number, mean that the ring is complete.
        EXPECT_TRUE(py < dy || (py == dy && px < dx)) << "ring " << r << " entry " << i;
      }
    }
  }
  const std::vector<std::array<int32_t, 2>> ringOne = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                                       {1, 0},   {-1, 1}, {0, 1},  {1, 1}};
  EXPECT_EQ(rings[1], ringOne);
}

// The threshold of 100 is compared as 10000. (100, 0) and (-60, 80) both give exactly 10000 and
// are no edge, while (100, 1) gives 10001 and (-60, 81) gives 10161, which are edges.
TEST(EdgePyramidTest, ThresholdIsStrictOnTheSquaredMagnitude) {
  struct Case {
    short gx, gy;
    bool edge;
  };
  for (const Case& c : {Case{100, 0, false}, Case{100, 1, true}, Case{0, -100, false},
                        Case{-60, 80, false}, Case{-60, 81, true}}) {
    EdgePyramid pyramid(100.0f);
    // The result shares pixels with the pyramid, so the pyramid must outlive the checks and must
    // not build again before them.
    const auto levels =
        pyramid.build(gradientFrame(32, 24, [&](int, int) { return std::make_pair(c.gx, c.gy); }));
    const EdgePyramidLevel& level = levels[0];
    const int s = c.gx * c.gx + c.gy * c.gy;
    // The squared magnitude is expected below the threshold too; only the direction and the
    // thinned magnitude become 0 there.
    EXPECT_EQ(level.squaredMagnitude.row(10)[12], s);
    if (c.edge) {
      // The thinned magnitude is left unchecked for edge cases: the gradient is the same at all
      // pixels, and thinning keeps nothing on such a plateau.
      const float m = std::sqrt(static_cast<float>(s));
      EXPECT_FLOAT_EQ(at(level.directionX, 12, 10), c.gx / m);
      EXPECT_FLOAT_EQ(at(level.directionY, 12, 10), c.gy / m);
    } else {
      EXPECT_EQ(at(level.directionX, 12, 10), 0.0f);
      EXPECT_EQ(at(level.directionY, 12, 10), 0.0f);
      EXPECT_EQ(at(level.magnitude, 12, 10), 0.0f);
    }
  }
}

TEST(EdgePyramidTest, BorderStaysZeroAndTheLastGroupOfFourReachesBeyond) {
  struct Case {
    int width;
    int lastWrittenColumn;
  };
  // Width 32: groups start at 4..24, the last ends at 27 = width - 5. Width 30: groups start
  // at 4..24 as well (24 < 26), so columns 26 and 27 (nearer than 4 to the border) are written.
  for (const Case& c : {Case{32, 27}, Case{30, 27}, Case{33, 31}}) {
    EdgePyramid pyramid(100.0f);
    const auto levels = pyramid.build(
        gradientFrame(c.width, 20, [](int, int) { return std::make_pair<short, short>(300, 0); }));
    const Layer<int>& squared = levels[0].squaredMagnitude;
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < c.width; ++x) {
        // Rows are not grouped: with height 20 they run from 4 to 15 exactly, so only the
        // right-hand side can reach into the border.
        const bool written = y >= 4 && y < 16 && x >= 4 && x <= c.lastWrittenColumn;
        EXPECT_EQ(squared.row(y)[x], written ? 90000 : 0)
            << "width " << c.width << " at " << x << "," << y;
      }
    }
  }
}

TEST(EdgePyramidTest, UnchangedSizeReusesTheLayers) {
  EdgePyramid pyramid(100.0f);
  const auto flat = [](int, int) { return std::make_pair<short, short>(0, 0); };
  pyramid.build(gradientFrame(40, 32, flat));
  // Equal addresses after the second build show that the layers were kept and written in place.
  const float* magnitude = pyramid.levels[0].magnitude.data;
  const int* squared = pyramid.levels[0].squaredMagnitude.data;
  const float* coarse = pyramid.levels[1].magnitude.data;
  pyramid.build(gradientFrame(40, 32, flat));
  EXPECT_EQ(pyramid.levels[0].magnitude.data, magnitude);
  EXPECT_EQ(pyramid.levels[0].squaredMagnitude.data, squared);
  EXPECT_EQ(pyramid.levels[1].magnitude.data, coarse);

  // A level of unchanged size keeps its contents; a resized one is new and zeroed.
  pyramid.levels[0].magnitude.row(1)[1] = 5.0f;
  // Level 0 keeps its 40 x 32, while level 1 changes from the 10 x 8 of the last build to 12 x 8.
  // One call thus covers both the kept and the replaced case.
  pyramid.setLevelSizes({{40, 32}, {12, 8}});
  EXPECT_EQ(pyramid.levels[0].magnitude.row(1)[1], 5.0f);
  EXPECT_EQ(pyramid.levels[1].magnitude.width, 12);
  EXPECT_EQ(pyramid.levels[1].squaredMagnitude.height, 8);
  EXPECT_EQ(pyramid.levels[1].magnitude.row(7)[11], 0.0f);

  pyramid.build(gradientFrame(48, 32, flat));
  EXPECT_EQ(pyramid.levels[0].magnitude.width, 48);
  EXPECT_EQ(pyramid.levels[1].magnitude.width, 12);
}

TEST(EdgePyramidTest, KeyFrameWithoutGradientsGivesAnEmptyPyramid) {
  EdgePyramid pyramid(100.0f);
  EXPECT_TRUE(pyramid.build(KeyFrame()).empty());
}

// A blurred vertical step: gx peaks at column 15.
std::pair<short, short> blurredStep(int x, int) {
  // All five values lie above the threshold of 100 used by the tests, so the removal of columns
  // 13, 14, 16 and 17 is due to thinning, not to the threshold.
  static constexpr short kProfile[] = {200, 600, 1000, 600, 200};
  const int i = x - 13;
  return std::make_pair<short, short>(i >= 0 && i < 5 ? short{kProfile[i]} : short{0}, 0);
}

TEST(EdgePyramidTest, ThinningKeepsOnePixelPerRowAtTheMaximum) {
  for (const int height : {24, 25}) {
    EdgePyramid pyramid(100.0f);
    const auto levels = pyramid.build(gradientFrame(32, height, blurredStep));
    const Layer<float>& magnitude = levels[0].magnitude;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < 32; ++x) {
        // Kept rows start one row inside the rows 4 to height - 5 that carry a gradient: 5 to 18
        // for height 24 and 5 to 19 for height 25. The odd height guards against rows being
        // handled in pairs.
        const bool kept = x == 15 && y >= 5 && y <= height - 6;
        EXPECT_EQ(at(magnitude, x, y), kept ? 1000.0f : 0.0f) << x << "," << y;
      }
    }
  }
}

// Even columns 10 and 20, which have a zero on one side, must vanish because the other side is
// equal. A pixel survives only when it is stronger than both neighbours across the edge.
TEST(EdgePyramidTest, PlateauOfEqualMagnitudesKeepsNothing) {
  EdgePyramid pyramid(100.0f);
  const auto levels = pyramid.build(gradientFrame(32, 24, [](int x, int) {
    return std::make_pair<short, short>(x >= 10 && x <= 20 ? 1000 : 0, 0);
  }));
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) EXPECT_EQ(at(levels[0].magnitude, x, y), 0.0f) << x << "," << y;
  }
}

TEST(EdgePyramidTest, ThinningClearsAPixelWhoseNeighbourTurnsTooFar) {
  struct Case {
    double degrees;
    bool kept;
  };
  for (const Case& c : {Case{15.0, true}, Case{19.0, true}, Case{21.0, false}, Case{25.0, false}}) {
    const double radians = c.degrees * 3.14159265358979 / 180.0;
    // Rounding to short keeps the length close to 1000 (19 degrees gives 946 and 326, about
    // 1000.6), so the turned pixel differs from its column in direction, not in strength.
    const auto turned = std::make_pair(static_cast<short>(std::lround(1000 * std::cos(radians))),
                                       static_cast<short>(std::lround(1000 * std::sin(radians))));
    EdgePyramid pyramid(100.0f);
    const auto levels = pyramid.build(gradientFrame(32, 24, [&](int x, int y) {
      if (x == 15 && y == 9) return turned;
      return blurredStep(x, y);
    }));
    // The turned pixel is at row 9, and rows 10 and 8 are its neighbours along the edge. They
    // survive a turn of 19 degrees but not one of 21, so the limit lies between; row 12 is out of
    // reach and stays in any case.
    EXPECT_EQ(at(levels[0].magnitude, 15, 10) > 0.0f, c.kept) << c.degrees;
    EXPECT_EQ(at(levels[0].magnitude, 15, 8) > 0.0f, c.kept) << c.degrees;
    EXPECT_GT(at(levels[0].magnitude, 15, 12), 0.0f);
  }
}

TEST(EdgePyramidTest, PoolingKeepsTheFirstStrongestPixelOfEachBlock) {
  // Column 15 keeps magnitude 325 in rows 5 to 18; row 5 is turned by 14 degrees (315, 80),
  // so of the equal maxima of block (3, 1) (rows 4..7) the first in row order shows.
  EdgePyramid pyramid(100.0f);
  // 315^2 + 80^2 = 105625 = 325^2 exactly, so row 5 ties with the rows below without rounding. Its
  // turn of about 14 degrees is below the thinning limit, so row 5 and its neighbour both survive.
  const auto levels = pyramid.build(gradientFrame(32, 24, [](int x, int y) {
    if (x == 14 || x == 16) return std::make_pair<short, short>(200, 0);
    if (x != 15) return std::make_pair<short, short>(0, 0);
    if (y == 5) return std::make_pair<short, short>(315, 80);
    if (y == 14) return std::make_pair<short, short>(300, 0);  // weaker than its neighbours
    return std::make_pair<short, short>(325, 0);
  }));
  ASSERT_EQ(levels.size(), 2u);
  const EdgePyramidLevel& fine = levels[0];
  const EdgePyramidLevel& coarse = levels[1];
  ASSERT_EQ(coarse.magnitude.width, 8);
  ASSERT_EQ(coarse.magnitude.height, 6);
  EXPECT_EQ(at(fine.magnitude, 15, 5), 325.0f);
  EXPECT_EQ(at(fine.magnitude, 15, 6), 325.0f);
  EXPECT_EQ(at(coarse.magnitude, 3, 1), 325.0f);
  EXPECT_FLOAT_EQ(at(coarse.directionX, 3, 1), 315.0f / 325.0f);
  EXPECT_FLOAT_EQ(at(coarse.directionY, 3, 1), 80.0f / 325.0f);
  // Block (3, 3) (rows 12..15) holds the 300 at row 14, below the kept 325s.
  EXPECT_EQ(at(coarse.magnitude, 3, 3), 325.0f);
  EXPECT_EQ(at(coarse.directionY, 3, 3), 0.0f);
  // Edgeless blocks: all three float layers 0, even where the previous frame had values.
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Kept rows 5 to 18 of column 15 fall into blocks (3, 1) to (3, 4), the last one through
      // rows 16 to 18.
      if (x == 3 && y >= 1 && y <= 4) continue;
      EXPECT_EQ(at(coarse.magnitude, x, y), 0.0f);
      EXPECT_EQ(at(coarse.directionX, x, y), 0.0f);
      EXPECT_EQ(at(coarse.directionY, x, y), 0.0f);
    }
  }
}

// Levels for the search: level 0 of 80 x 60 and level 1 of 20 x 15, no edges.
std::vector<EdgePyramidLevel> emptyLevels() {
  EdgePyramid pyramid(100.0f);
  // The sizes keep the 4:1 ratio of a built pyramid, which the coarse search needs to convert
  // between level-0 and level-1 pixels.
  pyramid.setLevelSizes({{80, 60}, {20, 15}});
  return pyramid.levels;
}

void setEdge(EdgePyramidLevel& level, int x, int y, float magnitude, float nx, float ny) {
  level.magnitude.row(y)[x] = magnitude;
  level.directionX.row(y)[x] = nx;
  level.directionY.row(y)[x] = ny;
}

std::shared_ptr<EdgeTrackingPoint> edgePoint(float x, float y, float nx = 1.0f, float ny = 0.0f) {
  auto point = std::make_shared<EdgeTrackingPoint>();
  point->pixProjected = TooN::makeVector(x, y);
  point->imageNormal = TooN::makeVector(nx, ny);
  // Both flags start out true so that a false afterwards proves the search cleared them.
  point->found = true;
  point->isInlier = true;
  return point;
}

TEST(SearchEdgesTest, BadRangeOrPositionLeavesPointsNotFound) {
  // With an aligned edge at all pixels of level 0, a usable point would match at once, so a miss
  // can come only from the range or the position.
  auto levels = emptyLevels();
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 80; ++x) setEdge(levels[0], x, y, 500.0f, 1.0f, 0.0f);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float range;
    float x, y;
  };
  for (const Case& c : {Case{-1.0f, 40, 30}, Case{nan, 40, 30}, Case{30, -5, 30}, Case{30, 40, 61},
                        Case{30, 80, 30}, Case{30, nan, 30}, Case{30, 40, -1}}) {
    auto point = edgePoint(c.x, c.y);
    EdgePyramid::searchEdges(levels, {point}, c.range, 1800.0f, 10.0f, 0);
    EXPECT_FALSE(point->found) << c.range << " " << c.x << "," << c.y;
    EXPECT_FALSE(point->isInlier);
  }
  // Just inside: found at its own pixel.
  auto inside = edgePoint(79.5f, 0.2f);
  EdgePyramid::searchEdges(levels, {inside}, 30.0f, 1800.0f, 10.0f, 0);
  EXPECT_TRUE(inside->found);
  EXPECT_EQ(inside->pixFound, TooN::makeVector(79.0f, 0.0f));
}

TEST(SearchEdgesTest, EqualCostsGoToTheFirstInRingOrder) {
  struct Case {
    int ax, ay, bx, by;  // offsets of two candidates of equal cost
    int winnerX, winnerY;
  };
  for (const Case& c : {Case{1, 0, -1, 0, -1, 0}, Case{0, 1, 0, -1, 0, -1},
                        Case{1, -1, -1, 1, 1, -1}, Case{2, 0, 0, -2, 0, -2}}) {
    auto levels = emptyLevels();
    setEdge(levels[0], 40 + c.ax, 30 + c.ay, 300.0f, 1.0f, 0.0f);
    // The second candidate is three times as strong, yet in the third case (1, -1) wins with 300
    // because its dy comes first in ring 1. Strength plays no part in the choice.
    setEdge(levels[0], 40 + c.bx, 30 + c.by, 900.0f, 1.0f, 0.0f);
    auto point = edgePoint(40.0f, 30.0f);
    EdgePyramid::searchEdges(levels, {point}, 30.0f, 1800.0f, 10.0f, 0);
    ASSERT_TRUE(point->found);
    EXPECT_EQ(point->pixFound, TooN::makeVector(40.0f + c.winnerX, 30.0f + c.winnerY));
  }
}

TEST(SearchEdgesTest, DirectionCostAndBorderDecideTheMatch) {
  auto levels = emptyLevels();
  // Near but turned 60 degrees (cost 0.25 * 100 + 1 = 26) against farther and aligned (16).
  setEdge(levels[0], 41, 30, 300.0f, 0.5f, std::sqrt(0.75f));
  // The opposite normal costs nothing, since the absolute value of the dot product is used, so
  // only the distance 4^2 = 16 counts. The search must go on past the candidate in ring 1 to find
  // this one.
  setEdge(levels[0], 36, 30, 300.0f, -1.0f, 0.0f);
  auto point = edgePoint(40.0f, 30.0f);
  EdgePyramid::searchEdges(levels, {point}, 30.0f, 1800.0f, 10.0f, 0);
  ASSERT_TRUE(point->found);
  EXPECT_EQ(point->pixFound, TooN::makeVector(36.0f, 30.0f));
  EXPECT_EQ(point->foundEdgeNormal, TooN::makeVector(-1.0f, 0.0f));

  // maxCost bounds the match.
  EdgePyramid::searchEdges(levels, {point}, 30.0f, 15.0f, 10.0f, 0);
  // Both candidates, at 16 and 26, exceed the limit of 15. The point was found by the previous
  // call, so this also shows that an old match is cleared.
  EXPECT_FALSE(point->found);

  // Three pixels from the left border the search stops after ring 3: an edge 4 away is never
  // reached, one 3 away is.
  for (const auto& [edgeX, expected] : {std::pair{7, false}, std::pair{6, true}}) {
    auto border = emptyLevels();
    setEdge(border[0], edgeX, 20, 300.0f, 1.0f, 0.0f);
    auto near = edgePoint(3.0f, 20.0f);
    // The edge 4 away would cost just 16, far below 1800, so a miss here comes from the border and
    // not from the cost.
    EdgePyramid::searchEdges(border, {near}, 30.0f, 1800.0f, 10.0f, 0);
    EXPECT_EQ(near->found, expected) << edgeX;
  }

  // A range far beyond the table stops at ring 30.
  auto far = emptyLevels();
  auto alone = edgePoint(40.0f, 30.0f);
  EdgePyramid::searchEdges(far, {alone}, 1e6f, 1e9f, 10.0f, 0);
  EXPECT_FALSE(alone->found);
}

TEST(SearchEdgesTest, CoarseLevelMatchIsReportedInLevelZeroPixels) {
  auto levels = emptyLevels();
  // The point's level-1 position (10.25, 10.5) falls in pixel (10, 10), so this edge is one pixel
  // away, in ring 1. Scaled by 4 it is reported at (44, 40).
  setEdge(levels[1], 11, 10, 640.0f, 0.0f, -1.0f);
  auto point = edgePoint(41.0f, 42.0f, 0.0f, 1.0f);  // level 1: (10.25, 10.5)
  auto missed = edgePoint(41.0f, 42.0f, 0.0f, 1.0f);
  EdgePyramid::searchEdges(levels, {point}, 30.0f, 1800.0f, 10.0f, 1);
  ASSERT_TRUE(point->found);
  // A match sets found but leaves isInlier cleared.
  EXPECT_FALSE(point->isInlier);
  EXPECT_EQ(point->pixFound, TooN::makeVector(44.0f, 40.0f));
  EXPECT_EQ(point->foundEdgeNormal, TooN::makeVector(0.0f, -1.0f));
  EXPECT_EQ(point->foundEdgeStrength, 640.0f);
  // Range 0 looks at ring 0 only.
  EdgePyramid::searchEdges(levels, {missed}, 0.0f, 1800.0f, 10.0f, 1);
  // Ring 0 holds just the point's own pixel (10, 10), and the edge is at (11, 10).
  EXPECT_FALSE(missed->found);
  // A level that does not exist finds nothing.
  EdgePyramid::searchEdges(levels, {point}, 30.0f, 1800.0f, 10.0f, 2);
  // The point still carried the match from level 1, so the flags are cleared even when the level
  // is out of range.
  EXPECT_FALSE(point->found);
  EdgePyramid::searchEdges({}, {point}, 30.0f, 1800.0f, 10.0f, 0);
  EXPECT_FALSE(point->found);
}

}  // namespace
}  // namespace velmar
