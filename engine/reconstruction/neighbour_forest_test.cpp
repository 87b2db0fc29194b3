/*
 * Checks the forest's flat node array, the neighbour lists read from it and their quality against
 * an exact search. The small cases decode the array word by word, while the larger ones go through
 * buildNeighbourForest and share one check of list order, uniqueness and padding. buildForest
 * draws its shuffles from engineRandomEngine(), which outlives a single test, so cases that need a
 * particular shuffle or repeatable figures seed it just before building. The last case bounds the
 * worst of three seeded runs on a synthetic floor-and-wall scene.
 */
#include "engine/reconstruction/neighbour_forest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/reconstruction/plane_scene_test_support.h"

namespace velmar {
namespace {

// Uses its own generator, so making a cloud does not advance engineRandomEngine() and the same n
// and seed give the same points.
std::vector<Eigen::Vector3f> randomCloud(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<Eigen::Vector3f> points(n);
  for (Eigen::Vector3f& p : points) p = {unit(random), unit(random), unit(random)};
  return points;
}

// Meant for the first word of a node: an internal node starts with a centre index below 2^28,
// which leaves the top bit clear. A missing child's offset, -1, also has that bit set, so callers
// must rule it out first.
bool isLeaf(int32_t word) {
  return (static_cast<uint32_t>(word) & NeighbourForest::kLeafFlag) != 0;
}

// The point indices of the leaf at `offset`.
std::vector<int32_t> leafPoints(const NeighbourForest& forest, int32_t offset) {
  const auto word = static_cast<uint32_t>(forest.nodes[offset]);
  // Bits 28 to 30 hold the count less one, and the mask drops the leaf flag above them. A leaf of
  // 5 points has the top four bits 1100, which is 12; 12 & 7 = 4, and adding 1 gives 5.
  const int count = static_cast<int>((word >> 28) & 7u) + 1;
  std::vector<int32_t> points = {static_cast<int32_t>(word & NeighbourForest::kIndexMask)};
  for (int i = 1; i < count; ++i) points.push_back(forest.nodes[offset + i]);
  return points;
}

TEST(NeighbourForestTest, SmallTreesAreOneLeafAndTheFirstEntryCountsTheTrees) {
  struct Case {
    std::size_t points;
    int trees;
  };
  // No case exceeds kLeafSize, so each root is itself a leaf; 8 points is the largest such tree.
  for (const Case& c : {Case{1, 1}, Case{5, 3}, Case{8, 5}}) {
    SCOPED_TRACE(c.points);
    const std::vector<Eigen::Vector3f> points = randomCloud(c.points, 3);
    NeighbourForest forest;
    ASSERT_TRUE(buildForest(points, c.trees, forest));
    // Each tree takes one root offset and one word per point, so 5 trees of 8 points fill 5 * 9 =
    // 45 words.
    ASSERT_EQ(forest.nodes.size(), static_cast<std::size_t>(c.trees) * (1 + c.points));
    EXPECT_EQ(forest.nodes[0], c.trees);
    for (int t = 0; t < c.trees; ++t) {
      const int32_t root = forest.nodes[t];
      // The leaves follow the offset table back to back: 3 trees of 5 points have their roots at
      // 3, 8 and 13.
      EXPECT_EQ(root, c.trees + t * static_cast<int32_t>(c.points));
      const auto word = static_cast<uint32_t>(forest.nodes[root]);
      EXPECT_EQ(word & ~NeighbourForest::kIndexMask,
                (static_cast<uint32_t>(c.points - 1) << 28) | 0x80000000u);
      // Sorted before the comparison because each tree holds the indices in its own shuffled
      // order.
      std::vector<int32_t> held = leafPoints(forest, root);
      std::sort(held.begin(), held.end());
      std::vector<int32_t> all(c.points);
      std::iota(all.begin(), all.end(), 0);
      EXPECT_EQ(held, all);
    }
  }
}

TEST(NeighbourForestTest, NinePointsSplitAroundTheFirstFourShuffledPoints) {
  const std::vector<Eigen::Vector3f> points = randomCloud(9, 11);
  // The same seed, starting order and length make this shuffle repeat the one the single tree
  // draws, which tells the test in advance which four points become centres.
  engineRandomEngine().seed(77);
  std::vector<uint32_t> order(9);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), engineRandomEngine());

