#include "engine/map/random_forest.h"

#include <gtest/gtest.h>

#include "engine/map/random_forest_test_support.h"

namespace velmar {
namespace {

using namespace random_forest_test;

TEST(RandomForestTest, EmptyForestHasOnlyItsTreeTable) {
  for (const int trees : {1, 4, 16}) {
    const RandomForest forest(8, trees, 1000);
    std::vector<uint32_t> expected(static_cast<std::size_t>(trees), kEmpty);
    expected[0] = static_cast<uint32_t>(trees);
    EXPECT_EQ(forest.forest, expected) << trees << " trees";
    EXPECT_TRUE(forest.isConsistent());
  }
}

TEST(RandomForestTest, SmallSetsBuildOneLeafPerTreeAndNineBuildOneInnerNode) {
  engineRandomEngine().seed(7);
  for (const uint32_t count : {1u, 5u, 8u, 9u}) {
    RandomForest forest(16, 3, 1000);
    forest.addDescriptorSet(randomWords(count, 16, count));
    SCOPED_TRACE(count);
    ASSERT_EQ(forest.forest[0], 3u);
    expectIndexesEveryDescriptor(forest);
    for (uint32_t t = 0; t < 3; ++t) {
      const uint32_t offset = forest.forest[t];
      const uint32_t head = forest.forest[offset];
      if (count <= 8) {
        ASSERT_TRUE(head & RandomForest::leafFlag);
        EXPECT_EQ(((head >> 28) & 7) + 1, count);
        EXPECT_EQ(offset, 3 + t * count);
        continue;
      }
      // 9: four centres, the other five below a nearest centre (ties take turns).
      ASSERT_FALSE(head & RandomForest::leafFlag);
      uint32_t below = 0;
      for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t child = forest.forest[offset + 4 + c];
        if (child == kEmpty) continue;
        const uint32_t leaf = forest.forest[child];
        ASSERT_TRUE(leaf & RandomForest::leafFlag);
        const uint32_t n = ((leaf >> 28) & 7) + 1;
        below += n;
        for (uint32_t i = 0; i < n; ++i) {
          const uint32_t index = i == 0 ? leaf & RandomForest::leafIndexMask : forest.forest[child + i];
          const uint32_t* words = forest.descriptors.data() + index * 16;
          uint32_t best = RandomForest::maxDistance;
          uint32_t toOwn = 0;
          for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t d = forest.distance(words, forest.descriptors.data() +
                                                          forest.forest[offset + k] * 16);
            best = std::min(best, d);
            if (k == c) toOwn = d;
          }
          EXPECT_EQ(toOwn, best);
        }
      }
      EXPECT_EQ(below, 5u);
    }
    EXPECT_EQ(forest.forest.size(), count <= 8 ? 3 + 3 * count : 3 + 3 * (8 + 5));
  }
}

TEST(RandomForestTest, DistanceFollowsTheDescriptorWords) {
  std::vector<uint32_t> a(16, 0);
  std::vector<uint32_t> b(16, 0);
  b[3] = 0xF0F0F0F0u;  // 16 bits inside the first 8 words
  b[12] = 0x0000000Fu;  // 4 bits beyond them
  EXPECT_EQ(RandomForest(8, 1, 1000).distance(a.data(), b.data()), 16u);
  EXPECT_EQ(RandomForest(16, 1, 1000).distance(a.data(), b.data()), 20u);
  EXPECT_EQ(RandomForest(12, 1, 1000).distance(a.data(), b.data()), 20u);
}

TEST(RandomForestTest, ResetKeepsTheTreeCountAndResetWithTreesReplacesIt) {
  RandomForest forest(8, 4, 1000);
  forest.addDescriptorSet(randomWords(20, 8, 1));
  forest.reset(16, 50);
  EXPECT_EQ(forest.forest, (std::vector<uint32_t>{4, kEmpty, kEmpty, kEmpty}));
  EXPECT_TRUE(forest.descriptors.empty());
  EXPECT_TRUE(forest.descriptors_split.empty());
  EXPECT_EQ(forest.rebuildLimit, 50u);
  EXPECT_EQ(forest.distance, &RandomForest::distance512);
  forest.resetWithTrees(8, 0, 1000);
  EXPECT_TRUE(forest.forest.empty());
  EXPECT_EQ(forest.distance, &RandomForest::distance256);
  forest.reset(8, 1000);
  EXPECT_TRUE(forest.forest.empty());
}

