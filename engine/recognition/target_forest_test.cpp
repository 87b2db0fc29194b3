/*
 * Checks descriptor packing, store rebuilding, the strict search, matching and training of the
 * image-target forest. The search and matching tests write the store, the set ends and the tree
 * words by hand, so the expected distances follow from counting set bits against an all-zero
 * query. The training test builds real trees from seeded random descriptors and looks up a row
 * that was stored. Small helpers produce the descriptors that these tests share.
 */
#include "engine/recognition/target_forest.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/recognition/target_classification.h"
#include "engine/recognition/target_collection.h"

namespace velmar {
namespace {

// A 64-byte descriptor `bits` bits away from the zero descriptor, the bits from `first` on.
std::vector<uint32_t> wordsAtDistance(int bits, int first = 0) {
  // Bit 100, for example, is bit 4 of word 3. first + bits must not exceed 512, or the write
  // leaves the 16 words.
  std::vector<uint32_t> words(16, 0);
  for (int bit = first; bit < first + bits; ++bit) words[bit / 32] |= 1u << (bit % 32);
  return words;
}

std::vector<uint32_t> concatenate(const std::vector<std::vector<uint32_t>>& parts) {
  std::vector<uint32_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Layer<unsigned char> randomRows(int rows, int length, uint32_t seed) {
  // The constructor takes the width first, so a descriptor's length is the layer's width and each
  // descriptor is one row.
  Layer<unsigned char> layer(length, rows);
  std::mt19937 generator(seed);
  for (int r = 0; r < rows; ++r) {
    for (int i = 0; i < length; ++i) layer.row(r)[i] = static_cast<unsigned char>(generator());
  }
  return layer;
}

TEST(TargetForestTest, PacksFourBytesPerWordFirstByteMostSignificant) {
  const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
  // Two rows of five bytes: the second starts at 0x06, and the fifth byte of each row, 0x05 and
  // 0x0A, is dropped.
  EXPECT_EQ(packDescriptorBytes(bytes, 2, 5), (std::vector<uint32_t>{0x01020304u, 0x06070809u}));
  Layer<unsigned char> rows(6, 2, bytes);
  // The same bytes as two rows of six: 0x05 and 0x06 are dropped, and the second row starts at
  // 0x07.
  EXPECT_EQ(packDescriptorRows(rows), (std::vector<uint32_t>{0x01020304u, 0x0708090Au}));
}

TEST(TargetForestTest, RebuildsItsStoreFromTheFirst64BytesOfEveryBlockRow) {
  std::vector<ZTCTargetModel> models(3);
  models[0].descriptors = randomRows(2, 64, 1);
  models[1].descriptors = randomRows(0, 64, 2);
  models[2].descriptors = randomRows(3, 64, 3);
  RandomForestZTMT forest(16, 16);
  // A stale word that must be gone afterwards, which shows that the store is replaced rather than
  // extended.
  forest.descriptors = {42};
  forest.rebuildDescriptorTable(models);
  // The middle block has no rows, so block 2 must follow directly on block 0.
  const std::vector<uint32_t> expected =
      concatenate({packDescriptorRows(models[0].descriptors), packDescriptorRows(models[2].descriptors)});
  EXPECT_EQ(forest.descriptors, expected);
  EXPECT_EQ(forest.forest.size(), 16u);  // the trees are not touched
}

TEST(TargetForestTest, StrictSearchRejectsFarOrAmbiguousNeighbours) {
  struct Case {
    int best, second;  // second < 0: the leaf holds only the best
    bool accepted;
  };
  // 46 fails on the distance limit alone, even where 46/400 passes the ratio, and 20/25 = 0.8
  // fails on the ratio alone. 45 shows that the limit itself is still allowed, and 0/0 that two
  // exact matches are accepted.
  const Case cases[] = {
      {46, -1, false}, {46, 400, false}, {20, 25, false},
      {20, 40, true},  {45, 200, true},  {0, 0, true},
  };
  for (const Case& c : cases) {
    RandomForestZTMT forest(16, 1);
    std::vector<std::vector<uint32_t>> stored{wordsAtDistance(c.best)};
    // The second descriptor takes its bits from the top end, so 400 bits run from bit 112 to bit
    // 511 and stay inside the 16 words. Overlap with the first does no harm, since distances are
    // taken from the zero query.
    if (c.second >= 0) stored.push_back(wordsAtDistance(c.second, 512 - c.second));
    forest.descriptors = concatenate(stored);
    forest.descriptors_split = {static_cast<int32_t>(stored.size())};
    // Word 0 is the root slot of tree 0 and points to word 1, the leaf. The leaf word holds the
    // flag, the number of descriptors minus one from bit 28 up, and descriptor index 0 in its low
    // bits.
    forest.forest = {1, RandomForest::leafFlag | (static_cast<uint32_t>(stored.size() - 1) << 28) | 0};
    // A leaf with two descriptors keeps the second index, here 1, in the word after it.
    if (stored.size() == 2) forest.forest.push_back(1);
    // Stops the test when the hand-written words do not form a valid forest, before the search
    // walks them.
    ASSERT_TRUE(forest.isConsistent());
    unsigned index;
    unsigned distance;
    forest.findNearestStrict(0, std::vector<uint32_t>(16, 0), 0, index, distance);
    SCOPED_TRACE(testing::Message() << c.best << "/" << c.second);
    if (c.accepted) {
      EXPECT_EQ(index, 0u);
      EXPECT_EQ(distance, static_cast<unsigned>(c.best));
    } else {
      EXPECT_EQ(index, RandomForest::emptyMarker);
      EXPECT_EQ(distance, 512u);
    }
  }
}

// Sets {descriptor 0} and {descriptors 1, 2}; tree t is one leaf holding descriptor leaves[t].
RandomForestZTMT handBuiltForest(const std::vector<uint32_t>& leaves) {
  RandomForestZTMT forest(16, 1);
  // Against a zero query the distances are 10, 30 and 12. They lie within the strict limit of 45,
  // so both kinds of search can accept them.
  forest.descriptors = concatenate({wordsAtDistance(10), wordsAtDistance(30, 100), wordsAtDistance(12, 200)});
  forest.descriptors_split = {1, 3};
  const uint32_t trees = static_cast<uint32_t>(leaves.size());
  forest.forest.assign(trees, 0);
  for (uint32_t t = 0; t < trees; ++t) {
    // Root slots come first and the leaves follow in tree order: leaves {2, 2} give the words 2,
    // 3, leaf, leaf. The count bits stay zero, meaning one descriptor per leaf.
    forest.forest[t] = trees + t;
    forest.forest.push_back(RandomForest::leafFlag | leaves[t]);
  }
  return forest;
}

TEST(TargetForestTest, MatchTargetsCountsAQueryOnlyWhenEveryTreeFindsTheSameDescriptor) {
  std::vector<ZTMTTarget> targets(2);
  targets[0].keyPoints.resize(1);
  targets[0].keyPoints[0].coordsPixel = {5.0f, 6.0f};
  targets[1].keyPoints.resize(2);
  targets[1].keyPoints[1].coordsPixel = {7.0f, 8.0f};
  // This angle and the response 9.0 below differ from the defaults, so the checks further down
  // notice if more than the pixel position is carried over.
  targets[1].keyPoints[1].angle = 33.0;
  std::vector<InterestPoint> queryPoints(1);
  queryPoints[0].coordsPixel = {1.5f, 2.5f};
  queryPoints[0].response = 9.0;
  const std::vector<unsigned char> query(64, 0);

  struct Case {
    std::vector<uint32_t> leaves;
    std::vector<int32_t> votes;
  };
  const Case cases[] = {
      {{0, 2}, {0, 0}},     // the trees disagree
      {{0, 0, 0}, {1, 0}},  // all find descriptor 0 of target 0
      {{2, 2}, {0, 1}},     // descriptor 2 is key point 1 of target 1
  };
  for (const bool useTargetForest : {false, true}) {
    for (const Case& c : cases) {
      const RandomForestZTMT forest = handBuiltForest(c.leaves);
      std::vector<std::vector<InterestPoint>> targetPoints;
      std::vector<std::vector<InterestPoint>> queryLists;
      std::vector<std::vector<float>> distances;
      const std::vector<int32_t> votes = forest.matchTargets(
          query.data(), 1, 64, queryPoints, targetPoints, queryLists, distances, targets, useTargetForest);
      EXPECT_EQ(votes, c.votes);
      ASSERT_EQ(targetPoints.size(), 2u);
      for (std::size_t k = 0; k < 2; ++k) {
        ASSERT_EQ(targetPoints[k].size(), static_cast<std::size_t>(c.votes[k]));
        ASSERT_EQ(queryLists[k].size(), targetPoints[k].size());
        if (c.votes[k] == 0) continue;
        EXPECT_EQ(targetPoints[k][0].coordsPixel, (k == 0 ? std::array<float, 2>{5, 6} : std::array<float, 2>{7, 8}));
        EXPECT_EQ(targetPoints[k][0].angle, 0.0);
        EXPECT_EQ(queryLists[k][0].coordsPixel, (std::array<float, 2>{1.5f, 2.5f}));
        EXPECT_EQ(queryLists[k][0].response, -1.0);
        EXPECT_EQ(distances[k], std::vector<float>{k == 0 ? 10.0f : 12.0f});
      }
    }
  }
  // An empty store gives zero votes and empty lists for every set.
  RandomForestZTMT empty(16, 4);
  // Three sets but only two targets: the result sizes must follow the set ends, not the target
  // list.
  empty.descriptors_split = {0, 0, 0};
  std::vector<std::vector<InterestPoint>> targetPoints;
  std::vector<std::vector<InterestPoint>> queryLists;
  std::vector<std::vector<float>> distances;
  EXPECT_EQ(empty.matchTargets(query.data(), 1, 64, queryPoints, targetPoints, queryLists, distances, targets, false),
            (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(distances.size(), 3u);
}

TEST(TargetForestTest, TrainingAddsOnlyTargetsItDoesNotHoldAndVotesUseAtMostSixteenTrees) {
  engineRandomEngine().seed(17);
  std::vector<ZTMTTarget> targets(3);
  // Sizes of 10, 11 and 12 rows lead to the cumulative ends 10, 21 and 33 expected below.
  for (int k = 0; k < 3; ++k) targets[static_cast<std::size_t>(k)].descriptors = randomRows(10 + k, 64, 50 + k);
  for (const int trees : {4, 16, 20}) {
    RandomForestZTMT forest(16, trees);
    EXPECT_TRUE(forest.trainTarget(targets[0]));
    EXPECT_TRUE(forest.trainTargets(targets));
    EXPECT_EQ(forest.descriptors_split, (std::vector<int32_t>{10, 21, 33}));
    const std::vector<uint32_t> before = forest.forest;
    // With three sets held nothing is left to add, so the trees must stay word for word the same.
    EXPECT_TRUE(forest.trainTargets(targets));
    EXPECT_EQ(forest.descriptors_split.size(), 3u);
    EXPECT_EQ(forest.forest, before);

    const Layer<unsigned char>& rows = targets[2].descriptors;
    // The query is a stored row of target 2, so each tree consulted votes for that target: 4 and
    // 16 trees give 4 and 16 votes, and 20 are capped at 16.
    const std::vector<int32_t> votes = forest.voteTargets(rows.row(4), 1, 64);
    EXPECT_EQ(votes, (std::vector<int32_t>{0, 0, std::min(trees, 16)})) << trees << " trees";
  }
  RandomForestZTMT empty(16, 16);
  EXPECT_TRUE(empty.voteTargets(targets[0].descriptors.data, 1, 64).empty());
}

}  // namespace
}  // namespace velmar
