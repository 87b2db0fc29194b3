#include "engine/initialization/two_view_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace velmar {
namespace {

// A descriptor layer whose row i differs from the zero row in distances[i] bits.
Layer<unsigned char> rowsAtDistances(const std::vector<int>& distances, int width = 32) {
  Layer<unsigned char> layer(width, static_cast<int32_t>(distances.size()));
  for (std::size_t i = 0; i < distances.size(); ++i) {
    unsigned char* row = layer.row(static_cast<int32_t>(i));
    std::fill(row, row + width, 0);
    for (int bit = 0; bit < distances[i]; ++bit) row[bit / 8] |= static_cast<unsigned char>(1 << (bit % 8));
  }
  return layer;
}

Layer<unsigned char> zeroRows(int count, int width = 32) {
  return rowsAtDistances(std::vector<int>(static_cast<std::size_t>(count), 0), width);
}

TEST(MatchDescriptorsWithRatioTest, AbsoluteAndRatioGates) {
  struct Case {
    const char* name;
    std::vector<int> train;
    float maxDistance;
    float maxRatio;
    int expectedTrain;  // -1: no match
  };
  const Case cases[] = {
      {"ratio 0.667 accepted", {30, 20}, 40.0f, 0.7f, 1},
      {"ratio 0.7 rejected", {30, 21}, 40.0f, 0.7f, -1},
      {"best equal to maxDistance", {40, 100}, 40.0f, 0.7f, -1},
      {"single candidate, tiny ratio", {10}, 40.0f, 0.01f, 0},
      {"single candidate, ratio 1", {10}, 40.0f, 1.0f, 0},
      {"equal distances fail ratio 1", {15, 15}, 40.0f, 1.0f, -1},
      {"equal distances keep the earlier row", {15, 15}, 40.0f, 1.5f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PointMatch> out;
    EXPECT_TRUE(matchDescriptorsWithRatioTest(zeroRows(1), rowsAtDistances(c.train), out,
                                              c.maxDistance, c.maxRatio, {}));
    if (c.expectedTrain < 0) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].queryIndex, 0);
      EXPECT_EQ(out[0].trainIndex, c.expectedTrain);
      EXPECT_EQ(out[0].distance,
                static_cast<float>(c.train[static_cast<std::size_t>(c.expectedTrain)]));
    }
  }
}

TEST(MatchDescriptorsWithRatioTest, CandidateListsAndAppending) {
  const Layer<unsigned char> query = zeroRows(3);
  const Layer<unsigned char> train = rowsAtDistances({5, 30, 2});
  std::vector<PointMatch> out(2);  // two elements already there stay in front
  out[0].queryIndex = 77;
  // Row 0 searches only train row 1; row 1 has an empty list; row 2 searches 0 and 2, and an
  // index out of range is no candidate.
  const std::vector<std::vector<int>> candidates = {{1}, {}, {0, 2, 9, -1}};
  matchDescriptorsWithRatioTest(query, train, out, 40.0f, 0.7f, candidates);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].queryIndex, 77);
  EXPECT_EQ(out[2].queryIndex, 0);
  EXPECT_EQ(out[2].trainIndex, 1);
  EXPECT_EQ(out[3].queryIndex, 2);
  EXPECT_EQ(out[3].trainIndex, 2);

  // Without candidates every train row is one: the nearest (2) against the second (5).
  out.clear();
  matchDescriptorsWithRatioTest(query, train, out, 40.0f, 0.7f, {});
  ASSERT_EQ(out.size(), 3u);
  for (const PointMatch& match : out) EXPECT_EQ(match.trainIndex, 2);
}

TEST(MatchDescriptorsWithRatioTest, RowWidths) {
  // 64-byte rows are measured over all 512 bits.
  std::vector<PointMatch> out;
  matchDescriptorsWithRatioTest(zeroRows(1, 64), rowsAtDistances({300, 400}, 64), out, 1000.0f,
                                0.9f, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].distance, 300.0f);
  // Other widths and mixed widths give no match.
  out.clear();
  matchDescriptorsWithRatioTest(zeroRows(1, 16), zeroRows(2, 16), out, 40.0f, 0.7f, {});
  matchDescriptorsWithRatioTest(zeroRows(1, 32), zeroRows(2, 64), out, 40.0f, 0.7f, {});
  matchDescriptorsWithRatioTest(Layer<unsigned char>(), zeroRows(2), out, 40.0f, 0.7f, {});
  EXPECT_TRUE(out.empty());
}

TEST(MatchDescriptorTablesTest, QueryRowsCandidatesAndFourthValue) {
  const Layer<unsigned char> query = rowsAtDistances({0, 0, 0, 0});
  const Layer<unsigned char> train = rowsAtDistances({5, 30, 2});
  std::vector<PointMatch> out;
  // Queries are rows 3 and 1; list k belongs to the k-th query, not to row k.
  EXPECT_TRUE(matchDescriptorTables(query, train, 40.0f, 0.7f, out, {{1}, {0, 2}}, {3, 1}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].queryIndex, 3);
  EXPECT_EQ(out[0].trainIndex, 1);
  EXPECT_EQ(out[1].queryIndex, 1);
  EXPECT_EQ(out[1].trainIndex, 2);
  for (const PointMatch& match : out) EXPECT_EQ(match.ratio, std::numeric_limits<float>::max());

  // No query rows: every row; no lists: every train row. Rows out of range are skipped.
  out.clear();
  matchDescriptorTables(query, train, 40.0f, 0.7f, out, {}, {});
  EXPECT_EQ(out.size(), 4u);
  out.clear();
  matchDescriptorTables(query, train, 40.0f, 0.7f, out, {}, {-1, 4, 2});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].queryIndex, 2);
}