TEST(RandomForestTest, UpToTheRebuildLimitEveryAdditionRebuildsFromScratch) {
  constexpr uint32_t kTrees = 4;
  RandomForest stepwise(16, kTrees, 1000);
  std::vector<std::vector<uint32_t>> sets;
  for (uint32_t k = 0; k < 1000; ++k) {
    sets.push_back(randomWords(1, 16, 1000 + k));
    if (k == 999) engineRandomEngine().seed(99);
    stepwise.addDescriptorSet(sets.back());
  }
  // The 1000th addition gives exactly the forest a build of all 1000 from the same draws gives.
  RandomForest atOnce(16, kTrees, 1000);
  engineRandomEngine().seed(99);
  atOnce.train(sets, -1);
  EXPECT_EQ(stepwise.forest, atOnce.forest);
  EXPECT_EQ(stepwise.descriptors_split.back(), 1000);
  expectIndexesEveryDescriptor(stepwise);

  // The 1001st set is inserted into the existing trees: the old tops stay where they were.
  std::vector<uint32_t> tops;
  for (uint32_t t = 0; t < kTrees; ++t) tops.push_back(stepwise.forest[stepwise.forest[t]]);
  stepwise.train({randomWords(1, 16, 5)}, -1);
  EXPECT_EQ(stepwise.forest[0], kTrees);
  EXPECT_EQ(stepwise.descriptors_split.size(), 1001u);
  for (uint32_t t = 0; t < kTrees; ++t) {
    EXPECT_EQ(stepwise.forest[stepwise.forest[t]], tops[t]) << "tree " << t;
  }
  EXPECT_EQ(stepwise.root, nullptr);
  expectIndexesEveryDescriptor(stepwise);

  // Incremental additions on the calling thread keep the forest whole as well.
  for (uint32_t k = 0; k < 40; ++k) stepwise.addDescriptorSet(randomWords(k % 3, 16, 77 + k));
  expectIndexesEveryDescriptor(stepwise);
}

TEST(RandomForestTest, SeededTrainingIsReproducible) {
  const std::vector<std::vector<uint32_t>> first{randomWords(50, 8, 1), randomWords(50, 8, 2)};
  const std::vector<std::vector<uint32_t>> second{randomWords(60, 8, 3), randomWords(7, 8, 4)};
  std::vector<uint32_t> results[2];
  for (auto& result : results) {
    RandomForest forest(8, 8, 1);
    engineRandomEngine().seed(2024);
    forest.train(first, -1);
    forest.train(second, -1);
    result = forest.forest;
  }
  EXPECT_EQ(results[0], results[1]);
}

// The deepest level of tree `tree` (a leaf at the top is level 1).
uint32_t treeDepth(const RandomForest& forest, uint32_t tree) {
  uint32_t deepest = 0;
  std::vector<std::pair<uint32_t, uint32_t>> stack = {{forest.forest[tree], 1}};
  while (!stack.empty()) {
    const auto [offset, level] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, level);
    if (forest.forest[offset] & RandomForest::leafFlag) continue;
    for (uint32_t c = 0; c < RandomForest::centresPerNode; ++c) {
      const uint32_t child = forest.forest[offset + RandomForest::centresPerNode + c];
      if (child != kEmpty) stack.push_back({child, level + 1});
    }
  }
  return deepest;
}

// Every tree holds every descriptor once.
void expectEveryDescriptorOncePerTree(const RandomForest& forest) {
  ASSERT_TRUE(forest.isConsistent());
  std::multiset<uint32_t> all;
  for (uint32_t i = 0; i < forest.descriptorCount(); ++i) all.insert(i);
  for (uint32_t t = 0; t < forest.treeCount(); ++t) {
    EXPECT_EQ(indicesOfTree(forest, t), all) << "tree " << t;
  }
}