  engineRandomEngine().seed(77);
  NeighbourForest forest;
  ASSERT_TRUE(buildForest(points, 1, forest));
  ASSERT_EQ(forest.nodes[0], 1);
  // With one tree, nodes[0] is both the tree count and the offset of the only root.
  const int32_t root = 1;
  ASSERT_FALSE(isLeaf(forest.nodes[root]));
  std::set<int32_t> inLeaves;
  int leaves = 0;
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(forest.nodes[root + c], static_cast<int32_t>(order[c]));
    const int32_t child = forest.nodes[root + 4 + c];
    if (child < 0) continue;
    ASSERT_TRUE(isLeaf(forest.nodes[child]));
    ++leaves;
    for (int32_t p : leafPoints(forest, child)) {
      inLeaves.insert(p);
      // Each point sits under its nearest centre (the earlier one on ties).
      int nearest = 0;
      for (int o = 1; o < 4; ++o) {
        if ((points[p] - points[order[o]]).squaredNorm() <
            (points[p] - points[order[nearest]]).squaredNorm()) {
          nearest = o;
        }
      }
      EXPECT_EQ(nearest, c) << "point " << p;
    }
  }
  EXPECT_GE(leaves, 1);
  EXPECT_LE(leaves, 4);
  // The four centres are stored in the node itself and not in a leaf, which leaves 9 - 4 = 5
  // points for the children.
  EXPECT_EQ(inLeaves.size(), 5u);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(inLeaves.count(static_cast<int32_t>(order[c])), 0u);

  // A centre descends into its own child: its list holds that child's points and never itself.
  NeighbourLists lists;
  // With k = 8 a list has room for all the other points, so no member of a child leaf can be cut
  // off by the list length.
  queryForest(forest, points, 8, lists);
  for (int c = 0; c < 4; ++c) {
    const auto centre = static_cast<int32_t>(order[c]);
    std::set<int32_t> listed;
    for (const Neighbour& n : lists.of(static_cast<std::size_t>(centre))) {
      EXPECT_NE(n.index, centre);
      if (n.index >= 0) listed.insert(n.index);
    }
    const int32_t child = forest.nodes[root + 4 + c];
    if (child < 0) continue;
    for (int32_t p : leafPoints(forest, child)) EXPECT_EQ(listed.count(p), 1u) << p;
  }
}

// Lists are sorted by distance then index, hold no index twice and never the point itself;
// missing entries are (largest float, -1) at the end.
void expectWellFormed(const NeighbourLists& lists, const std::vector<Eigen::Vector3f>& points) {
  // A failed ASSERT leaves this helper only; the calling test carries on with its next statement.
  ASSERT_EQ(lists.size(), points.size());
  for (std::size_t q = 0; q < points.size(); ++q) {
    const std::span<const Neighbour> list = lists.of(q);
    std::set<int32_t> seen;
    bool padding = false;
    for (std::size_t e = 0; e < list.size(); ++e) {
      // Handled first because an index of -1 must not reach the lookup in points below.
      if (list[e].index < 0) {
        padding = true;
        EXPECT_EQ(list[e].squaredDistance, kNoNeighbourDistance);
        EXPECT_EQ(list[e].index, -1);
        continue;
      }
      EXPECT_FALSE(padding) << "a real entry after padding in list " << q;
      EXPECT_NE(list[e].index, static_cast<int32_t>(q));
      EXPECT_TRUE(seen.insert(list[e].index).second) << "repeated index in list " << q;
      EXPECT_FLOAT_EQ(list[e].squaredDistance, (points[list[e].index] - points[q]).squaredNorm());
      if (e > 0 && list[e - 1].index >= 0) {
        const bool ordered = list[e - 1].squaredDistance < list[e].squaredDistance ||
                             (list[e - 1].squaredDistance == list[e].squaredDistance &&
                              list[e - 1].index < list[e].index);
        EXPECT_TRUE(ordered) << "list " << q << " entry " << e;
      }
    }
  }
}