TEST(MatchDescriptorTablesTest, GatesAreStrict) {
  struct Case {
    const char* name;
    std::vector<int> train;
    int expectedTrain;  // -1: no match
  };
  const Case cases[] = {
      {"single candidate below 60", {59}, 0},
      {"single candidate at 60", {60}, -1},
      {"two zero distances fail the ratio", {0, 0}, -1},
      {"ratio 0.8 rejected", {40, 50}, -1},
      {"ratio below 0.8 accepted", {39, 50}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PointMatch> out;
    matchDescriptorTables(zeroRows(1), rowsAtDistances(c.train), 60.0f, 0.8f, out, {}, {});
    if (c.expectedTrain < 0) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].trainIndex, c.expectedTrain);
    }
  }
}

TEST(MatchDescriptorTablesTest, WidthsAreComparedOverTheShorterRow) {
  std::vector<PointMatch> out;
  // 64 bytes against 32: the first 32 bytes only (the far bits of the query are not read).
  Layer<unsigned char> query = rowsAtDistances({0}, 64);
  std::fill(query.row(0) + 32, query.row(0) + 64, 0xff);
  matchDescriptorTables(query, rowsAtDistances({3, 40}, 32), 60.0f, 0.8f, out, {}, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].distance, 3.0f);
  // A 32-byte query against 64-byte rows: 32 bytes.
  out.clear();
  Layer<unsigned char> wide = rowsAtDistances({3, 40}, 64);
  std::fill(wide.row(0) + 32, wide.row(0) + 64, 0xff);
  matchDescriptorTables(zeroRows(1, 32), wide, 60.0f, 0.8f, out, {}, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].distance, 3.0f);
  // 64-byte rows use all 64 bytes; odd widths their common bytes; empty tables nothing.
  out.clear();
  matchDescriptorTables(zeroRows(1, 64), rowsAtDistances({300, 400}, 64), 1000.0f, 0.9f, out, {},
                        {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].distance, 300.0f);
  out.clear();
  matchDescriptorTables(zeroRows(1, 16), rowsAtDistances({9, 100}, 20), 60.0f, 0.8f, out, {}, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].distance, 9.0f);
  out.clear();
  matchDescriptorTables(Layer<unsigned char>(), zeroRows(2), 60.0f, 0.8f, out, {}, {});
  matchDescriptorTables(zeroRows(2), Layer<unsigned char>(), 60.0f, 0.8f, out, {}, {});
  EXPECT_TRUE(out.empty());
}

TooN::SE3<float> motion(float rx, float ry, float rz, float tx, float ty, float tz) {
  return TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(rx, ry, rz)),
                          TooN::makeVector(tx, ty, tz));
}

TEST(TriangulatePointLinearTest, RecoversExactPoints) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> lateral(-1.5f, 1.5f);
  std::uniform_real_distribution<float> depth(1.0f, 8.0f);
  const TooN::SE3<float> poses[] = {motion(0.02f, -0.1f, 0.05f, -0.3f, 0.02f, 0.05f),
                                    motion(0.0f, 0.3f, 0.0f, -1.0f, 0.0f, 0.4f)};
  for (const TooN::SE3<float>& pose : poses) {
    for (int i = 0; i < 200; ++i) {
      const TooN::Vector<3, float> x = TooN::makeVector(lateral(rng), lateral(rng), depth(rng));
      const TooN::Vector<3, float> y = pose * x;
      const float x1[2] = {x[0] / x[2], x[1] / x[2]};
      const float x2[2] = {y[0] / y[2], y[1] / y[2]};
      TooN::Vector<3, float> point;
      ASSERT_TRUE(triangulatePointLinear(pose, x1, x2, point));
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(point[k], x[k], 1e-4f * std::sqrt(x * x)) << i;
      }
    }
  }
}

TEST(TriangulatePointLinearTest, DegenerateInput) {
  TooN::Vector<3, float> point = TooN::makeVector(7.0f, 8.0f, 9.0f);
  // Zero baseline with identical observations: whatever the decomposition gives, never a
  // non-finite point, and on failure the point is unchanged.
  const float x[2] = {0.1f, -0.2f};
  if (triangulatePointLinear(TooN::SE3<float>(), x, x, point)) {
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite(point[k]));
  } else {
    EXPECT_EQ(point, TooN::makeVector(7.0f, 8.0f, 9.0f));
  }
  // Parallel rays of a sideways baseline meet at infinity: W = 0.
  point = TooN::makeVector(7.0f, 8.0f, 9.0f);
  const float zero[2] = {0.0f, 0.0f};
  EXPECT_FALSE(triangulatePointLinear(motion(0, 0, 0, -1, 0, 0), zero, zero, point));
  EXPECT_EQ(point, TooN::makeVector(7.0f, 8.0f, 9.0f));
  // Non-finite input.
  const float nan[2] = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
  EXPECT_FALSE(triangulatePointLinear(motion(0, 0, 0, -1, 0, 0), nan, zero, point));
  const float inf[2] = {std::numeric_limits<float>::infinity(), 0.0f};
  EXPECT_FALSE(triangulatePointLinear(motion(0, 0, 0, -1, 0, 0), zero, inf, point));
  EXPECT_EQ(point, TooN::makeVector(7.0f, 8.0f, 9.0f));
}

}  // namespace
}  // namespace velmar