// Repeated descriptors tie between centres. Sending every tie to the first centre peeled off
// only four descriptors per level: trees as deep as a quarter of the copies, and building
// quadratic in them (a saved map whose points all carry one descriptor took minutes to
// load). Splits that would separate nothing hand ties out in turn, and copies being inserted
// take the centres they equal in turn, so the trees stay about as shallow as for distinct
// descriptors: identical copies built from scratch and inserted, and copies one bit apart
// (tied at distance 2) built from scratch. A query equal to a copy still finds one at
// distance 0, or one bit away.
TEST(RandomForestTest, RepeatedDescriptorsBuildShallowTrees) {
  constexpr int kCopies = 8000;
  std::vector<uint32_t> identical;
  std::vector<uint32_t> oneBitApart;
  std::mt19937 generator(5);
  for (int i = 0; i < kCopies; ++i) {
    std::vector<uint32_t> words(8, 0x5A5A5A5Au);
    identical.insert(identical.end(), words.begin(), words.end());
    const uint32_t bit = generator() % 256;
    words[bit / 32] ^= 1u << (bit % 32);
    oneBitApart.insert(oneBitApart.end(), words.begin(), words.end());
  }
  // Four-way splits of 8000 descriptors need about six levels, and splits of at most 32
  // descriptors are left as they fall; the bound leaves room for uneven ones.
  constexpr uint32_t kMaxDepth = 24;
  const auto expectShallowAndFound = [&](const RandomForest& forest, unsigned nearest) {
    expectEveryDescriptorOncePerTree(forest);
    for (uint32_t t = 0; t < forest.treeCount(); ++t) {
      EXPECT_LE(treeDepth(forest, t), kMaxDepth) << "tree " << t;
      unsigned index;
      unsigned distance;
      forest.findNearest(t, storedQuery(forest, kCopies / 2), 0, index, distance, 1.0f);
      EXPECT_LE(distance, nearest) << "tree " << t;
    }
  };
  for (const auto* words : {&identical, &oneBitApart}) {
    SCOPED_TRACE(words == &identical ? "identical" : "one bit apart");
    RandomForest rebuilt(8, 2, 1000);
    rebuilt.addDescriptorSet(*words);
    expectShallowAndFound(rebuilt, words == &identical ? 0u : 2u);
  }

  // One set per copy beyond the rebuild limit: inserted into the existing trees.
  RandomForest inserted(8, 2, 1);
  std::vector<std::vector<uint32_t>> sets;
  for (int i = 0; i < kCopies; ++i) {
    sets.emplace_back(identical.begin() + 8 * i, identical.begin() + 8 * (i + 1));
  }
  inserted.addDescriptorSet(sets[0]);
  inserted.addDescriptorSet(sets[1]);
  inserted.train(sets, -1);
  EXPECT_EQ(inserted.descriptorCount(), static_cast<uint32_t>(kCopies + 2));
  expectShallowAndFound(inserted, 0u);
}

// Two sets of one descriptor each; tree 0 holds only set 0's and tree 1 only set 1's, so the
// two trees find different sets for one query.
RandomForest twoTreeForest(int setZeroDistance, int setOneDistance) {
  RandomForest forest(8, 2, 1000);
  std::vector<uint32_t> a(8, 0);
  std::vector<uint32_t> b(8, 0);
  for (int bit = 0; bit < setZeroDistance; ++bit) a[bit / 32] |= 1u << (bit % 32);
  for (int bit = 0; bit < setOneDistance; ++bit) b[7 - bit / 32] |= 1u << (bit % 32);
  forest.descriptors = a;
  forest.descriptors.insert(forest.descriptors.end(), b.begin(), b.end());
  forest.descriptors_split = {1, 2};
  forest.forest = {2, 3, RandomForest::leafFlag | 0, RandomForest::leafFlag | 1};
  return forest;
}

TEST(RandomForestTest, MatchKeepsTheBestSetOnlyWhenItPassesTheRatioAndTheDistanceLimit) {
  struct Case {
    int distanceA, distanceB;
    float ratio;
    int maxDistance;
    int expectedSet;  // -1: rejected
  };
  const Case cases[] = {
      {10, 12, 0.8f, 100, -1},  // 0.833 > 0.8
      {10, 12, 0.9f, 100, 0},
      {12, 10, 0.9f, 100, 1},
      {10, 12, 0.9f, 9, -1},  // beyond the distance limit
      {10, 10, 1.0f, 10, 0},  // a tie goes to the lower set
      {0, 0, 0.5f, 10, 0},    // a zero second distance never rejects
  };
  const std::vector<uint32_t> query(8, 0);
  for (const Case& c : cases) {
    const RandomForest forest = twoTreeForest(c.distanceA, c.distanceB);
    ASSERT_TRUE(forest.isConsistent());
    const std::vector<ForestMatch> matches = forest.match(query, 0, c.ratio, c.maxDistance);
    SCOPED_TRACE(testing::Message() << c.distanceA << "/" << c.distanceB << " ratio " << c.ratio);
    if (c.expectedSet < 0) {
      EXPECT_TRUE(matches.empty());
      continue;
    }
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].set, c.expectedSet);
    EXPECT_EQ(matches[0].query, 0);
    EXPECT_EQ(matches[0].distance, static_cast<float>(std::min(c.distanceA, c.distanceB)));
    EXPECT_EQ(matches[0].spare, 3.4028235e38f);
  }
}