TEST(NeighbourForestTest, ListsAreSortedUniqueAndPadded) {
  engineRandomEngine().seed(5);
  struct Case {
    std::size_t points;
    int k;
    int realEntries;  // -1: not fixed
  };
  // One point has no neighbours, and three points share a leaf in all five trees, so each list
  // must merge the repeats into 2 real entries and 2 padding ones. For 2000 points the number of
  // real entries depends on the leaves reached, so it is not fixed.
  for (const Case& c : {Case{1, 4, 0}, Case{3, 4, 2}, Case{2000, 4, -1}, Case{2000, 9, -1}}) {
    SCOPED_TRACE(c.points);
    const std::vector<Eigen::Vector3f> points = randomCloud(c.points, 21);
    const NeighbourLists lists = buildNeighbourForest(points, c.k, 5);
    ASSERT_EQ(lists.k, c.k);
    expectWellFormed(lists, points);
    if (c.realEntries < 0) continue;
    for (std::size_t q = 0; q < points.size(); ++q) {
      const auto real = std::count_if(lists.of(q).begin(), lists.of(q).end(),
                                      [](const Neighbour& n) { return n.index >= 0; });
      EXPECT_EQ(real, c.realEntries);
    }
  }
}

TEST(NeighbourForestTest, CoincidentPointsBuildADeepTreeWithoutFailing) {
  engineRandomEngine().seed(9);
  // Every tie goes to the first of the equal centres, so a level removes just four points and
  // hands the rest to one child. About 3000 / 4 = 750 levels are needed before a leaf fits.
  std::vector<Eigen::Vector3f> points(3000, Eigen::Vector3f(0.5f, 0.5f, 0.5f));
  points.push_back({2, 2, 2});
  const NeighbourLists lists = buildNeighbourForest(points, 4, 5);
  expectWellFormed(lists, points);
  EXPECT_EQ(lists.of(0)[0].squaredDistance, 0.0f);
}

TEST(NeighbourForestTest, OddArgumentsGiveEmptyOrPaddedListsOnly) {
  const std::vector<Eigen::Vector3f> points = randomCloud(50, 4);
  EXPECT_EQ(buildNeighbourForest(points, 0, 5).entries.size(), 0u);
  EXPECT_EQ(buildNeighbourForest(points, -3, 5).entries.size(), 0u);
  EXPECT_EQ(buildNeighbourForest({}, 4, 5).entries.size(), 0u);

  const NeighbourLists noTrees = buildNeighbourForest(points, 4, 0);
  // 50 points with 4 padding entries each.
  ASSERT_EQ(noTrees.entries.size(), 200u);
  for (const Neighbour& n : noTrees.entries) {
    EXPECT_EQ(n.index, -1);
    EXPECT_EQ(n.squaredDistance, kNoNeighbourDistance);
  }

  // A forest queried with another list than it was built over answers nothing.
  NeighbourForest forest;
  ASSERT_TRUE(buildForest(points, 2, forest));
  NeighbourLists lists;
  // The forest records 50 points and the query passes 10, so the sizes disagree.
  queryForest(forest, std::span(points).first(10), 4, lists);
  EXPECT_EQ(lists.entries.size(), 0u);

  // Non-finite coordinates never become neighbours and break nothing.
  std::vector<Eigen::Vector3f> odd = points;
  odd[3] = Eigen::Vector3f::Constant(std::nanf(""));
  odd[7] = Eigen::Vector3f(INFINITY, 0, 0);
  const NeighbourLists oddLists = buildNeighbourForest(odd, 4, 5);
  ASSERT_EQ(oddLists.size(), odd.size());
  for (std::size_t q = 0; q < odd.size(); ++q) {
    for (const Neighbour& n : oddLists.of(q)) {
      // A point with a non-finite coordinate gets a list of padding, besides being absent from the
      // other lists.
      if (q == 3 || q == 7) {
        EXPECT_EQ(n.index, -1);
      }
      EXPECT_NE(n.index, 3);
      EXPECT_NE(n.index, 7);
    }
  }
}

TEST(NeighbourForestTest, MorePointsThanLeafWordsCanIndexAreRefused) {
  // The size is checked before any point is read, so the span's extent is all that matters.
  const Eigen::Vector3f point = Eigen::Vector3f::Zero();
  const std::span<const Eigen::Vector3f> tooMany(&point, kMaxForestPoints + 1);
  NeighbourForest forest;
  // Filled beforehand to show that a refused build empties the forest it was given.
  forest.nodes = {1, 2, 3};
  EXPECT_FALSE(buildForest(tooMany, 5, forest));
  EXPECT_TRUE(forest.nodes.empty());
  EXPECT_EQ(buildNeighbourForest(tooMany, 4, 5).entries.size(), 0u);
}

