/*
 * Checks the neighbour search against a hand-worked layout covering limits, ties and empty input,
 * then checks that candidate lookup creates one record per feature. The second test reads the
 * map-point index counter before and after, so it assumes nothing else creates map points
 * meanwhile.
 */
#include "engine/initialization/point_candidates.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace velmar {
namespace {

// The third coordinate is a filler, as the search reads only x and y.
std::vector<std::array<float, 3>> pointsAt(const std::vector<std::array<float, 2>>& xy) {
  std::vector<std::array<float, 3>> points;
  for (const auto& p : xy) points.push_back({p[0], p[1], 0.0f});
  return points;
}

TEST(NearestCandidateListsTest, RadiusCountAndOrder) {
  // Reference points at distances 3, 1, 5 (exactly the radius), 1 (again), 6 from (10, 10)
  // shifted by (2, 0).
  const auto query = pointsAt({{8.0f, 10.0f}});
  const auto reference =
      pointsAt({{13.0f, 10.0f}, {11.0f, 10.0f}, {10.0f, 15.0f}, {10.0f, 11.0f}, {16.0f, 10.0f}});
  struct Case {
    int k;
    float radius;
    std::vector<int> expected;
  };
  for (const Case& c : {Case{10, 5.0f, {1, 3, 0, 2}},   // at the radius: inside
                        Case{2, 5.0f, {1, 3}},          // equal distances: earlier first
                        Case{3, 0.0f, {1, 3, 0}},       // no radius: the k nearest
                        Case{10, -1.0f, {1, 3, 0, 2, 4}},
                        Case{10, 0.5f, {}}, Case{0, 5.0f, {}}, Case{-3, 5.0f, {}}}) {
    SCOPED_TRACE(testing::Message() << "k " << c.k << " radius " << c.radius);
    // The offset moves the query from (8, 10) to (10, 10), so the point at (10, 15) has squared
    // distance 25, equal to the limit.
    const auto lists = nearestCandidateLists(query, reference, c.k, c.radius, {2.0f, 0.0f});
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0], c.expected);
  }
  EXPECT_TRUE(nearestCandidateLists({}, reference, 5, 5.0f, {0.0f, 0.0f}).empty());
  // A query without neighbours still gets its own, empty, list.
  EXPECT_EQ(nearestCandidateLists(query, {}, 5, 5.0f, {0.0f, 0.0f}),
            std::vector<std::vector<int>>(1));
}

TEST(PointCandidateAtTest, OneCandidatePerIndexEachWithANewMapPoint) {
  PointCandidateMap candidates;
  // The temporary itself uses up an index, so the next map point gets first + 1.
  const int first = MapPoint().index();  // the counter's current position
  PointCandidate& a = pointCandidateAt(candidates, 7);
  EXPECT_EQ(a.point.index(), first + 1);
  EXPECT_EQ(a.bestError, std::numeric_limits<float>::max());
  EXPECT_EQ(a.parallaxDeg, 0.0f);
  EXPECT_EQ(a.response, 0.0f);
  EXPECT_TRUE(a.observations.empty());
  a.response = 3.0f;
  // Finding the value written through the first reference shows that the stored record is
  // returned, not a fresh one.
  PointCandidate& again = pointCandidateAt(candidates, 7);
  EXPECT_EQ(&again, &a);
  EXPECT_EQ(again.response, 3.0f);
  // Index first + 2 proves that the repeated lookup of feature 7 drew no map point.
  EXPECT_EQ(pointCandidateAt(candidates, 2).point.index(), first + 2);
  EXPECT_EQ(MapPoint().index(), first + 3);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates.begin()->first, 2);  // ascending feature order
}

}  // namespace
}  // namespace velmar