TEST(RandomForestTest, FindNearestRejectsOnTheRatioOfBestAndSecond) {
  RandomForest forest(8, 1, 1000);
  std::vector<uint32_t> words(16, 0);
  words[0] = 0x3FFu;        // 10 bits from the query
  words[8] = 0xFFFu;        // 12 bits
  forest.addDescriptorSet(words);
  const std::vector<uint32_t> query(8, 0);
  unsigned index;
  unsigned distance;
  forest.findNearest(0, query, 0, index, distance, 0.8f);
  EXPECT_EQ(index, kEmpty);
  EXPECT_EQ(distance, 512u);
  forest.findNearest(0, query, 0, index, distance, 0.9f);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(distance, 10u);
  forest.findNearest(0, query, 1, index, distance, 0.9f);  // no such query descriptor
  EXPECT_EQ(index, kEmpty);
}

TEST(RandomForestTest, VoteCountsOneVotePerTreeAndQueryForTheSetOfTheNearest) {
  engineRandomEngine().seed(3);
  RandomForest forest(16, 5, 1000);
  std::vector<std::vector<uint32_t>> sets;
  for (uint32_t k = 0; k < 6; ++k) sets.push_back(randomWords(20, 16, 300 + k));
  forest.train(sets, -1);

  std::vector<uint32_t> query(sets[4].begin(), sets[4].begin() + 3 * 16);  // three of set 4
  std::vector<int32_t> votes;
  forest.vote(query, votes, 0);
  EXPECT_EQ(votes, (std::vector<int32_t>{0, 0, 0, 0, 15, 0}));
  forest.vote(query, votes, 2);  // adds to the votes it is given
  EXPECT_EQ(votes[4], 21);
  forest.vote(query, votes, 99);
  EXPECT_EQ(votes[4], 36);

  RandomForest empty(16, 5, 1000);
  std::vector<int32_t> untouched{7};
  empty.vote(query, untouched, 0);
  EXPECT_EQ(untouched, std::vector<int32_t>{7});
  EXPECT_TRUE(empty.match(query, 0, 1.0f, 512).empty());
}

TEST(RandomForestTest, WritesAndReadsItsThreeArrays) {
  engineRandomEngine().seed(11);
  RandomForest forest(8, 3, 1000);
  forest.train({randomWords(12, 8, 1), randomWords(3, 8, 2)}, -1);

  SerializerCache cache;
  VariantMap dictionary;
  forest.serialize(dictionary, cache);
  ASSERT_EQ(dictionary.size(), 3u);
  EXPECT_TRUE(dictionary.at("forest").asArray()[0].isKind(Variant::Kind::Unsigned));

  RandomForest copy(8, 7, 1000);
  dictionary["other"].setInt(1);
  copy.deserialize(dictionary, cache);
  EXPECT_EQ(copy.forest, forest.forest);
  EXPECT_EQ(copy.descriptors, forest.descriptors);
  EXPECT_EQ(copy.descriptors_split, forest.descriptors_split);
  EXPECT_EQ(dictionary.size(), 1u);  // read keys are erased

  // Missing keys keep what the forest had; a content-less write has empty arrays.
  VariantMap partial;
  partial["descriptors_split"].setArray({Variant(5u)});
  copy.deserialize(partial, cache);
  EXPECT_EQ(copy.forest, forest.forest);
  EXPECT_EQ(copy.descriptors_split, std::vector<int32_t>{5});
  SerializerCache skipping;
  skipping.setSkipContent(true);
  VariantMap empty;
  forest.serialize(empty, skipping);
  EXPECT_TRUE(empty.at("descriptors").asArray().empty());
}

// A trained forest written through the binary and the zip stream reads back whole over a fresh
// forest's template (the arrays carry their element prototype).
TEST(RandomForestTest, TrainedForestSurvivesTheBinaryAndZipStreams) {
  engineRandomEngine().seed(13);
  RandomForest forest(8, 4, 1000);
  forest.train({randomWords(30, 8, 1), randomWords(20, 8, 2), randomWords(9, 8, 3)}, -1);
  const auto expectSame = [&](const RandomForest& read) {
    EXPECT_EQ(read.forest, forest.forest);
    EXPECT_EQ(read.descriptors, forest.descriptors);
    EXPECT_EQ(read.descriptors_split, forest.descriptors_split);
    EXPECT_TRUE(read.isConsistent());
  };
  {
    SCOPED_TRACE("binary stream");
    std::ostringstream out;
    BinaryOutputStream output(out);
    ASSERT_TRUE(output.writeObject(forest));
    std::istringstream in(out.str());
    BinaryInputStream input(in);
    RandomForest read(8, 16, 1000);
    input.readObject(read);
    ASSERT_TRUE(input.isValid());
    expectSame(read);
  }
  {
    SCOPED_TRACE("zip stream");
    const std::string path =
        (std::filesystem::path(::testing::TempDir()) / "random_forest_round_trip.zip").string();
    ASSERT_TRUE(ZipBinOutputStream(path).writeObject(forest));
    ZipBinInputStream input(path);
    RandomForest read(8, 16, 1000);
    input.readObject(read);
    ASSERT_TRUE(input.isValid());
    expectSame(read);
    std::filesystem::remove(path);
  }
}

