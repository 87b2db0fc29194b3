#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "engine/foundation/image/match_filtering.h"

namespace velmar {
namespace {

// Correspondences on a line with growing gaps, so they chain into one cluster nearest pairs
// first. Counts the ratio computations made for a cluster's member pairs.
TEST(ScaleClusteringTest, AClusterReachingFiveMembersMeasuresEachMemberPairOnce) {
  struct Case {
    int count;
    std::size_t pairCalls;  // allPairs computations of the camera (and target) lengths
  };
  const Case cases[] = {{4, 0}, {5, 10}, {6, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<int> position;
    for (int i = 0, x = 0; i < c.count; ++i, x += 10 + i) position.push_back(x);
    std::multiset<std::pair<int, int>> cameraPairs;
    std::size_t targetPairCalls = 0;
    ClusterMetric metric;
    metric.squaredDistance = [&](int i, int j) {
      const int d = position[i] - position[j];
      return d * d;
    };
    metric.cameraLength = [&](int a, int b, bool allPairs) {
      if (allPairs) cameraPairs.insert({std::min(a, b), std::max(a, b)});
      return std::abs(position[a] - position[b]);
    };
    metric.targetLength = [&](int a, int b, bool allPairs) {
      targetPairCalls += allPairs ? 1 : 0;
      return 2 * std::abs(position[a] - position[b]);
    };
    const std::vector<std::vector<int32_t>> clusters =
        clusterCorrespondences(c.count, metric, ClusteringSettings{});
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].size(), static_cast<std::size_t>(c.count));
    EXPECT_EQ(cameraPairs.size(), c.pairCalls);
    EXPECT_EQ(targetPairCalls, c.pairCalls);
    // Ten distinct pairs of five distinct members.
    std::set<std::pair<int, int>> distinct(cameraPairs.begin(), cameraPairs.end());
    EXPECT_EQ(distinct.size(), c.pairCalls);
    std::set<int> members;
    for (const auto& [a, b] : distinct) members.insert({a, b});
    EXPECT_EQ(members.size(), c.pairCalls == 0 ? 0u : 5u);
  }
}

}  // namespace
}  // namespace velmar
