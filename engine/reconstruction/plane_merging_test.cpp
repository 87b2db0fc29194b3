#include "engine/reconstruction/plane_merging.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/reconstruction/plane_fitting.h"
#include "engine/reconstruction/plane_scene_test_support.h"

namespace velmar {
namespace {

// Candidate 0 ("better", quality 2): a 10 x 10 patch of the plane z = 0 (spacing 0.1, density
// 0.1, inlier distance 0.02). Candidate 1 ("weaker", quality 1): `onBetter` points 5 mm above the
// patch between its points, then `elsewhere` points of the same plane far beside it.
PlaneDetectionContext absorbContext(int onBetter, int elsewhere) {
  std::vector<Eigen::Vector3f> positions;
  for (int j = 0; j < 10; ++j) {
    for (int i = 0; i < 10; ++i) positions.emplace_back(0.1f * i, 0.1f * j, 0.0f);
  }
  for (int k = 0; k < onBetter; ++k) {
    positions.emplace_back(0.05f + 0.1f * (k % 9), 0.05f + 0.1f * (k / 9 % 9), 0.005f);
  }
  for (int k = 0; k < elsewhere; ++k) {
    positions.emplace_back(3.0f + 0.1f * (k % 10), 0.1f * (k / 10), 0.005f);
  }
  PlaneDetectionContext context;
  plane_scene::fillContext(context, positions, 0.1f);
  for (int c = 0; c < 2; ++c) {
    PlaneCandidate candidate;
    candidate.normal = Eigen::Vector3f::UnitZ();
    candidate.index = c;
    candidate.inlierDistance = 0.02;
    candidate.quality = c == 0 ? 2.0 : 1.0;
    const int first = c == 0 ? 0 : 100;
    const int count = c == 0 ? 100 : onBetter + elsewhere;
    for (int i = first; i < first + count; ++i) candidate.inliers.push_back(i);
    candidate.center =
        c == 0 ? Eigen::Vector3f(0.45f, 0.45f, 0.0f) : Eigen::Vector3f(0.3f, 0.2f, 0.005f);
    computeFrame(candidate, context);
    context.candidates.push_back(candidate);
    claimPoints(context, c);
  }
  return context;
}

TEST(AbsorbRedundantPlanesTest, ReleasesPlanesExplainedByBetterOnes) {
  struct Case {
    const char* name;
    int onBetter;
    int elsewhere;
    int32_t weakerId;
    int32_t betterId;
    bool released;
  };
  const Case cases[] = {
      {"all near the better plane", 40, 0, -1, -1, true},
      {"80 % near", 40, 10, -1, -1, true},
      {"half near, 40 others", 40, 40, -1, -1, false},
      {"half near, 7 others (fewer than 8)", 7, 7, -1, -1, true},
      {"with an id, the better one has an id too", 40, 0, 3, 5, true},
      {"with an id, 80 % near an id-less plane: not taken over", 40, 10, 3, -1, true},
  };
  for (const Case& c : cases) {
    PlaneDetectionContext context = absorbContext(c.onBetter, c.elsewhere);
    context.candidates[1].id = c.weakerId;
    context.candidates[0].id = c.betterId;
    EXPECT_EQ(absorbRedundantPlanes(context, 8), c.released ? -1 : 0) << c.name;
    EXPECT_EQ(context.candidates[1].quality == 0.0, c.released) << c.name;
    EXPECT_EQ(context.candidates[0].id, c.betterId) << c.name;
    EXPECT_EQ(context.candidates[0].quality, 2.0) << c.name;
    if (c.released) {
      EXPECT_TRUE(context.candidates[1].inliers.empty()) << c.name;
      for (std::size_t i = 100; i < context.points.size(); ++i) {
        EXPECT_EQ(context.points[i].owner, -1) << c.name;
      }
    }
  }
}

// A plane with an id lying on a better plane without one: the better plane takes the id, the
// centre moved onto its plane and the axes turned to its normal, and its place in the list; the
// plane is held by one candidate only (the original would carry the same id a second time).
TEST(AbsorbRedundantPlanesTest, AnIdMovesToTheBetterPlaneWithoutDuplicates) {
  PlaneDetectionContext context = absorbContext(40, 0);
  PlaneCandidate& weaker = context.candidates[1];
  weaker.id = 7;
  weaker.center = Eigen::Vector3f(0.3f, 0.2f, 0.05f);
  // Axes of a slightly turned frame: they are realigned to the better plane's normal.
  weaker.axisX = Eigen::Vector3f(1.0f, 0.0f, 0.1f).normalized();
  weaker.axisZ = Eigen::Vector3f(-0.1f, 0.0f, 1.0f).normalized();
  weaker.axisY = weaker.axisZ.cross(weaker.axisX);
  const Eigen::Vector3f weakerAxisX = weaker.axisX;
  EXPECT_EQ(absorbRedundantPlanes(context, 8), -1);

  const PlaneCandidate& kept = context.candidates[1];
  EXPECT_EQ(kept.id, 7);
  EXPECT_EQ(kept.index, 1);
  EXPECT_EQ(kept.quality, 2.0);
  EXPECT_EQ(kept.inliers.size(), 100u);
  EXPECT_TRUE(kept.center.isApprox(Eigen::Vector3f(0.3f, 0.2f, 0.0f), 1e-6f));
  EXPECT_NEAR(kept.axisZ.dot(Eigen::Vector3f::UnitZ()), 1.0f, 1e-6f);
  EXPECT_GT(kept.axisX.dot(weakerAxisX), 0.99f);
  EXPECT_NEAR(kept.axisX.dot(kept.axisZ), 0.0f, 1e-6f);
  for (int32_t index : kept.inliers) EXPECT_EQ(context.points[index].owner, 1);

  int withId = 0;
  for (const PlaneCandidate& candidate : context.candidates) {
    withId += candidate.quality > 0.0 && candidate.id == 7 ? 1 : 0;
  }
  EXPECT_EQ(withId, 1);
  EXPECT_EQ(context.candidates[0].quality, 0.0);
}

TEST(AbsorbRedundantPlanesTest, NeedsTwoValidCandidates) {
  PlaneDetectionContext context = absorbContext(40, 0);
  context.candidates[0].inliers.clear();
  EXPECT_EQ(absorbRedundantPlanes(context, 8), 0);
  EXPECT_EQ(context.candidates[1].quality, 1.0);
  PlaneDetectionContext empty;
  EXPECT_EQ(absorbRedundantPlanes(empty, 8), 0);
}

}  // namespace
}  // namespace velmar