// A stored tree count is a number from a file: one the arrays do not back never sizes the
// trees of a reset or a retraining; the tree count last asked for is used instead.
TEST(RandomForestTest, StoredTreeCountThatTheArraysDoNotBackIsNotBuilt) {
  engineRandomEngine().seed(17);
  struct Case {
    const char* what;
    std::vector<uint32_t> forest;
    bool withDescriptors;
  };
  const Case cases[] = {
      {"huge count, empty store", {0x7FFFFFFFu}, false},
      {"huge count, stored descriptors", {0x7FFFFFFFu}, true},
      {"count beyond the array", {1u << 20, kEmpty}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RandomForest forest(8, 4, 1000);
    if (c.withDescriptors) forest.train({randomWords(12, 8, 1)}, -1);
    forest.forest = c.forest;
    RandomForest retrained = forest;
    forest.reset(8, 1000);
    EXPECT_EQ(forest.treeCount(), 4u);
    EXPECT_EQ(forest.forest.size(), 4u);
    retrained.train({randomWords(10, 8, 2)}, -1);
    EXPECT_EQ(retrained.treeCount(), 4u);
    expectIndexesEveryDescriptor(retrained);
  }
  // A consistent forest keeps its own count.
  RandomForest kept(8, 4, 1000);
  kept.resetWithTrees(8, 6, 1000);
  kept.reset(8, 1000);
  EXPECT_EQ(kept.treeCount(), 6u);
}

TEST(RandomForestTest, DamagedArraysAreRecognisedAndNeverLeadQueriesOrTrainingAstray) {
  engineRandomEngine().seed(5);
  RandomForest good(8, 3, 2);
  good.train({randomWords(40, 8, 1), randomWords(30, 8, 2), randomWords(20, 8, 3)}, -1);
  ASSERT_TRUE(good.isConsistent());
  const uint32_t top = good.forest[1];  // an inner node: 90 descriptors
  ASSERT_FALSE(good.forest[top] & RandomForest::leafFlag);

  struct Case {
    const char* what;
    void (*damage)(RandomForest&, uint32_t top);
  };
  const Case cases[] = {
      {"child points back", [](RandomForest& f, uint32_t o) { f.forest[o + 4] = o; }},
      {"child beyond the end",
       [](RandomForest& f, uint32_t o) { f.forest[o + 5] = static_cast<uint32_t>(f.forest.size()); }},
      {"centre index too large", [](RandomForest& f, uint32_t o) { f.forest[o + 2] = 90; }},
      {"tree offset beyond the end", [](RandomForest& f, uint32_t) { f.forest[2] = 1u << 30; }},
      {"tree count beyond the array", [](RandomForest& f, uint32_t) { f.forest[0] = 1u << 20; }},
      {"leaf longer than the array",
       [](RandomForest& f, uint32_t) { f.forest.back() = RandomForest::leafFlag | (7u << 28); }},
      {"splits decrease", [](RandomForest& f, uint32_t) { f.descriptors_split = {40, 30, 90}; }},
      {"splits do not reach the store", [](RandomForest& f, uint32_t) { f.descriptors_split.back() = 80; }},
      {"partial descriptor", [](RandomForest& f, uint32_t) { f.descriptors.pop_back(); }},
      {"trees share a subtree", [](RandomForest& f, uint32_t o) { f.forest[1] = f.forest[0]; (void)o; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RandomForest forest = good;
    c.damage(forest, top);
    EXPECT_FALSE(forest.isConsistent());
    // Queries stay inside the arrays (the sanitizers watch), whatever they answer.
    std::vector<int32_t> votes;
    forest.vote(randomWords(16, 8, 9), votes, 0);
    forest.match(randomWords(16, 8, 9), 0, 1.0f, 512);
    // Training on a damaged forest rebuilds it whole.
    forest.descriptors.resize(forest.descriptors.size() / 8 * 8);
    forest.descriptors_split = {static_cast<int32_t>(forest.descriptorCount())};
    forest.forest[0] = 3;
    forest.train({randomWords(5, 8, 4), randomWords(5, 8, 5)}, -1);
    expectIndexesEveryDescriptor(forest);
  }
}

}  // namespace
}  // namespace velmar
