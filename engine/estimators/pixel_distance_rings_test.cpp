/*
 * Checks the ring table from three sides: the number of offsets per ring, the exact order within
 * one ring, and membership of each offset in the square that encloses the table. The last test
 * recomputes squared lengths itself, so it does not depend on the listed sizes.
 */
#include "engine/estimators/pixel_distance_rings.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <utility>

namespace velmar {
namespace {

TEST(PixelDistanceRingsTest, RingSizesAndTotal) {
  const std::size_t expectedSizes[kPixelDistanceRingCount] = {
      1,  8,   16,  20,  24,  40,  36,  48,  56,  56,  68,  64,  80,  92,  88, 96,
      96, 116, 120, 120, 124, 144, 136, 140, 152, 168, 176, 164, 168, 192, 188};
  const auto& rings = pixelDistanceRings();
  // Fatal on a mismatch, because the loop below indexes expectedSizes by ring.
  ASSERT_EQ(rings.size(), static_cast<std::size_t>(kPixelDistanceRingCount));
  std::size_t total = 0;
  for (std::size_t r = 0; r < rings.size(); ++r) {
    EXPECT_EQ(rings[r].size(), expectedSizes[r]) << "ring " << r;
    total += rings[r].size();
  }
  EXPECT_EQ(total, 2997u);
}

TEST(PixelDistanceRingsTest, RingThreeInTableOrder) {
  const std::vector<PixelOffset> expected = {
      {-2, -3}, {-1, -3}, {0, -3}, {1, -3}, {2, -3}, {-3, -2}, {3, -2}, {-3, -1}, {3, -1}, {-3, 0},
      {3, 0},   {-3, 1},  {3, 1},  {-3, 2}, {3, 2},  {-2, 3},  {-1, 3}, {0, 3},   {1, 3},  {2, 3}};
  EXPECT_EQ(pixelDistanceRings()[3], expected);
  EXPECT_EQ(pixelDistanceRings()[0], (std::vector<PixelOffset>{{0, 0}}));
}

TEST(PixelDistanceRingsTest, EveryOffsetWithinRadius31LiesInExactlyTheRightRing) {
  std::set<std::pair<int, int>> seen;
  const auto& rings = pixelDistanceRings();
  for (int r = 0; r < kPixelDistanceRingCount; ++r) {
    const auto& ring = rings[static_cast<std::size_t>(r)];
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const int squared = ring[i].dx * ring[i].dx + ring[i].dy * ring[i].dy;
      EXPECT_GE(squared, r * r);
      EXPECT_LT(squared, (r + 1) * (r + 1));
      // insert reports false for an offset already seen, in this ring or an earlier one.
      EXPECT_TRUE(seen.insert({ring[i].dx, ring[i].dy}).second) << "duplicate in ring " << r;
      if (i > 0) {
        const PixelOffset& previous = ring[i - 1];
        EXPECT_TRUE(previous.dy < ring[i].dy ||
                    (previous.dy == ring[i].dy && previous.dx < ring[i].dx));
      }
    }
  }
  // Covers the converse: offsets inside radius 31 (31^2 = 961) must be present, and the corners of
  // the square must be absent.
  for (int dy = -31; dy <= 31; ++dy) {
    for (int dx = -31; dx <= 31; ++dx) {
      EXPECT_EQ(seen.count({dx, dy}) == 1, dx * dx + dy * dy < 961) << dx << "," << dy;
    }
  }
  auto ringOf = [&rings](PixelOffset offset) {
    for (std::size_t r = 0; r < rings.size(); ++r) {
      for (const PixelOffset& candidate : rings[r]) {
        if (candidate == offset) return static_cast<int>(r);
      }
    }
    return -1;
  };
  // Squared lengths 18, 32 and 8 fall in [16, 25), [25, 36) and [4, 9). The last offset has
  // exactly 961, which the strict bound of ring 30 excludes.
  EXPECT_EQ(ringOf({3, 3}), 4);
  EXPECT_EQ(ringOf({4, 4}), 5);
  EXPECT_EQ(ringOf({2, 2}), 2);
  EXPECT_EQ(ringOf({0, 31}), -1);
}

}  // namespace
}  // namespace velmar
