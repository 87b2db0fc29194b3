#include "engine/foundation/image/match_filtering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace velmar {
namespace {

// One match per angle difference: first point i has angle first[i], second point i angle
// second[i], match i joins them.
struct OrientationFixture {
  std::vector<InterestPoint> first, second;
  std::vector<PointMatch> matches;
  void add(double firstAngle, double secondAngle) {
    first.emplace_back();
    first.back().angle = firstAngle;
    second.emplace_back();
    second.back().angle = secondAngle;
    PointMatch match;
    match.queryIndex = static_cast<int32_t>(first.size() - 1);
    match.trainIndex = static_cast<int32_t>(second.size() - 1);
    match.distance = static_cast<float>(first.size());  // carried unchanged
    matches.push_back(match);
  }
  std::vector<int32_t> kept(bool degrees = true, int divisor = 7) const {
    std::vector<PointMatch> output;
    filterMatchesByOrientation(first, second, matches, output, degrees, divisor);
    std::vector<int32_t> indices;
    for (const PointMatch& m : output) {
      EXPECT_EQ(m.distance, static_cast<float>(m.queryIndex + 1));
      indices.push_back(m.queryIndex);
    }
    return indices;
  }
};

TEST(OrientationVoteTest, KeepsTheMatchesOfTheMostPopulatedWindow) {
  struct Case {
    const char* name;
    std::vector<double> differences;  // first angle; the second is 0
    std::vector<int32_t> kept;
  };
  const Case cases[] = {
      {"all turned by 10, one by 200", {10, 10, 10, 10, 200}, {0, 1, 2, 3}},
      {"359.6 and 0.4 share bin 0", {359.6, 0.4, 0.4, 100}, {0, 1, 2}},
      {"window at 330 wraps",
       {100, 330, 330, 345, 359, 0, 10, 20, 20, 200},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"negative angles wrap", {-10, -10, 350, 90}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    OrientationFixture fixture;
    for (double d : c.differences) fixture.add(d, 0.0);
    EXPECT_EQ(fixture.kept(), c.kept) << c.name;
  }
}

// A match whose angle is not a number, infinite or too large for a whole degree has no
// rotation to vote with: it is neither counted nor kept (it once landed in bin 232 and, three
// of them outvoting two good matches, took the window).
TEST(OrientationVoteTest, DropsMatchesWithoutAUsableAngle) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double unusableFirst, unusableSecond;
    bool degrees;
  };
  const Case cases[] = {
      {"NaN first", nan, 0.0, true},     {"NaN second", 0.0, nan, true},
      {"infinite", inf, 0.0, true},      {"minus infinite", 0.0, -inf, true},
      {"past int", 3e9, 0.0, true},      {"past float", 1e300, 0.0, true},
      {"huge radians", 1e8, 0.0, false}, {"NaN radians", nan, 0.0, false},
  };
  for (const Case& c : cases) {
    OrientationFixture fixture;
    const double ten = c.degrees ? 10.0 : 10.0 * M_PI / 180.0;
    fixture.add(ten, 0.0);
    for (int n = 0; n < 3; ++n) fixture.add(c.unusableFirst, c.unusableSecond);
    fixture.add(ten, 0.0);
    EXPECT_EQ(fixture.kept(c.degrees), (std::vector<int32_t>{0, 4})) << c.name;
  }
  // Only unusable matches: nothing is voted, the output is left as it was.
  OrientationFixture unusable;
  unusable.add(nan, 0.0);
  EXPECT_TRUE(unusable.kept().empty());
}

TEST(OrientationVoteTest, ConvertsRadiansAndSkipsInvalidIndices) {
  OrientationFixture fixture;
  fixture.add(M_PI / 2, 0.0);
  fixture.add(M_PI / 2 + 0.01, 0.0);
  fixture.add(M_PI, 0.0);
  EXPECT_EQ(fixture.kept(false), (std::vector<int32_t>{0, 1}));

  PointMatch outside;
  outside.queryIndex = -1;
  outside.trainIndex = 0;
  PointMatch pastTheEnd;
  pastTheEnd.queryIndex = 0;
  pastTheEnd.trainIndex = static_cast<int32_t>(fixture.second.size());
  std::vector<PointMatch> output(1);  // pre-existing entry stays
  filterMatchesByOrientation(fixture.first, fixture.second, {outside, pastTheEnd}, output, false,
                             7);
  EXPECT_EQ(output.size(), 1u);
}

