/*
 * Tests the re-finding of map points on small synthetic frames, along with the orientation gate,
 * the roll helper and the statistics text. A typical test adds features with known descriptors to
 * the fixture's frame, calls finish, places points near or away from them, and runs the search
 * through the fixture's refind helper or the oriented entry point directly. Distances are set by
 * flipping a chosen number of bits, so thresholds and ratios can be hit exactly. The searches
 * change both points and features, so tests that search more than once build new points or reset
 * the used flag where it matters.
 */
#include "engine/slam/map_point_refinding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <memory>
#include <ostream>
#include <vector>

#include "engine/slam/slam_test_support.h"

namespace velmar {
namespace {

using slam_test::FeatureFrame;
using slam_test::flipBits;
using Points = std::vector<std::shared_ptr<SDTrackingPoint>>;

// Defaults for tests that do not examine the limits themselves.
constexpr int kThreshold = 60;
constexpr float kRatio = 0.8f;

// View i gets level i and a centre with x = i, so a test can tell from matchedViewLevel and
// matchedViewCentre which view won. An empty list of views gives a point without observations,
// which can be found only through the second chance.
std::shared_ptr<SDTrackingPoint> trackedAt(float x, float y,
                                           const std::vector<std::vector<unsigned char>>& views,
                                           int level = 0) {
  auto point = std::make_shared<SDTrackingPoint>(MapPoint());
  point->pixProjected = TooN::makeVector(x, y);
  point->sceneLevel = level;
  for (std::size_t i = 0; i < views.size(); ++i) {
    PointObservation view;
    view.descriptor = views[i];
    view.viewCentre = TooN::makeVector(static_cast<float>(i), 0.0f, 0.0f);
    view.level = static_cast<int>(i);
    point->observations.push_back(view);
  }
  return point;
}

// The fixed seed gives the same descriptors on each run. Two independent random rows of 256 bits
// differ in about 128 of them, far above the threshold of 60, so unrelated features are not
// expected to match.
class RefindingTest : public ::testing::Test {
 protected:
  std::vector<unsigned char> descriptor(int length = 32) {
    return slam_test::randomDescriptor(random, length);
  }
  // Runs the plain variant and returns the total number of matches; the split by level stays in
  // found. Exclusive matching is on by default, so features taken in one call are not available to
  // the next unless their flag is reset.
  int refind(const Points& points, int radius = 8, bool fixedRange = true, bool exclusive = true,
             int threshold = kThreshold, float ratio = kRatio,
             const BaseLayer<unsigned char>* mask = nullptr) {
    // The search adds to the counts, so they must start from zero for the sum to describe this
    // call alone.
    found = {0, 0, 0, 0};
    refindMapPointsInKeyFrame(found, frame.frame, points, radius, threshold, ratio, fixedRange,
                              exclusive, mask);
    return found[0] + found[1] + found[2] + found[3];
  }

  std::mt19937 random{11};
  FeatureFrame frame;
  std::array<int, 4> found{};
};

// The feature lies 5 and 2 pixels from the prediction and 5 bits from the second view. It is the
// lone candidate, as the one at (100, 100) is far out of reach, so its ratio is close to 0. The
// first view is unrelated and stays above the threshold.
TEST_F(RefindingTest, AcceptedMatchWritesThePoint) {
  const std::vector<unsigned char> a = descriptor();
  frame.add(100.0f, 100.0f, descriptor());
  const auto feature = frame.add(305.0f, 202.0f, flipBits(a, 5), 1, 47.0);
  frame.finish();
  const auto point = trackedAt(300.0f, 200.0f, {descriptor(), a});
  // Set beforehand so that the check below shows the match clearing it.
  point->kltFound = true;
  EXPECT_EQ(refind({point}), 1);
  EXPECT_EQ(found[1], 1);
  EXPECT_TRUE(point->found);
  EXPECT_FALSE(point->kltFound);
  EXPECT_TRUE(feature->used);
  EXPECT_EQ(point->sceneLevel, 1);
  EXPECT_EQ(point->pixFound[0], 305.0f);
  EXPECT_EQ(point->pixFound[1], 202.0f);
  EXPECT_EQ(point->interestPoint.angle, 47.0);
  EXPECT_EQ(point->referenceObservation.descriptor, feature->descriptor);
  EXPECT_EQ(point->referenceObservation.level, 1);
  EXPECT_EQ(point->matchedViewCentre[0], 1.0f);  // the second view matched
  EXPECT_EQ(point->matchedViewLevel, 1);
}

// Offsets sit on the edge of the searched circle or one pixel beyond it.
struct RadiusCase {
  bool fixedRange;
  float offset;  // of the feature from the prediction, along x and then along y
  bool expectFound;
};

// Lets GoogleTest print a readable case in failure messages instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const RadiusCase& c) {
  return out << (c.fixedRange ? "fixed" : "scaled") << " offset " << c.offset;
}

class RefindingRadiusTest : public RefindingTest,
                            public ::testing::WithParamInterface<RadiusCase> {};

// Level 2 has scale 4: radius 8 searches 8 + 4 = 12 px with fixed range, 8 x 4 = 32 px without.
TEST_P(RefindingRadiusTest, LevelScaleSetsTheRadius) {
  const RadiusCase c = GetParam();
  const std::vector<unsigned char> a = descriptor();
  frame.add(300.0f + c.offset, 200.0f, a);
  frame.add(100.0f, 200.0f + c.offset, a);
  frame.finish();
  const auto alongX = trackedAt(300.0f, 200.0f, {a}, 2);
  const auto alongY = trackedAt(100.0f, 200.0f, {a}, 2);
  refind({alongX, alongY}, 8, c.fixedRange);
  EXPECT_EQ(alongX->found, c.expectFound);
  EXPECT_EQ(alongY->found, c.expectFound);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefindingRadiusTest,
                         ::testing::Values(RadiusCase{true, 12.0f, true},
                                           RadiusCase{true, -12.0f, true},
                                           RadiusCase{true, 13.0f, false},
                                           RadiusCase{true, -13.0f, false},
                                           RadiusCase{false, 32.0f, true},
                                           RadiusCase{false, -32.0f, true},
                                           RadiusCase{false, 33.0f, false}),
                         [](const ::testing::TestParamInfo<RadiusCase>& info) {
                           // Parameter names may not contain signs or spaces, so the sign is
                           // spelled out: a fixed offset of -12 becomes FixedMinus12.
                           return std::string(info.param.fixedRange ? "Fixed" : "Scaled") +
                                  (info.param.offset < 0 ? "Minus" : "Plus") +
                                  std::to_string(static_cast<int>(std::fabs(info.param.offset)));
                         });

// y plus the radius is negative, so only row 0 is scanned. The feature there is 40 pixels away and
// the circle test refuses it; the one in row 3 is not visited at all.
TEST_F(RefindingTest, PredictionFarAboveTheImageFindsNothing) {
  const std::vector<unsigned char> a = descriptor();
  frame.add(300.0f, 0.0f, a);
  frame.add(300.0f, 3.0f, a);
  frame.finish();
  const auto point = trackedAt(300.0f, -40.0f, {a});
  EXPECT_EQ(refind({point}), 0);
  EXPECT_FALSE(point->found);
}

// The first point marks the feature used, which leaves the second with no candidates although its
// descriptor matches perfectly.
TEST_F(RefindingTest, ExclusiveMarkingGivesTheFeatureToTheFirstPoint) {
  const std::vector<unsigned char> a = descriptor();
  frame.add(300.0f, 200.0f, a);
  frame.finish();
  const auto first = trackedAt(301.0f, 200.0f, {a});
  const auto second = trackedAt(299.0f, 201.0f, {a});
  EXPECT_EQ(refind({first, second}), 1);
  EXPECT_TRUE(first->found);
  EXPECT_FALSE(second->found);

  // Cleared by hand, as the search sets the flag but does not reset it.
  frame.frame->featurePoints[0]->used = false;
  EXPECT_EQ(refind({first, second}, 8, true, false), 2);  // not exclusive: both take it
  EXPECT_FALSE(frame.frame->featurePoints[0]->used);
}

// The bit counts are the descriptor distances of the two features, since each is made by flipping
// that many bits of the point's own descriptor.
struct DistanceCase {
  const char* name;
  int bestBits;
  int secondBits;  // < 0: no second candidate
  int threshold;
  float ratio;
  bool expectFound;
};

std::ostream& operator<<(std::ostream& out, const DistanceCase& c) { return out << c.name; }

class RefindingDistanceTest : public RefindingTest,
                              public ::testing::WithParamInterface<DistanceCase> {};

// Both features lie one pixel from the prediction, so both are candidates and only the distances
// decide. A best of 10 fails a threshold of 10 and passes 11; 20 against 40 is exactly 0.5, which
// fails a ratio of 0.5 and passes 0.51.
TEST_P(RefindingDistanceTest, ThresholdAndRatioAreStrict) {
  const DistanceCase c = GetParam();
  const std::vector<unsigned char> a = descriptor();
  frame.add(300.0f, 200.0f, flipBits(a, c.bestBits));
  if (c.secondBits >= 0) frame.add(302.0f, 200.0f, flipBits(a, c.secondBits));
  frame.finish();
  const auto point = trackedAt(301.0f, 200.0f, {a});
  refind({point}, 8, true, true, c.threshold, c.ratio);
  EXPECT_EQ(point->found, c.expectFound);
}

// The last case has no second distance, so 20 is divided by FLT_MAX and stays below even a ratio
// of 0.01.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefindingDistanceTest,
    ::testing::Values(DistanceCase{"BestEqualToThreshold", 10, -1, 10, 0.8f, false},
                      DistanceCase{"BestBelowThreshold", 10, -1, 11, 0.8f, true},
                      DistanceCase{"RatioEqual", 20, 40, 60, 0.5f, false},
                      DistanceCase{"RatioBelow", 20, 40, 60, 0.51f, true},
                      DistanceCase{"SingleCandidatePassesTheRatio", 20, -1, 60, 0.01f, true}),
    [](const ::testing::TestParamInfo<DistanceCase>& info) { return info.param.name; });

// longQuery and shortQuery share one position and one feature, so only the length of their own
// descriptor separates them. The truncated row adds 16 x 8 = 128 bits for its missing half, which
// is over the threshold of 60.
TEST_F(RefindingTest, DistanceLengthFollowsTheFirstQueryDescriptor) {
  const std::vector<unsigned char> long64 = descriptor(64);
  std::vector<unsigned char> tailChanged = long64;
  // Inverts the second half of the row while the first 32 bytes stay equal. The cast is needed
  // because ~ works on int.
  for (std::size_t i = 32; i < 64; ++i) tailChanged[i] = static_cast<unsigned char>(~tailChanged[i]);
  frame.add(300.0f, 200.0f, tailChanged);
  frame.add(100.0f, 100.0f, std::vector<unsigned char>(long64.begin(), long64.begin() + 16));
  frame.finish();

  const std::vector<unsigned char> head(long64.begin(), long64.begin() + 32);
  const auto shortQuery = trackedAt(300.0f, 200.0f, {head});  // 32 bytes: tail not compared
  const auto longQuery = trackedAt(300.0f, 200.0f, {long64});  // 64 bytes: 256 bits differ
  const auto truncatedFeature = trackedAt(100.0f, 100.0f, {head});  // 16 missing bytes differ
  refind({longQuery, shortQuery, truncatedFeature}, 8, true, false);
  EXPECT_FALSE(longQuery->found);
  EXPECT_TRUE(shortQuery->found);
  EXPECT_FALSE(truncatedFeature->found);
}

// Without observations the normal match has nothing to compare, so a find can come only from the
// reference descriptor. Its distance of 30 is below the second-chance limit, and the lone
// candidate passes the ratio.
TEST_F(RefindingTest, SecondChanceInThePlainVariantOnly) {
  const std::vector<unsigned char> reference = descriptor();
  frame.add(300.0f, 200.0f, flipBits(reference, 30), 2, 12.0);
  frame.finish();
  // Built anew for each call, because a search rewrites the flags and level of the point it gets.
  auto makePoint = [&] {
    auto point = trackedAt(301.0f, 200.0f, {});
    point->confirmedInlier = true;
    point->referenceObservation.descriptor = reference;
    // Differs from the feature's level 2, so the check below would notice if the second chance
    // overwrote the reference.
    point->referenceObservation.level = 3;
    return point;
  };
  const auto plain = makePoint();
  EXPECT_EQ(refind({plain}), 1);
  EXPECT_TRUE(plain->found);
  EXPECT_EQ(plain->sceneLevel, 2);
  EXPECT_EQ(plain->interestPoint.angle, 12.0);
  EXPECT_FALSE(frame.frame->featurePoints[0]->used);  // the second chance marks nothing
  EXPECT_EQ(plain->referenceObservation.descriptor, reference);
  EXPECT_EQ(plain->referenceObservation.level, 3);

  // Same point and a feature that is still free, yet the oriented variant stops at the missing
  // observations before it considers a second chance, and also withdraws the confirmed state.
  const auto oriented = makePoint();
  found = {0, 0, 0, 0};
  refindMapPointsWithOrientation(found, frame.frame, {oriented}, 8, kThreshold, kRatio, true, true,
                                 nullptr);
  EXPECT_FALSE(oriented->found);
  EXPECT_FALSE(oriented->confirmedInlier);

  // Being an inlier is not enough for a second chance, which asks for confirmedInlier. isInlier
  // starts as true so that its clearing can be seen.
  const auto unconfirmed = makePoint();
  unconfirmed->confirmedInlier = false;
  unconfirmed->isInlier = true;
  EXPECT_EQ(refind({unconfirmed}), 0);
  EXPECT_FALSE(unconfirmed->isInlier);
}

// Angles are in degrees; level selects the tolerance.
struct GateCase {
  const char* name;
  float viewRoll;
  float cameraRoll;
  float viewAngle;
  float featureAngle;
  int level;
  bool expectPass;
};

std::ostream& operator<<(std::ostream& out, const GateCase& c) { return out << c.name; }

class OrientationGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(OrientationGateTest, Passes) {
  const GateCase c = GetParam();
  EXPECT_EQ(passesOrientationGate(c.viewRoll, c.cameraRoll, c.viewAngle, c.featureAngle, c.level),
            c.expectPass);
}

// H = view roll - camera roll; I = view angle - feature angle (both wrapped to [0, 360));
// pass when I lies in [H - tol, H + tol) with wrap-around; tol 30 on levels 0-1, 180 above.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrientationGateTest,
    ::testing::Values(GateCase{"Aligned", 0, 0, 50, 50, 0, true},
                      GateCase{"LowerEdgeInclusive", 100, 0, 70, 0, 1, true},
                      GateCase{"UpperEdgeExclusive", 100, 0, 130, 0, 0, false},
                      GateCase{"JustInsideUpper", 100, 0, 129.5f, 0, 0, true},
                      GateCase{"Outside", 100, 0, 20, 0, 0, false},
                      GateCase{"WrappedWindowLowSide", 10, 0, 350, 0, 0, true},
                      GateCase{"WrappedWindowHighSide", 350, 0, 15, 0, 1, true},
                      GateCase{"WrappedWindowOutside", 10, 0, 300, 0, 0, false},
                      GateCase{"NegativeDifferencesWrap", 0, 20, 10, 40, 0, true},
                      GateCase{"CoarseLevelPassesAll", 0, 0, 180, 0, 2, true},
                      GateCase{"CoarseLevelPassesAllToo", 90, 10, 300, 5, 3, true}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.name; });

// The second call has a length of about 1.4e-7, below the guard, so it gives 0 instead of the 45
// degrees its direction would suggest. The negative sine checks that -90 is turned into 270.
TEST(OrientationRollTest, RollDegreesWithItsGuard) {
  EXPECT_EQ(rollDegrees(0.0f, 0.0f), 0.0f);
  EXPECT_EQ(rollDegrees(1e-7f, 1e-7f), 0.0f);
  EXPECT_NEAR(rollDegrees(1.0f, 0.0f), 90.0f, 1e-4f);
  EXPECT_NEAR(rollDegrees(-1.0f, 0.0f), 270.0f, 1e-4f);
  EXPECT_NEAR(rollDegrees(0.0f, -1.0f), 180.0f, 1e-4f);
}

// The camera roll comes out as 90, so h = 0 - 90 + 360 = 270 and the window is [240, 300). The
// passing view angle is (100 + 270) mod 360 = 10, for which i = 10 - 100 + 360 = 270. The other
// view has angle 100, so i = 0 and falls outside.
TEST_F(RefindingTest, OrientationVariantGatesEachViewByTheRoll) {
  const std::vector<unsigned char> a = descriptor();
  frame.add(300.0f, 200.0f, a, 0, 100.0);
  frame.finish();
  // The frame rolled by 90 degrees about the optical axis.
  frame.frame.setCamFromWorld(
      TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(0.0f, 0.0f, -std::numbers::pi_v<float> / 2)),
                       TooN::makeVector(0.0f, 0.0f, 0.0f)));
  // Takes the same matrix entries as the search does, so the expected angle follows its sign
  // convention.
  const float cameraRoll = rollDegrees(frame.frame.camFromWorld().get_rotation().get_matrix()(0, 1),
                                       frame.frame.camFromWorld().get_rotation().get_matrix()(0, 0));
  auto pointWithViewAngle = [&](float angle) {
    auto point = trackedAt(300.0f, 200.0f, {a});
    point->observations[0].orientation = angle;
    return point;
  };
  // View roll 0: H = 360 - camera roll; the feature angle 100 must sit within 30 of it.
  const float passing = std::fmod(100.0f + (360.0f - cameraRoll), 360.0f);
  const auto inside = pointWithViewAngle(passing);
  const auto outside = pointWithViewAngle(std::fmod(passing + 90.0f, 360.0f));
  found = {0, 0, 0, 0};
  // Both points have the same position and descriptor, so the gate alone makes the difference.
  // Matching is not exclusive, so neither point can block the other.
  refindMapPointsWithOrientation(found, frame.frame, {outside, inside}, 8, kThreshold, kRatio, true,
                                 false, nullptr);
  EXPECT_TRUE(inside->found);
  EXPECT_FALSE(outside->found);
}

// The left half of the mask is 100, inside the accepted range, and the right half is 20, below it.
// The feature at x = 100 therefore stays a candidate and the one at x = 400 drops out.
TEST_F(RefindingTest, MaskSelectsCandidatesUnlessItsSizeDiffers) {
  const std::vector<unsigned char> a = descriptor();
  const std::vector<unsigned char> b = descriptor();
  frame.add(100.0f, 100.0f, a);
  frame.add(400.0f, 300.0f, b);
  frame.finish();
  Layer<unsigned char> mask(640, 480);
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) mask.row(y)[x] = x < 320 ? 100 : 20;
  }
  // Gives fresh points for each run, so the results of the masked search cannot leak into the
  // unmasked one.
  auto points = [&] { return Points{trackedAt(100.0f, 100.0f, {a}), trackedAt(400.0f, 300.0f, {b})}; };
  const Points masked = points();
  refind(masked, 8, true, false, kThreshold, kRatio, &mask);
  EXPECT_TRUE(masked[0]->found);
  EXPECT_FALSE(masked[1]->found);

  // Its size differs from the frame's, so its contents play no part and both features are
  // candidates again.
  const Layer<unsigned char> otherSize(320, 240);
  const Points unmasked = points();
  refind(unmasked, 8, true, false, kThreshold, kRatio, &otherSize);
  EXPECT_TRUE(unmasked[0]->found);
  EXPECT_TRUE(unmasked[1]->found);
}

// Every case must end as not found without reading outside a table or list.
TEST_F(RefindingTest, BadInputGivesNoCandidates) {
  const std::vector<unsigned char> a = descriptor();
  frame.add(300.0f, 200.0f, a);
  frame.finish();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN and infinity fail the finite checks, 3e9 exceeds the pixel limit, and the levels 7 and -1
  // have no entry in the frame's level list.
  const Points points = {trackedAt(nan, 200.0f, {a}), trackedAt(300.0f, inf, {a}),
                         trackedAt(3e9f, -3e9f, {a}), trackedAt(300.0f, 200.0f, {a}, 7),
                         trackedAt(300.0f, 200.0f, {a}, -1)};
  EXPECT_EQ(refind(points, 8, true, false), 0);
  // The radius is scaled in double, so this large value cannot overflow an int before it is
  // checked.
  EXPECT_EQ(refind(points, 1 << 30, false, false), 0);

  // The search needs at least one table entry per image row and gives up on a shorter table.
  frame.frame->rowBegin.resize(100);  // a row table shorter than the image
  EXPECT_EQ(refind({trackedAt(300.0f, 200.0f, {a})}), 0);

  FeatureFrame empty;
  empty.finish();
  std::array<int, 4> counts{};
  // The null entry must be skipped without disturbing the point before it.
  const Points one = {trackedAt(300.0f, 200.0f, {a}), nullptr};
  refindMapPointsInKeyFrame(counts, empty.frame, one, 8, kThreshold, kRatio, true, true, nullptr);
  EXPECT_FALSE(one[0]->found);

  KeyFrame bare;  // no levels, no camera, no features
  refindMapPointsInKeyFrame(counts, bare, one, 8, kThreshold, kRatio, true, true, nullptr);
  // The oriented variant reads the frame's pose before it visits any point, so this call also
  // covers a frame whose pose was not set here.
  refindMapPointsWithOrientation(counts, bare, one, 8, kThreshold, kRatio, true, true, nullptr);
  EXPECT_FALSE(one[0]->found);
}

// The first text has 40 + 20 = 60 finds out of 100 attempts, hence 0.6, and 30 + 10 = 40 inliers
// among them, hence 0.667.
TEST(FormatLevelStatsTest, ThreeSignificantDigits) {
  EXPECT_EQ(formatLevelStats(100, 40, 30, 20, 10),
            "klt-inl: 30/40, desc-inl: 10/20 (of 100 att.) , fnd-r: 0.6 inl-r: 0.667");
  EXPECT_EQ(formatLevelStats(3, 1, 1, 1, 0),
            "klt-inl: 1/1, desc-inl: 0/1 (of 3 att.) , fnd-r: 0.667 inl-r: 0.5");
  // Ratios over nothing read 0 rather than inf or nan.
  EXPECT_EQ(formatLevelStats(0, 0, 0, 0, 0),
            "klt-inl: 0/0, desc-inl: 0/0 (of 0 att.) , fnd-r: 0 inl-r: 0");
  // Attempts without a find: the found ratio is a true 0 / 5, while the inlier ratio needs its own
  // guard against division by zero.
  EXPECT_EQ(formatLevelStats(5, 0, 0, 0, 0),
            "klt-inl: 0/0, desc-inl: 0/0 (of 5 att.) , fnd-r: 0 inl-r: 0");
}

}  // namespace
}  // namespace velmar