// Exact k nearest neighbours by brute force (ascending, ties by index).
std::vector<std::vector<Neighbour>> exactNeighbours(const std::vector<Eigen::Vector3f>& points,
                                                    int k) {
  std::vector<std::vector<Neighbour>> exact(points.size());
  std::vector<Neighbour> all;
  for (std::size_t q = 0; q < points.size(); ++q) {
    all.clear();
    for (std::size_t j = 0; j < points.size(); ++j) {
      if (j != q) all.push_back({(points[j] - points[q]).squaredNorm(), static_cast<int32_t>(j)});
    }
    // A cloud of k points or fewer has less than k others, and the sort must not run past the end
    // of the list.
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(k), all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                      [](const Neighbour& a, const Neighbour& b) {
                        // The same order as the forest's lists, so both searches choose alike
                        // among equally distant points.
                        return a.squaredDistance < b.squaredDistance ||
                               (a.squaredDistance == b.squaredDistance && a.index < b.index);
                      });
    exact[q].assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return exact;
}

// Density distance as the pipeline takes it: mean square root of entries 2 and 3.
double densityDistance(std::span<const Neighbour> list) {
  double sum = 0.0;
  int used = 0;
  // Squared distances 1, 4, 9, 16 give (3 + 4) / 2 = 3.5; the two nearest entries do not count.
  for (std::size_t e = 2; e < 4 && e < list.size(); ++e) {
    if (list[e].index < 0) continue;
    sum += std::sqrt(static_cast<double>(list[e].squaredDistance));
    ++used;
  }
  return used > 0 ? sum / used : 0.0;
}

// On a floor-and-wall cloud of photograph corners the forest's 4-nearest lists are compared
// with an exact search: recall and the density distance the pipeline derives from them.
TEST(NeighbourForestTest, RecallAndDensityOnAFloorAndWallCloudOfPhotographCorners) {
  const plane_scene::PlaneScene scene = plane_scene::floorAndWall({});
  ASSERT_GT(scene.positions.size(), 4500u);
  const std::vector<std::vector<Neighbour>> exact = exactNeighbours(scene.positions, 4);
  double recallSum = 0.0;
  int runs = 0;
  double worstRecall = 1.0;
  double worstDensityShare = 1.0;
  for (unsigned seed : {1u, 2u, 3u}) {
    engineRandomEngine().seed(seed);
    const NeighbourLists lists = buildNeighbourForest(scene.positions, 4, 5);
    expectWellFormed(lists, scene.positions);
    double recall = 0.0;
    int densityClose = 0;
    for (std::size_t q = 0; q < scene.positions.size(); ++q) {
      std::set<int32_t> truth;
      for (const Neighbour& n : exact[q]) truth.insert(n.index);
      int hits = 0;
      // Padding has index -1, which the exact set cannot contain, so a short list lowers the
      // recall.
      for (const Neighbour& n : lists.of(q)) hits += truth.count(n.index) ? 1 : 0;
      recall += static_cast<double>(hits) / static_cast<double>(truth.size());
      const double exactDensity = densityDistance(exact[q]);
      const double forestDensity = densityDistance(lists.of(q));
      // The tolerance is relative: an exact value of 0.04 accepts 0.03 to 0.05, and an exact 0
      // accepts nothing but 0.
      if (std::fabs(forestDensity - exactDensity) <= 0.25 * exactDensity) ++densityClose;
    }
    recall /= static_cast<double>(scene.positions.size());
    const double densityShare =
        static_cast<double>(densityClose) / static_cast<double>(scene.positions.size());
    recallSum += recall;
    ++runs;
    worstRecall = std::min(worstRecall, recall);
    worstDensityShare = std::min(worstDensityShare, densityShare);
  }
  RecordProperty("meanRecall", std::to_string(recallSum / runs));
  // This is the worst share over the three seeds, whereas the recall recorded above is their mean.
  RecordProperty("densityWithin25Percent", std::to_string(worstDensityShare));
  std::printf("forest recall at k = 4: mean %.3f, worst %.3f; density within 25%%: %.3f\n",
              recallSum / runs, worstRecall, worstDensityShare);
  EXPECT_GE(worstRecall, 0.5);
  EXPECT_GE(worstDensityShare, 0.9);
}

}  // namespace
}  // namespace velmar