// Two groups of 10 matches whose second-list (frame) points lie far apart. Group A is the model
// at twice the scale, group B at `scaleB`.
struct ClusterFixture {
  std::vector<InterestPoint> first, second;
  std::vector<PointMatch> matches;
  explicit ClusterFixture(float scaleB) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> coordinate(0.0f, 100.0f);
    for (int group = 0; group < 2; ++group) {
      for (int n = 0; n < 10; ++n) {
        const float x = coordinate(random), y = coordinate(random);
        InterestPoint model, frame;
        model.coordsPixel = {x + 500.0f * group, y};
        const float scale = group == 0 ? 2.0f : scaleB;
        frame.coordsPixel = {scale * x + 2000.0f * group, scale * y + 50.0f};
        first.push_back(model);
        second.push_back(frame);
        PointMatch match;
        match.queryIndex = match.trainIndex = static_cast<int32_t>(first.size() - 1);
        matches.push_back(match);
      }
    }
  }
};

TEST(ClusterMatchesTest, SeparatesGroupsOfDifferentScale) {
  ClusterFixture fixture(1.0f);
  std::vector<std::vector<PointMatch>> groups(3);  // replaced
  clusterMatches(fixture.first, fixture.second, fixture.matches, groups, 8);
  ASSERT_EQ(groups.size(), 2u);
  for (int g = 0; g < 2; ++g) {
    ASSERT_EQ(groups[g].size(), 10u);
    for (const PointMatch& m : groups[g]) EXPECT_EQ(m.queryIndex / 10, g);
  }
}

TEST(ClusterMatchesTest, MergesGroupsOfTheSameScaleAndHandlesTinyInputs) {
  // Both groups at scale 2 but 500 model pixels apart become 2000 frame pixels apart: the cross
  // ratios (about 25) disagree with the groups' own (50).
  ClusterFixture apart(2.0f);
  std::vector<std::vector<PointMatch>> groups;
  clusterMatches(apart.first, apart.second, apart.matches, groups, 8);
  EXPECT_EQ(groups.size(), 2u);

  // Group B placed where the model puts it at scale 2: one consistent instance.
  ClusterFixture together(2.0f);
  for (int n = 10; n < 20; ++n) {
    together.second[n].coordsPixel = {2.0f * together.first[n].coordsPixel[0],
                                      2.0f * together.first[n].coordsPixel[1] + 50.0f};
  }
  clusterMatches(together.first, together.second, together.matches, groups, 8);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].size(), 20u);

  clusterMatches(together.first, together.second, {together.matches[3]}, groups, 8);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0][0].queryIndex, 3);
  clusterMatches(together.first, together.second, {}, groups, 8);
  EXPECT_TRUE(groups.empty());
}

struct Point {
  float x, y;
};

int32_t squared(const Point& a, const Point& b) {
  return truncatedSquaredDistance(a.x, a.y, b.x, b.y);
}

std::vector<std::vector<int32_t>> byScale(const std::vector<Point>& camera,
                                          const std::vector<Point>& target) {
  return clusterMatchesByScale<Point>(camera, target, squared);
}

TEST(ClusterMatchesByScaleTest, SmallInputsMergeNearestFirstWithoutATest) {
  using Lists = std::vector<std::vector<int32_t>>;
  EXPECT_EQ(byScale({}, {}), Lists{});
  EXPECT_EQ(byScale({{3, 4}}, {}), (Lists{{0}}));
  // Camera spacings 1, 2, 4; the wildly inconsistent target points do not matter below 5.
  const std::vector<Point> camera = {{0, 0}, {1, 0}, {3, 0}, {7, 0}};
  const std::vector<Point> target = {{0, 0}, {90, 0}, {91, 0}, {500, 0}};
  EXPECT_EQ(byScale(camera, target), (Lists{{3, 2, 1, 0}}));
}

TEST(ClusterMatchesByScaleTest, WithoutTargetPointsCameraSpacingsDecide) {
  // Two lines of five points, spacing 10 and spacing 30, far apart: the medians of their camera
  // distances (20 and 60) differ by more than 15 %.
  std::vector<Point> camera;
  for (int n = 0; n < 5; ++n) camera.push_back({10.0f * n, 0.0f});
  for (int n = 0; n < 5; ++n) camera.push_back({30.0f * n, 1000.0f});
  const std::vector<std::vector<int32_t>> clusters = byScale(camera, {});
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0].size(), 5u);
  EXPECT_EQ(clusters[1].size(), 5u);
  EXPECT_THROW(byScale(camera, {{0, 0}}), std::invalid_argument);
}

TEST(FrameKindOrderTest, UnknownKindsFirstThenOneTwoZeroThree) {
  struct Case {
    int a, b;
    bool less;
  };
  const Case cases[] = {{1, 0, true},  {0, 3, true},  {3, 0, false}, {7, 1, true},
                        {2, 2, false}, {-1, 3, true}, {1, 2, true},  {2, 1, false}};
  for (const Case& c : cases) EXPECT_EQ(frameKindLess(c.a, c.b), c.less) << c.a << " " << c.b;
}

}  // namespace
}  // namespace velmar
