/*
 * Checks the distance functions and the nearest search on rows whose distances are known
 * beforehand, then on random rows against a slow sorted search. The hand-made cases cover ties,
 * too few train rows and refused layers. The random test keeps one output across all its calls, so
 * leftovers of a larger call would show up in a smaller one.
 */
#include "engine/recognition/descriptor_matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <random>

namespace velmar {
namespace {

// A row of `bytes` bytes whose first `bits` bits are set.
void setLeadingBits(unsigned char* row, int bytes, int bits) {
  std::fill(row, row + bytes, 0);
  // Fills from the lowest bit of each byte: 20 bits give two full bytes and the low four bits of
  // the third.
  for (int bit = 0; bit < bits; ++bit) row[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
}

// The set bits of a smaller count lie within those of a larger one, so two rows differ by the
// difference of their counts: 30 against 20 measures 10, and against an all-zero row the distance
// is the count itself.
Layer<unsigned char> rowsWithBits(int bytes, const std::vector<int>& bitCounts) {
  Layer<unsigned char> layer(bytes, static_cast<int32_t>(bitCounts.size()));
  for (std::size_t r = 0; r < bitCounts.size(); ++r) {
    setLeadingBits(layer.row(static_cast<int32_t>(r)), bytes, bitCounts[r]);
  }
  return layer;
}

void expectMatch(const PointMatch& match, int query, int train, float distance) {
  EXPECT_EQ(match.queryIndex, query);
  EXPECT_EQ(match.trainIndex, train);
  EXPECT_EQ(match.distance, distance);
}

TEST(HammingDistanceTest, IdenticalRowsMeasureZeroAndComplementsEveryBit) {
  std::mt19937 random(7);
  unsigned char a[64];
  unsigned char b[64];
  for (unsigned char& byte : a) byte = static_cast<unsigned char>(random());
  // The complement is computed as an int, so the cast cuts it back to one byte.
  for (int i = 0; i < 64; ++i) b[i] = static_cast<unsigned char>(~a[i]);
  EXPECT_EQ(hammingDistance256(a, a), 0u);
  EXPECT_EQ(hammingDistance512(a, a), 0u);
  EXPECT_EQ(hammingDistance256(a, b), 256u);
  EXPECT_EQ(hammingDistance512(a, b), 512u);
  // The 256-bit form reads only the first 32 bytes.
  b[40] = a[40];
  EXPECT_EQ(hammingDistance256(a, b), 256u);
  // Byte 40 is now equal in both rows, which takes 8 bits off the 512.
  EXPECT_EQ(hammingDistance512(a, b), 504u);
}

TEST(MatchTwoNearestTest, EqualDistancesKeepTheEarlierTrainRowFirst) {
  for (int bytes : {32, 64}) {
    SCOPED_TRACE(bytes);
    // Two equal query rows, so that only queryIndex tells their results apart.
    const Layer<unsigned char> query = rowsWithBits(bytes, {0, 0});
    // Row 0 is the nearest at first and must be displaced by both later rows; of the two at 20,
    // row 1 has to stay in front.
    const Layer<unsigned char> train = rowsWithBits(bytes, {30, 20, 20});
    std::vector<std::vector<PointMatch>> out;
    ASSERT_TRUE(matchTwoNearest(query, train, out, 2));
    ASSERT_EQ(out.size(), 2u);
    for (int q = 0; q < 2; ++q) {
      ASSERT_EQ(out[q].size(), 2u);
      expectMatch(out[q][0], q, 1, 20.0f);
      expectMatch(out[q][1], q, 2, 20.0f);
      EXPECT_EQ(out[q][0].ratio, FLT_MAX);  // left for the verifications
    }
  }
}

TEST(MatchTwoNearestTest, MissingTrainRowsLeaveTheStartRecords) {
  const Layer<unsigned char> query = rowsWithBits(32, {3, 5, 7});
  struct Case {
    const char* what;
    Layer<unsigned char> train;
    int trainIndex;  // of the first record
  };
  // The first two cases differ in whether the layer has a width at all; both must succeed, since
  // no train row is measured.
  const Case cases[] = {
      {"empty layer", Layer<unsigned char>(), -1},
      {"no rows", Layer<unsigned char>(32, 0), -1},
      {"one row: the second record stays", rowsWithBits(32, {0}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<PointMatch>> out;
    ASSERT_TRUE(matchTwoNearest(query, c.train, out, 2));
    ASSERT_EQ(out.size(), 3u);
    for (const std::vector<PointMatch>& nearest : out) {
      ASSERT_EQ(nearest.size(), 2u);
      // With a single train row the first record is filled and the second must remain untouched.
      EXPECT_EQ(nearest[0].trainIndex, c.trainIndex);
      EXPECT_EQ(nearest[1].queryIndex, -1);
      EXPECT_EQ(nearest[1].trainIndex, -1);
      EXPECT_EQ(nearest[1].distance, FLT_MAX);
      EXPECT_EQ(nearest[1].ratio, FLT_MAX);
    }
  }
}

TEST(MatchTwoNearestTest, RefusesRowsOfOtherWidths) {
  struct Case {
    const char* what;
    Layer<unsigned char> query;
    Layer<unsigned char> train;
  };
  // Each pair breaks one condition. In the last case both widths are 32, so the channel count
  // alone must cause the refusal.
  const Case cases[] = {
      {"16-byte rows", rowsWithBits(16, {1}), rowsWithBits(16, {2})},
      {"48-byte rows", rowsWithBits(48, {1}), rowsWithBits(48, {2})},
      {"32 against 64", rowsWithBits(32, {1}), rowsWithBits(64, {2})},
      {"64 against 32", rowsWithBits(64, {1}), rowsWithBits(32, {2})},
      {"three channels", Layer<unsigned char>(32, 1, nullptr, BufferType::Rgb),
       rowsWithBits(32, {2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with four lists, so the check for an empty output proves that a refusal clears old
    // results.
    std::vector<std::vector<PointMatch>> out(4, std::vector<PointMatch>(2));
    EXPECT_FALSE(matchTwoNearest(c.query, c.train, out, 2));
    EXPECT_TRUE(out.empty());
  }
}

// Plain reference: every train row sorted by distance, equal distances by row.
std::vector<PointMatch> referenceNearest(const Layer<unsigned char>& query, int q,
                                         const Layer<unsigned char>& train, int k) {
  std::vector<PointMatch> all;
  for (int t = 0; t < train.height; ++t) {
    int distance = 0;
    for (int i = 0; i < query.width; ++i) {
      distance += __builtin_popcount(static_cast<unsigned>(query.row(q)[i] ^ train.row(t)[i]));
    }
    all.push_back({q, t, static_cast<float>(distance), FLT_MAX});
  }
  // Rows were added in ascending order and a stable sort keeps that order among equals, which is
  // the same tie rule as in the search.
  std::stable_sort(all.begin(), all.end(),
                   [](const PointMatch& a, const PointMatch& b) { return a.distance < b.distance; });
  // Cuts the list to k, or pads it with start records when there are fewer train rows: k = 3 with
  // one row gives one match and two start records.
  all.resize(static_cast<std::size_t>(k), PointMatch{-1, -1, FLT_MAX, FLT_MAX});
  return all;
}

TEST(MatchTwoNearestTest, AgreesWithASortedReferenceAndReusesItsLists) {
  // The fixed seed gives the same rows on every run, so a failure can be repeated.
  std::mt19937 random(11);
  std::vector<std::vector<PointMatch>> out;  // kept across calls of different sizes
  for (int bytes : {32, 64}) {
    for (int k : {1, 2, 3}) {
      for (int trainRows : {1, 5, 97}) {
        SCOPED_TRACE(testing::Message() << bytes << " bytes, k " << k << ", " << trainRows);
        const int queryRows = 1 + static_cast<int>(random() % 40);
        Layer<unsigned char> query(bytes, queryRows);
        Layer<unsigned char> train(bytes, trainRows);
        // Sparse bits: many equal distances, so the tie rule is exercised.
        for (Layer<unsigned char>* layer : {&query, &train}) {
          for (int r = 0; r < layer->height; ++r) {
            for (int i = 0; i < bytes; ++i) {
              // Only the two lowest bits of a byte can be set, so 32-byte rows differ by at most
              // 64 bits. That leaves 65 possible distances for 97 train rows, so ties must occur
              // there.
              layer->row(r)[i] = random() % 8 == 0 ? static_cast<unsigned char>(1u << (random() % 2)) : 0;
            }
          }
        }
        ASSERT_TRUE(matchTwoNearest(query, train, out, k));
        ASSERT_EQ(out.size(), static_cast<std::size_t>(queryRows));
        for (int q = 0; q < queryRows; ++q) {
          const std::vector<PointMatch> expected = referenceNearest(query, q, train, k);
          ASSERT_EQ(out[q].size(), expected.size());
          for (std::size_t n = 0; n < expected.size(); ++n) {
            EXPECT_EQ(out[q][n].trainIndex, expected[n].trainIndex) << q << " " << n;
            EXPECT_EQ(out[q][n].distance, expected[n].distance) << q << " " << n;
            // A padded record has no train row, and its query index must have stayed at -1 too.
            EXPECT_EQ(out[q][n].queryIndex, expected[n].trainIndex < 0 ? -1 : q);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmar
