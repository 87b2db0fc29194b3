#include "engine/reconstruction/plane_merging.h"

#include <gtest/gtest.h>

#include <cmath>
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

// Pieces of the plane z = 0 side by side along x: piece p is a 10 x 10 patch (spacing 0.1,
// density 0.1) starting at x = p + offset[p], with inlier distance 0.01, quality 1, its frame
// and hull. Piece p's normal is turned by `tilts[p]` degrees about the y axis.
PlaneDetectionContext piecesContext(const std::vector<float>& offsets,
                                    const std::vector<double>& tilts) {
  std::vector<Eigen::Vector3f> positions;
  for (std::size_t p = 0; p < offsets.size(); ++p) {
    for (int j = 0; j < 10; ++j) {
      for (int i = 0; i < 10; ++i) {
        positions.emplace_back(static_cast<float>(p) + offsets[p] + 0.1f * i, 0.1f * j, 0.0f);
      }
    }
  }
  PlaneDetectionContext context;
  plane_scene::fillContext(context, positions, 0.1f);
  for (std::size_t p = 0; p < offsets.size(); ++p) {
    PlaneCandidate candidate;
    const double tilt = (p < tilts.size() ? tilts[p] : 0.0) * M_PI / 180.0;
    candidate.normal = Eigen::Vector3f(static_cast<float>(std::sin(tilt)), 0.0f,
                                       static_cast<float>(std::cos(tilt)));
    candidate.center = Eigen::Vector3f(static_cast<float>(p) + offsets[p] + 0.45f, 0.45f, 0.0f);
    candidate.inlierDistance = 0.01;
    candidate.quality = 1.0;
    candidate.index = static_cast<int32_t>(p);
    for (int i = 0; i < 100; ++i) candidate.inliers.push_back(static_cast<int32_t>(100 * p + i));
    computeFrame(candidate, context);
    rebuildHull(candidate, context, true);
    context.candidates.push_back(candidate);
    claimPoints(context, static_cast<int32_t>(p));
  }
  return context;
}

std::vector<int32_t> ownersOf(const PlaneDetectionContext& context) {
  std::vector<int32_t> owners;
  for (const recon::Point3dProps& p : context.points) owners.push_back(p.owner);
  return owners;
}

TEST(TryMergePlanesTest, ParallelAdjacentPiecesMergeAndRefusalsChangeNothing) {
  struct Case {
    const char* name;
    double tilt;          // of the second piece, degrees
    float gap;            // extra offset of the second piece along x
    double minOfMax;      // planeMergingConfidenceMinOfMaxThresh
    double minOfAverage;  // planeMergingConfidenceMinOfAvgThresh
    int32_t inliersMin;
    bool merges;
  };
  const Case cases[] = {
      {"coplanar neighbours", 0.0, 0.0f, 0.95, 1.01, 8, true},
      {"14 degrees apart", 14.0, 0.0f, 0.95, 1.01, 8, true},
      {"16 degrees apart", 16.0, 0.0f, 0.95, 1.01, 8, false},
      {"not adjacent", 0.0, 0.5f, 0.95, 1.01, 8, false},
      {"below the better quality's share", 0.0, 0.0f, 1.5, 1.01, 8, false},
      {"below the mean quality's share", 0.0, 0.0f, 0.95, 1.5, 8, false},
      {"too few inliers", 0.0, 0.0f, 0.95, 1.01, 1000, false},
      // The second piece over the first, shifted by a fifth of a spacing: the area grows 2 %.
      {"extent grows by less than 5 %", 0.0, -0.98f, 0.95, 1.01, 8, false},
  };
  for (const Case& c : cases) {
    PlaneDetectionContext context = piecesContext({0.0f, c.gap}, {0.0, c.tilt});
    context.configuration.planeMergingConfidenceMinOfMaxThresh = c.minOfMax;
    context.configuration.planeMergingConfidenceMinOfAvgThresh = c.minOfAverage;
    context.configuration.planePointsInliersMin = c.inliersMin;
    const std::vector<PlaneCandidate> before = context.candidates;
    const std::vector<int32_t> owners = ownersOf(context);
    EXPECT_EQ(tryMergePlanes(context, 0, 1), c.merges) << c.name;
    if (c.merges) {
      // Neither has an id: lhs keeps the merged plane, refitted to the true plane.
      const PlaneCandidate& kept = context.candidates[0];
      EXPECT_EQ(context.candidates[1].quality, 0.0) << c.name;
      EXPECT_NEAR(std::fabs(kept.normal.z()), 1.0f, 1e-4f) << c.name;
      EXPECT_GT(kept.quality, 1.01) << c.name;
      for (int32_t index : kept.inliers) EXPECT_EQ(context.points[index].owner, 0) << c.name;
      if (c.tilt == 0.0) {
        // Both pieces' points, but for hull-boundary points the fan test may miss.
        EXPECT_GE(kept.inliers.size(), 198u) << c.name;
      }
    } else {
      for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(context.candidates[k].quality, before[k].quality) << c.name;
        EXPECT_EQ(context.candidates[k].inliers, before[k].inliers) << c.name;
        EXPECT_EQ(context.candidates[k].normal, before[k].normal) << c.name;
        EXPECT_EQ(context.candidates[k].inlierDistance, before[k].inlierDistance) << c.name;
      }
      EXPECT_EQ(ownersOf(context), owners) << c.name;
    }
  }
}

TEST(TryMergePlanesTest, IdentityOfTheMergedPlane) {
  struct Case {
    const char* name;
    bool lhsExisting;
    bool rhsExisting;
    int32_t lhsId;
    int32_t rhsId;
    double lhsQuality;
    int32_t id;      // of the merged plane
    int32_t keeper;  // position that holds it
  };
  const Case cases[] = {
      {"one existing (lhs)", true, false, 3, 4, 1.0, 3, 0},
      {"one existing (rhs)", false, true, 3, 4, 1.05, 4, 1},
      {"both existing, tie: rhs", true, true, 3, 4, 1.0, 4, 1},
      {"both existing, lhs better", true, true, 3, 4, 1.05, 3, 0},
      {"both ids, tie: rhs", false, false, 3, 4, 1.0, 4, 1},
      {"only rhs has an id", false, false, -1, 4, 1.05, 4, 1},
      {"only lhs has an id", false, false, 3, -1, 1.0, 3, 0},
      {"no id", false, false, -1, -1, 1.05, -1, 0},
  };
  for (const Case& c : cases) {
    PlaneDetectionContext context = piecesContext({0.0f, 0.0f}, {});
    PlaneCandidate& lhs = context.candidates[0];
    PlaneCandidate& rhs = context.candidates[1];
    lhs.existing = c.lhsExisting ? 1 : 0;
    rhs.existing = c.rhsExisting ? 1 : 0;
    lhs.id = c.lhsId;
    rhs.id = c.rhsId;
    lhs.quality = c.lhsQuality;
    lhs.comparedFirstPass = {9};
    rhs.comparedFirstPass = {8};
    const Eigen::Vector3f sourceCenter =
        context.candidates[c.id == c.rhsId && c.id >= 0 && c.keeper == 1 ? 1 : 0].center;
    ASSERT_TRUE(tryMergePlanes(context, 0, 1)) << c.name;
    const PlaneCandidate& kept = context.candidates[c.keeper];
    EXPECT_EQ(kept.id, c.id) << c.name;
    EXPECT_EQ(kept.index, c.keeper) << c.name;
    EXPECT_EQ(kept.existing != 0, c.lhsExisting || c.rhsExisting) << c.name;
    EXPECT_NEAR(kept.center.x(), sourceCenter.x(), 1e-4f) << c.name;
    EXPECT_EQ(context.candidates[1 - c.keeper].quality, 0.0) << c.name;
    // The keeper's compared lists are its own.
    EXPECT_EQ(kept.comparedFirstPass, std::vector<int32_t>{c.keeper == 0 ? 9 : 8}) << c.name;
  }
}

TEST(DropOverlappingParallelTest, ReleasesTheWeakerOfTwoOverlappingParallelPlanes) {
  struct Case {
    const char* name;
    bool aExisting;
    bool bExisting;
    double aQuality;
    double bQuality;
    double bTilt;   // degrees
    float bHeight;  // of b's centre above the plane
    float bOffset;  // -1: on top of a, 0: beside it
    bool fixedVertical;
    int released;  // -1: none (false)
  };
  const Case cases[] = {
      {"existing beats a better new plane", true, false, 1.0, 2.0, 0.0, 0.0f, -1.0f, false, 1},
      {"new loses to an existing plane", false, true, 2.0, 1.0, 0.0, 0.0f, -1.0f, false, 0},
      {"the better new plane wins", false, false, 1.0, 2.0, 0.0, 0.0f, -1.0f, false, 0},
      {"the better new plane wins (a)", false, false, 2.0, 1.0, 0.0, 0.0f, -1.0f, false, 1},
      {"tie: a is released", false, false, 1.0, 1.0, 0.0, 0.0f, -1.0f, false, 0},
      {"by hulls with the fixed-vertical flag", false, false, 1.0, 2.0, 0.0, 0.0f, -1.0f, true, 0},
      {"30 degrees apart", false, false, 1.0, 2.0, 30.0, 0.0f, -1.0f, false, -1},
      {"2.5 x 0.01 apart is close", false, false, 1.0, 2.0, 0.0, 0.024f, -1.0f, false, 0},
      {"farther apart", false, false, 1.0, 2.0, 0.0, 0.026f, -1.0f, false, -1},
      {"beside each other", false, false, 1.0, 2.0, 0.0, 0.0f, 0.0f, false, -1},
  };
  for (const Case& c : cases) {
    PlaneDetectionContext context = piecesContext({0.0f, c.bOffset}, {0.0, c.bTilt});
    PlaneCandidate& a = context.candidates[0];
    PlaneCandidate& b = context.candidates[1];
    a.existing = c.aExisting ? 1 : 0;
    b.existing = c.bExisting ? 1 : 0;
    a.quality = c.aQuality;
    b.quality = c.bQuality;
    b.center.z() = c.bHeight;
    EXPECT_EQ(dropOverlappingParallel(context, 0, 1, 0.5, c.fixedVertical), c.released >= 0)
        << c.name;
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(context.candidates[k].quality == 0.0, k == c.released) << c.name << " " << k;
    }
  }
}

TEST(MergePlanesTest, JoinsARowOfPiecesAndSkipsComparedPairs) {
  // After a merge the scan goes on from the second candidate: the merged first one meets the
  // third piece only in the next pass.
  PlaneDetectionContext context = piecesContext({0.0f, 0.0f, 0.0f}, {});
  EXPECT_EQ(mergePlanes(context), 1);
  ASSERT_EQ(context.candidates.size(), 2u);
  EXPECT_EQ(context.candidates[1].index, 1);
  EXPECT_EQ(mergePlanes(context), 1);
  ASSERT_EQ(context.candidates.size(), 1u);
  EXPECT_GE(context.candidates[0].inliers.size(), 290u);
  EXPECT_EQ(context.candidates[0].index, 0);
  for (int32_t index : context.candidates[0].inliers) EXPECT_EQ(context.points[index].owner, 0);

  // Two planes with ids that already compared with each other are not tried again; a failed
  // comparison records the other's id in both lists.
  PlaneDetectionContext compared = piecesContext({0.0f, 0.0f}, {});
  compared.candidates[0].id = 1;
  compared.candidates[1].id = 2;
  compared.candidates[0].comparedFirstPass = {2};
  compared.candidates[1].comparedFirstPass = {1};
  EXPECT_EQ(mergePlanes(compared), 0);
  EXPECT_EQ(compared.candidates.size(), 2u);
  PlaneDetectionContext apart = piecesContext({0.0f, 0.5f}, {});
  apart.candidates[0].id = 1;
  EXPECT_EQ(mergePlanes(apart), 0);
  EXPECT_EQ(apart.candidates[0].comparedFirstPass, std::vector<int32_t>{-1});
  EXPECT_EQ(apart.candidates[1].comparedFirstPass, std::vector<int32_t>{1});
}

// One plane of a crossing scene: a grid of points, its frame given by its normal and axisX.
struct CrossingPlane {
  std::vector<Eigen::Vector3f> points;
  Eigen::Vector3f normal;
  Eigen::Vector3f axisX;
  uint8_t type = kPlaneTypeNone;
  double quality = 1.0;
};

// The horizontal grid z = 0 over x = 0.05 i, i in [i0, i1], and y = 0.05 j, j in [0, 20]; the
// vertical grid x = 0.025 over y = y0 + 0.05 j, j in [0, rows), and z = 0.05 k + zOffset, k in
// [k0, k1]. The crossing line x = 0.025 passes between the horizontal grid's columns.
std::vector<Eigen::Vector3f> floorGrid(int i0, int i1) {
  std::vector<Eigen::Vector3f> points;
  for (int j = 0; j <= 20; ++j) {
    for (int i = i0; i <= i1; ++i) points.emplace_back(0.05f * i, 0.05f * j, 0.0f);
  }
  return points;
}
std::vector<Eigen::Vector3f> wallGrid(float y0, int rows, int k0, int k1, float zOffset) {
  std::vector<Eigen::Vector3f> points;
  for (int j = 0; j < rows; ++j) {
    for (int k = k0; k <= k1; ++k) points.emplace_back(0.025f, y0 + 0.05f * j, 0.05f * k + zOffset);
  }
  return points;
}
// The floor over x in [-0.5, 0.5] and a wall through it along the whole floor.
std::vector<Eigen::Vector3f> crossingFloor() { return floorGrid(-10, 10); }
std::vector<Eigen::Vector3f> crossingWall() { return wallGrid(0.0f, 21, -10, 9, 0.025f); }

// Candidates 0 and 1 over their own points: centre at the points' mean, inlier distance 0.01,
// extents and hull, each owning its inliers.
PlaneDetectionContext crossingContext(const CrossingPlane& a, const CrossingPlane& b) {
  std::vector<Eigen::Vector3f> positions = a.points;
  positions.insert(positions.end(), b.points.begin(), b.points.end());
  PlaneDetectionContext context;
  plane_scene::fillContext(context, positions, 0.05f);
  int32_t first = 0;
  for (const CrossingPlane* plane : {&a, &b}) {
    PlaneCandidate candidate;
    candidate.normal = plane->normal;
    candidate.axisZ = plane->normal;
    candidate.axisX = plane->axisX;
    candidate.axisY = plane->normal.cross(plane->axisX);
    candidate.type = plane->type;
    candidate.quality = plane->quality;
    candidate.inlierDistance = 0.01;
    candidate.index = static_cast<int32_t>(context.candidates.size());
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    for (std::size_t i = 0; i < plane->points.size(); ++i) {
      candidate.inliers.push_back(first + static_cast<int32_t>(i));
      sum += plane->points[i];
    }
    candidate.center = sum / static_cast<float>(plane->points.size());
    rebuildHull(candidate, context, true);
    context.candidates.push_back(candidate);
    claimPoints(context, candidate.index);
    first += static_cast<int32_t>(plane->points.size());
  }
  return context;
}

void cutWithDefaults(PlaneDetectionContext& context, int32_t minInliers) {
  const ReconstructionConfiguration& config = context.configuration;
  cutCrossingPlanes(context, 0, 1, config.planeConfidenceQualityBegin,
                    config.planeConfidenceQualityEnd, config.planeConfidencePointsSizeScale, 0.0,
                    minInliers);
}

const Eigen::Vector3f kUp = Eigen::Vector3f::UnitZ();
const Eigen::Vector3f kAlongX = Eigen::Vector3f::UnitX();
const Eigen::Vector3f kAlongY = Eigen::Vector3f::UnitY();

TEST(CutCrossingPlanesTest, PlanesThatOnlyTouchOrBarelyCrossAreLeftAlone) {
  struct Case {
    const char* name;
    int below;  // wall points 5 mm below the floor
  };
  const Case cases[] = {
      {"wall standing on the floor", 0},
      {"three wall points 5 mm below the floor", 3},
  };
  for (const Case& c : cases) {
    const CrossingPlane floor{crossingFloor(), kUp, kAlongX, kPlaneTypeHorizontalUp, 1.0};
    CrossingPlane wall{wallGrid(0.0f, 21, 0, 10, 0.0f), kAlongX, kAlongY, kPlaneTypeVertical,
                       1.0};
    for (int k = 0; k < c.below; ++k) wall.points.emplace_back(0.025f, 0.2f * k, -0.005f);
    PlaneDetectionContext context = crossingContext(floor, wall);
    const std::vector<PlaneCandidate> before = context.candidates;
    const std::vector<int32_t> owners = ownersOf(context);
    cutWithDefaults(context, 8);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(context.candidates[k].inliers, before[k].inliers) << c.name;
      EXPECT_EQ(context.candidates[k].quality, before[k].quality) << c.name;
      EXPECT_FALSE(context.candidates[k].hasCut()) << c.name;
    }
    EXPECT_EQ(ownersOf(context), owners) << c.name;
  }
}

// Floor a (z = 0, y in [0, 1]) and wall b (x = 0.025, normal +x) crossing it; b runs along the
// line from 1 - s to 3 - s, so the common stretch is s: a's share s, b's share s / 2.
TEST(CutCrossingPlanesTest, APlaneIsCutWhenItsShareOfTheCommonStretchReachesItsTypesShare) {
  struct Case {
    const char* name;
    uint8_t type;  // of a
    float stretch;  // s
    bool cut;
  };
  const Case cases[] = {
      {"up, 0.83", kPlaneTypeHorizontalUp, 0.83f, false},
      {"up, 0.87", kPlaneTypeHorizontalUp, 0.87f, true},
      {"down, 0.78", kPlaneTypeHorizontalDown, 0.78f, false},
      {"down, 0.82", kPlaneTypeHorizontalDown, 0.82f, true},
      {"vertical, 0.58", kPlaneTypeVertical, 0.58f, false},
      {"vertical, 0.62", kPlaneTypeVertical, 0.62f, true},
      {"no type, 0.48", kPlaneTypeNone, 0.48f, false},
      {"no type, 0.52", kPlaneTypeNone, 0.52f, true},
  };
  for (const Case& c : cases) {
    const CrossingPlane floor{crossingFloor(), kUp, kAlongX, c.type, 1.0};
    const CrossingPlane wall{wallGrid(1.0f - c.stretch, 41, -10, 9, 0.025f), kAlongX, kAlongY,
                             kPlaneTypeNone, 1.0};
    PlaneDetectionContext context = crossingContext(floor, wall);
    const std::vector<PlaneCandidate> before = context.candidates;
    cutWithDefaults(context, 8);
    const PlaneCandidate& a = context.candidates[0];
    EXPECT_EQ(a.hasCut(), c.cut) << c.name;
    EXPECT_FALSE(context.candidates[1].hasCut()) << c.name;
    EXPECT_EQ(context.candidates[1].inliers, before[1].inliers) << c.name;
    if (c.cut) {
      EXPECT_GT(a.quality, 0.0) << c.name;
      EXPECT_LT(a.inliers.size(), before[0].inliers.size()) << c.name;
      EXPECT_EQ(a.planeCoordinates.size(), a.inliers.size()) << c.name;
    } else {
      EXPECT_EQ(a.inliers, before[0].inliers) << c.name;
    }
  }
}

// The floor crossed by a wall along its whole length: both are cut. A plane with a type keeps
// the side facing along the other plane's normal (when that has a type); one without keeps the
// side reaching farther. The cut is carried by the candidates, so rebuilding ownership keeps it.
TEST(CutCrossingPlanesTest, TheKeptSideAndTheCutSurviveAnOwnershipRebuild) {
  struct Case {
    const char* name;
    uint8_t floorType;
    int floorFrom;  // the floor spans x in 0.05 x [floorFrom, floorFrom + 20]
    float wallSign;   // of the wall's normal along x
    float keptX;      // sign of x on the floor's kept side
  };
  const Case cases[] = {
      {"typed floor, wall facing +x", kPlaneTypeHorizontalUp, -10, 1.0f, 1.0f},
      {"typed floor, wall facing -x", kPlaneTypeHorizontalUp, -10, -1.0f, -1.0f},
      {"untyped floor reaching farther to +x", kPlaneTypeNone, -6, 1.0f, 1.0f},
      {"untyped floor reaching farther to -x", kPlaneTypeNone, -14, 1.0f, -1.0f},
  };
  for (const Case& c : cases) {
    const CrossingPlane floor{floorGrid(c.floorFrom, c.floorFrom + 20), kUp, kAlongX,
                              c.floorType, 1.0};
    const CrossingPlane wall{crossingWall(), c.wallSign * kAlongX, kAlongY, kPlaneTypeVertical,
                             1.0};
    PlaneDetectionContext context = crossingContext(floor, wall);
    cutWithDefaults(context, 8);
    rebuildOwnership(context);
    const PlaneCandidate& a = context.candidates[0];
    const PlaneCandidate& b = context.candidates[1];
    ASSERT_TRUE(a.hasCut() && b.hasCut()) << c.name;
    for (int32_t index : a.inliers) {
      EXPECT_GT((context.points[index].position.x() - 0.025f) * c.keptX, 0.0f) << c.name;
    }
    // The wall (typed) keeps its positive side: toward the typed floor's normal, and for the
    // untyped floor n_wall x (n_floor x n_wall), which is +z as well.
    for (int32_t index : b.inliers) EXPECT_GT(context.points[index].position.z(), 0.0f) << c.name;
    for (std::size_t i = 0; i < floor.points.size(); ++i) {
      const bool kept = (context.points[i].position.x() - 0.025f) * c.keptX > 0.0f;
      EXPECT_EQ(context.points[i].owner, kept ? 0 : -1) << c.name << " point " << i;
    }
    for (std::size_t i = floor.points.size(); i < context.points.size(); ++i) {
      EXPECT_EQ(context.points[i].owner, context.points[i].position.z() > 0.0f ? 1 : -1)
          << c.name;
    }
    // The hull reaches the crossing line and stays on the kept side.
    for (const Eigen::Vector3f& vertex : a.hullPoints) {
      EXPECT_GE((vertex - a.cutPoint).dot(a.cutNormal), -1e-5f) << c.name;
    }
  }
}

TEST(CutCrossingPlanesTest, AFailedCutReleasesTheLowerQuality) {
  struct Case {
    const char* name;
    double floorQuality;
    double wallQuality;
    int released;
  };
  const Case cases[] = {
      {"floor better", 2.0, 1.0, 1},
      {"wall better", 1.0, 2.0, 0},
      {"tie: b", 1.0, 1.0, 1},
  };
  for (const Case& c : cases) {
    const CrossingPlane floor{crossingFloor(), kUp, kAlongX, kPlaneTypeHorizontalUp,
                              c.floorQuality};
    const CrossingPlane wall{crossingWall(), kAlongX, kAlongY, kPlaneTypeVertical, c.wallQuality};
    PlaneDetectionContext context = crossingContext(floor, wall);
    const std::vector<PlaneCandidate> before = context.candidates;
    // No cut version holds this many inliers.
    cutWithDefaults(context, 10000);
    const int kept = 1 - c.released;
    EXPECT_EQ(context.candidates[c.released].quality, 0.0) << c.name;
    EXPECT_TRUE(context.candidates[c.released].inliers.empty()) << c.name;
    EXPECT_EQ(context.candidates[kept].quality, before[kept].quality) << c.name;
    EXPECT_EQ(context.candidates[kept].inliers, before[kept].inliers) << c.name;
    EXPECT_FALSE(context.candidates[kept].hasCut()) << c.name;
    for (int32_t index : before[kept].inliers) EXPECT_EQ(context.points[index].owner, kept);
  }
}

// The wall's axisX points down (na . axisX = -1, na . axisY = 0): the point on the line is found
// along axisX all the same, and the cut is the one of the mirrored frame.
TEST(CutCrossingPlanesTest, APointOnTheLineIsFoundWhicheverWayTheAxesPoint) {
  std::vector<std::vector<int32_t>> inliers;
  for (const float sign : {-1.0f, 1.0f}) {
    const CrossingPlane floor{crossingFloor(), kUp, kAlongX, kPlaneTypeHorizontalUp, 1.0};
    const CrossingPlane wall{crossingWall(), kAlongX, sign * kUp, kPlaneTypeVertical, 1.0};
    PlaneDetectionContext context = crossingContext(floor, wall);
    ASSERT_NEAR(context.candidates[1].axisY.dot(kUp), 0.0f, 1e-6f);
    cutWithDefaults(context, 8);
    EXPECT_TRUE(context.candidates[0].hasCut()) << sign;
    EXPECT_TRUE(context.candidates[1].hasCut()) << sign;
    EXPECT_TRUE(context.candidates[1].cutPoint.allFinite()) << sign;
    EXPECT_NEAR(context.candidates[1].cutPoint.z(), 0.0f, 1e-5f) << sign;
    inliers.push_back(context.candidates[0].inliers);
    inliers.push_back(context.candidates[1].inliers);
  }
  EXPECT_EQ(inliers[0], inliers[2]);
  EXPECT_EQ(inliers[1], inliers[3]);
}

TEST(ResolvePlanePairsTest, DropsOverlappingParallelPlanesCutsCrossingOnesAndRecordsPairs) {
  const auto resolve = [](PlaneDetectionContext& context) {
    const ReconstructionConfiguration& config = context.configuration;
    resolvePlanePairs(context, config.planeConfidenceQualityBegin, config.planeConfidenceQualityEnd,
                      config.planeConfidencePointsSizeScale, 0.0, 8, 0.5, false);
  };
  // Two pieces on top of each other: the weaker goes, nothing is recorded.
  PlaneDetectionContext stacked = piecesContext({0.0f, -1.0f}, {});
  stacked.candidates[1].quality = 2.0;
  resolve(stacked);
  EXPECT_EQ(stacked.candidates[0].quality, 0.0);
  EXPECT_TRUE(stacked.candidates[1].comparedSecondPass.empty());

  // A crossing pair is cut and each records the other's id.
  const CrossingPlane floor{crossingFloor(), kUp, kAlongX, kPlaneTypeHorizontalUp, 1.0};
  const CrossingPlane wall{crossingWall(), kAlongX, kAlongY, kPlaneTypeVertical, 1.0};
  PlaneDetectionContext crossing = crossingContext(floor, wall);
  crossing.candidates[0].id = 4;
  crossing.candidates[1].id = 6;
  resolve(crossing);
  EXPECT_TRUE(crossing.candidates[0].hasCut());
  EXPECT_TRUE(crossing.candidates[1].hasCut());
  EXPECT_EQ(crossing.candidates[0].comparedSecondPass, std::vector<int32_t>{6});
  EXPECT_EQ(crossing.candidates[1].comparedSecondPass, std::vector<int32_t>{4});

  // Compared before (ids in both second lists): skipped, left uncut.
  PlaneDetectionContext compared = crossingContext(floor, wall);
  compared.candidates[0].id = 4;
  compared.candidates[1].id = 6;
  compared.candidates[0].comparedSecondPass = {6};
  compared.candidates[1].comparedSecondPass = {4};
  resolve(compared);
  EXPECT_FALSE(compared.candidates[0].hasCut());
  EXPECT_FALSE(compared.candidates[1].hasCut());
  EXPECT_EQ(compared.candidates[0].comparedSecondPass, std::vector<int32_t>{6});
}

}  // namespace
}  // namespace velmar
