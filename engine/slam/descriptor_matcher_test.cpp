/*
 * Checks how a descriptor matcher turns a window's points and the previous frame's list into the
 * ordered candidates for one frame, and how it builds the search mask and rectangle from them.
 * Tests without a window hand points over through setCandidates and call a single step, such as
 * suppressCrowded or buildSearchMask, directly. The fixture tests put points into a hand-made map,
 * update the window and run the whole of selectCandidates under different flags. The camera model
 * has to be set first, because the grids take their size from it. The expected values are worked
 * out from a pinhole camera with focal length 500 and points 4 m away.
 */
#include "engine/slam/descriptor_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/configuration/cv_config.h"
#include "engine/frame/shared_tracking_image.h"
#include "engine/slam/sliding_window.h"
#include "engine/slam/slam_test_support.h"

namespace velmar {
namespace {

using slam_test::HandMap;
using PointList = std::vector<std::shared_ptr<SDTrackingPoint>>;
using TooN::makeVector;

constexpr float kFocal = 500.0f;
constexpr float kDepth = 4.0f;

CameraModel_<float> vga() { return patch_tracker_test::pinholeCamera(640, 480, kFocal); }

// Inverts the pinhole projection for a camera at the origin looking along +z with its centre at
// (320, 240). Pixel (420, 240) at depth 4 gives (100 / 500 * 4, 0, 4) = (0.8, 0, 4).
TooN::Vector<3, float> worldAtPixel(float u, float v, float depth = kDepth) {
  return makeVector((u - 320.0f) / kFocal * depth, (v - 240.0f) / kFocal * depth, depth);
}

// A point outside any window whose map point stays alive for the test program.
std::shared_ptr<SDTrackingPoint> loosePoint(float u, float v) {
  // Allocated once and never deleted, so no destructor runs at program exit; each call adds one
  // handle, which keeps that map point from expiring.
  static std::vector<MapPoint>* alive = new std::vector<MapPoint>;
  MapPoint mapPoint;
  alive->push_back(mapPoint);
  mapPoint.setWorldPos(worldAtPixel(u, v));
  auto point = std::make_shared<SDTrackingPoint>(mapPoint);
  // Position and pixel are both filled in by hand because several tests call suppressCrowded or
  // buildSearchMask without selectCandidates, and nothing else would have projected the point by
  // then.
  point->worldPos = worldAtPixel(u, v);
  point->pixProjected = makeVector(u, v);
  return point;
}

TEST(DescriptorMatcherGridTest, GridFollowsTheCameraSize) {
  struct Case {
    int width, height, cellsX, cellsY;
    float cellWidth, cellHeight;
    int limit;
  };
  // The longer side gets 16 cells and the shorter one its share: 1280x720 gives 80 px cells and
  // 720 / 80 = 9 rows. The limits equal 500 divided by the number of cells, rounded up: 500 / 192
  // gives 3, 500 / 256 gives 2 and 500 / 144 gives 4.
  const Case cases[] = {{640, 480, 16, 12, 40.0f, 40.0f, 3},
                        {480, 640, 12, 16, 40.0f, 40.0f, 3},
                        {500, 500, 16, 16, 31.25f, 31.25f, 2},
                        {1280, 720, 16, 9, 80.0f, 80.0f, 4}};
  for (const Case& c : cases) {
    DescriptorMatcher matcher(nullptr, true);
    matcher.setCameraModel(patch_tracker_test::pinholeCamera(c.width, c.height, kFocal), 1.0f);
    EXPECT_EQ(matcher.cellsX(), c.cellsX) << c.width << "x" << c.height;
    EXPECT_EQ(matcher.cellsY(), c.cellsY) << c.width << "x" << c.height;
    EXPECT_FLOAT_EQ(matcher.cellWidth(), c.cellWidth);
    EXPECT_FLOAT_EQ(matcher.cellHeight(), c.cellHeight);
    EXPECT_EQ(matcher.cellLimit(), c.limit);
    EXPECT_EQ(matcher.indexGrid().width, c.width);
    EXPECT_EQ(matcher.indexGrid().height, c.height);
  }
  // The four quotas add up to 500, the same total that the quota mode fills in a later test.
  EXPECT_EQ(DescriptorMatcher::levelQuotas(), (std::array<int, 4>{305, 76, 95, 24}));
}

TEST(DescriptorMatcherGridTest, RebuildsOnlyOnASizeChange) {
  DescriptorMatcher matcher(nullptr, true);
  matcher.setCameraModel(vga(), 1.0f);
  EXPECT_EQ(matcher.gridRebuildCount(), 1);
  // A nonzero stamp serves as a marker: it survives a call that keeps the grids and goes back to 0
  // when they are rebuilt.
  matcher.setPassStamp(9);
  matcher.setCameraModel(vga(), 2.0f);  // same size: grids kept, scale taken
  EXPECT_EQ(matcher.gridRebuildCount(), 1);
  EXPECT_EQ(matcher.passStamp(), 9);
  EXPECT_EQ(matcher.imageScale(), 2.0f);
  matcher.setCameraModel(patch_tracker_test::pinholeCamera(640, 400, kFocal), 1.0f);
  EXPECT_EQ(matcher.gridRebuildCount(), 2);
  EXPECT_EQ(matcher.passStamp(), 0);
  EXPECT_EQ(matcher.cellsY(), 10);
  matcher.setCameraModel(CameraModel_<float>(), 1.0f);  // size 0: grids untouched
  EXPECT_EQ(matcher.gridRebuildCount(), 2);
  // The height is still that of the 640x400 camera, so a model without a size leaves the last
  // usable grids in place.
  EXPECT_EQ(matcher.indexGrid().height, 400);
}

TEST(DescriptorMatcherStatisticsTest, TrackingCountsFollowTheOutcome) {
  struct Case {
    int count, regression;
    bool inlier;
    int expectedCount, expectedRegression;
    double expectedScore;
  };
  // An inlier counts up from max(count, 0) and clears the regressions, so -3 becomes 1. A miss
  // counts down from min(count, 0) and adds a regression, so 5 becomes -1. The score is the new
  // count over 40, clamped to [-1, 1]: 1 / 40 = 0.025, -3 / 40 = -0.075, and 46 / 40 is cut to 1.
  const Case cases[] = {{-3, 3, true, 1, 0, 0.025},   {39, 0, true, 40, 0, 1.0},
                        {45, 0, true, 46, 0, 1.0},    {0, 0, true, 1, 0, 0.025},
                        {5, 0, false, -1, 1, -0.025}, {-2, 2, false, -3, 3, -0.075},
                        {-45, 45, false, -46, 46, -1.0}};
  for (const Case& c : cases) {
    DescriptorMatcher matcher(nullptr, true);
    matcher.setCameraModel(vga(), 1.0f);
    auto point = loosePoint(100.0f, 100.0f);
    point->trackingCount = c.count;
    point->trackingRegressionCount = c.regression;
    point->isInlier = c.inlier;
    matcher.setCandidates({point});
    // loosePoint sets neither a normal nor an observation, so the view-angle test is skipped here
    // to keep it from influencing the counts.
    matcher.selectCandidates(TooN::SE3<float>(), SkipViewAngleTest, false);
    EXPECT_EQ(point->trackingCount, c.expectedCount) << c.count;
    EXPECT_EQ(point->trackingRegressionCount, c.expectedRegression) << c.count;
    EXPECT_DOUBLE_EQ(point->scoreTrackingCount, c.expectedScore) << c.count;
  }
  // A reset clears the list without a statistics step.
  DescriptorMatcher matcher(nullptr, true);
  matcher.setCameraModel(vga(), 1.0f);
  auto point = loosePoint(100.0f, 100.0f);
  point->isInlier = true;
  matcher.setCandidates({point});
  matcher.selectCandidates(TooN::SE3<float>(), 0, true);
  EXPECT_EQ(point->trackingCount, 0);
  EXPECT_TRUE(matcher.candidates().empty());
}

TEST(DescriptorMatcherViewAngleTest, NormalsObservationsAndTheReferenceView) {
  const double deg = M_PI / 180.0;
  // The point sits at (0, 0, 4); the camera at the origin looks at it along +z.
  const auto rotatedAway = [&](double degrees) {
    // Zero degrees gives (0, 0, -1), which faces the camera squarely; the angle is therefore the
    // one between the normal and the direction from the point to the camera.
    return makeVector(static_cast<float>(std::sin(degrees * deg)), 0.0f,
                      static_cast<float>(-std::cos(degrees * deg)));
  };
  // The centres lie on a circle of radius 4 around the point: 0 degrees gives the origin itself,
  // 60 degrees gives about (3.46, 0, 2).
  const auto viewFrom = [&](double degrees) {  // a centre 4 m away seen at that angle
    return makeVector(static_cast<float>(4.0 * std::sin(degrees * deg)), 0.0f,
                      static_cast<float>(4.0 - 4.0 * std::cos(degrees * deg)));
  };
  struct Case {
    const char* name;
    TooN::Vector<3, float> normal;
    std::vector<double> observationAngles;
    bool confirmed;
    double referenceAngle;
    bool passes;
  };
  // The sources of evidence exclude each other. A normal decides alone, so the close view in the
  // first case does not rescue it. Without a normal a confirmed inlier is judged by its reference
  // view only, and an unconfirmed point needs just one observation that is close enough, which no
  // observations at all cannot provide.
  const Case cases[] = {
      {"normal at 75 degrees, close view", rotatedAway(75.0), {0.0}, false, 0.0, false},
      {"normal at 60 degrees", rotatedAway(60.0), {}, false, 0.0, true},
      {"no normal, one view within 40", TooN::Zeros, {60.0, 30.0}, false, 0.0, true},
      {"no normal, views beyond 40", TooN::Zeros, {45.0, -50.0}, false, 0.0, false},
      {"no normal, no views", TooN::Zeros, {}, false, 0.0, false},
      {"reference view close, observations far", TooN::Zeros, {60.0}, true, 10.0, true},
      {"reference view far, observation close", TooN::Zeros, {0.0}, true, 50.0, false},
  };
  for (const Case& c : cases) {
    auto point = loosePoint(320.0f, 240.0f);
    point->normal = c.normal;
    for (double angle : c.observationAngles) {
      PointObservation observation;
      observation.viewCentre = viewFrom(angle);
      point->observations.push_back(observation);
    }
    point->confirmedInlier = c.confirmed;
    point->referenceObservation.viewCentre = viewFrom(c.referenceAngle);
    // All three flags start set, so a failed test has to clear each of them and a passed one has
    // to leave each alone.
    point->isInlier = point->found = point->isVisible = true;
    EXPECT_EQ(DescriptorMatcher::passesViewAngleTest(*point, TooN::Zeros), c.passes) << c.name;
    EXPECT_EQ(point->isInlier, c.passes) << c.name;
    EXPECT_EQ(point->found, c.passes) << c.name;
    EXPECT_EQ(point->isVisible, c.passes) << c.name;
  }
}

// One key frame at the origin; the test places points at chosen pixels and levels, each
// observed from the key frame.
class DescriptorMatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hand.addKeyFrame(0.0f);
    hand.addKeyFrame(6.0f);  // far away: only in the window when all key frames are used
    // Needed before any selection: without a camera size the matcher yields no candidates, as the
    // last test shows.
    matcher.setCameraModel(vga(), 1.0f);
  }

  // The observation from the first key frame gives the view-angle test a view to compare with, so
  // a point placed here passes unless the test gives it an unfavourable normal. Tests add all
  // their points first and then call centreWindow, which lets the window gather them.
  MapPoint addPoint(float u, float v, int level = 0, float response = 1.0f) {
    const MapPoint point = hand.addPoint(worldAtPixel(u, v), response, level);
    hand.observe(hand.keyFrames[0], point, slam_test::randomDescriptor(hand.random), level);
    return point;
  }
  // Points on a regular raster over the image.
  void addRaster(int columns, int rows, int level = 0) {
    for (int j = 0; j < rows; ++j) {
      for (int i = 0; i < columns; ++i) {
        // Points sit at the centres of equal tiles inside an 8 px margin. With 48 columns the step
        // is 624 / 48 = 13 px and the first column lies at u = 14.5.
        addPoint(8.0f + 624.0f * (static_cast<float>(i) + 0.5f) / static_cast<float>(columns),
                 8.0f + 464.0f * (static_cast<float>(j) + 0.5f) / static_cast<float>(rows), level);
      }
    }
  }
  void centreWindow() {
    window.setReferencePose(HandMap::poseAt(0.0f));
    window.update();
  }
  std::shared_ptr<SDTrackingPoint> pointOf(const MapPoint& point) {
    // Keeps the map held for reading while the window looks the point up.
    MapReader reader(hand.map);
    return window.trackingPointOf(point);
  }
  static int countAtLevel(const PointList& list, int level) {
    return static_cast<int>(std::count_if(list.begin(), list.end(), [&](const auto& point) {
      return point->sceneLevel == level;
    }));
  }

  // The declaration order matters: the window takes the address of the map and the matcher that of
  // the window, so each must be built after, and destroyed before, the one it points to.
  HandMap hand;
  SlidingWindow window{&hand.map};
  DescriptorMatcher matcher{&window, true};
  const TooN::SE3<float> pose = HandMap::poseAt(0.0f);
};

TEST_F(DescriptorMatcherTest, GridSelectionSpreadsUnderCellLimitsAndLevelQuotas) {
  addRaster(48, 36);  // 1728 level-0 points, 9 per cell
  addRaster(16, 12, 1);
  centreWindow();
  matcher.selectCandidates(pose, 0, false);
  const PointList& list = matcher.candidates();
  EXPECT_EQ(countAtLevel(list, 0), 305);  // 192 cells x 3 would allow more
  EXPECT_EQ(countAtLevel(list, 1), 76);
  // Rebuilds the occupancy from the projected pixels instead of asking the matcher, using the 16 x
  // 12 grid of 40 px cells.
  std::vector<int> perCell(16 * 12, 0);
  for (const auto& point : list) {
    if (point->sceneLevel != 0) continue;
    // Row times 16 plus column: pixel (100, 50) falls in row 1, column 2, which is cell 18.
    const int cell = static_cast<int>(point->pixProjected[1] / 40.0f) * 16 +
                     static_cast<int>(point->pixProjected[0] / 40.0f);
    ++perCell[static_cast<std::size_t>(cell)];
  }
  EXPECT_LE(*std::max_element(perCell.begin(), perCell.end()), 3);
  // 305 points at no more than 3 per cell occupy at least 102 cells, so this bound must hold
  // whenever the two checks above do.
  EXPECT_GE(std::count_if(perCell.begin(), perCell.end(), [](int n) { return n > 0; }), 100);
  // Dropped points lose their flags.
  for (const auto& point : window.trackingPointList()) {
    if (std::find(list.begin(), list.end(), point) == list.end()) {
      EXPECT_FALSE(point->found);
    }
  }
}

TEST_F(DescriptorMatcherTest, PreviousInlierPrecedesAnEqualNonInlier) {
  const MapPoint a = addPoint(100.0f, 100.0f, 0, 5.0f);
  const MapPoint b = addPoint(300.0f, 100.0f, 0, 1.0f);
  centreWindow();
  // The list is empty before this call, so neither point gains a tracking score and the strengths,
  // 5 against 1, decide the order.
  matcher.selectCandidates(pose, 0, false);
  ASSERT_EQ(matcher.candidates().size(), 2u);
  EXPECT_EQ(matcher.candidates()[0].get(), pointOf(a).get());  // stronger first
  // b was an inlier in the last frame; a, not in the last list, carries the score b reaches.
  for (const auto& point : matcher.candidates()) point->isInlier = false;
  pointOf(b)->isInlier = true;
  // The next call raises b's count from 0 to 1, a score of 1 / 40 = 0.025. This value makes the
  // tracking scores tie, so that only the inlier flag and the strength can separate the two.
  pointOf(a)->scoreTrackingCount = 0.025;
  matcher.setCandidates({pointOf(b)});
  matcher.selectCandidates(pose, 0, false);
  ASSERT_EQ(matcher.candidates().size(), 2u);
  EXPECT_EQ(pointOf(a)->scoreTrackingCount, pointOf(b)->scoreTrackingCount);
  // On equal tracking scores the inlier flag outranks the strength, so b comes first although a is
  // five times stronger.
  EXPECT_EQ(matcher.candidates()[0].get(), pointOf(b).get());
}

TEST_F(DescriptorMatcherTest, QuotaModeLimitsCoarsePointsByThePreviousCoarseInliers) {
  addRaster(20, 10, 2);  // 200 coarse points
  addRaster(30, 20, 0);  // 600 fine points
  centreWindow();
  PointList previous;
  const PointList all = window.trackingPointList();
  for (const auto& point : all) {
    // Collects 30 of the 200 coarse points, in window order, to play the inliers of the previous
    // frame.
    if (point->sceneLevel == 2 && previous.size() < 30) {
      point->isInlier = true;
      previous.push_back(point);
    }
  }
  // Ten of the coarse inliers fail the view-angle test now; they still count for the quota.
  for (std::size_t i = 0; i < 10; ++i) previous[i]->normal = makeVector(0.0f, 0.0f, 1.0f);
  // The first ten entries now have a normal that faces away from the camera, so only entries 10 to
  // 29 can be carried over.
  matcher.setCandidates(previous);
  matcher.selectCandidates(pose, LevelQuotas, false);
  const PointList& list = matcher.candidates();
  // The loop below indexes the first 20 entries, so a shorter list has to end the test here.
  ASSERT_GE(list.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(list[i].get(), previous[i + 10].get());  // kept first
  // The 150 coarse places are reduced by all 30 previous inliers, not just the 20 that survive:
  // 120 new coarse points join the 20 kept ones, 140 in all.
  EXPECT_EQ(countAtLevel(list, 2), 20 + (150 - 30));
  // With 140 coarse points, the remaining 360 places go to fine points, of which 600 are
  // available.
  EXPECT_EQ(list.size(), 500u);
}

TEST_F(DescriptorMatcherTest, WindowModeTakesEverythingUsable) {
  addRaster(30, 20);
  addPoint(320.0f, 240.0f);
  centreWindow();
  auto outside = loosePoint(50.0f, 60.0f);  // an inlier the window does not hold
  outside->isInlier = true;
  auto behind = loosePoint(50.0f, 60.0f);
  // The depth becomes negative while pixProjected still names a pixel inside the image, so the
  // point can only be rejected by projecting its world position again.
  behind->worldPos = makeVector(0.0f, 0.0f, -1.0f);
  behind->isInlier = true;
  matcher.setCandidates({outside, behind});
  matcher.selectCandidates(pose, TakeWindowPoints, false);
  const PointList& list = matcher.candidates();
  // 600 raster points, the one at the image centre and the inlier from outside the window make
  // 602.
  EXPECT_EQ(list.size(), 602u);  // no budget; the unusable inlier is dropped
  EXPECT_EQ(list.front().get(), outside.get());
  EXPECT_FALSE(behind->isInlier);
}

TEST_F(DescriptorMatcherTest, FlagsForTheViewTestAndTheWindow) {
  const MapPoint sideways = addPoint(200.0f, 200.0f);
  centreWindow();
  // Pixel (200, 200) lies at (-0.96, -0.32, 4), so this normal makes about 76.5 degrees with the
  // direction to the camera, beyond the 75 degrees that the view-angle cases already reject.
  pointOf(sideways)->normal = makeVector(1.0f, 0.0f, 0.0f);
  matcher.selectCandidates(pose, 0, false);
  EXPECT_TRUE(matcher.candidates().empty());
  matcher.selectCandidates(pose, SkipViewAngleTest, false);
  EXPECT_EQ(matcher.candidates().size(), 1u);

  EXPECT_EQ(window.keyFrameSet().size(), 2u);  // both within the pose neighbours
  const TooN::SE3<float> moved = HandMap::poseAt(0.5f);
  // The flag makes the call pass its own pose on to the window as the new reference pose.
  matcher.selectCandidates(moved, UpdateWindowPose | SkipViewAngleTest, false);
  EXPECT_EQ(window.referencePose().get_translation(), moved.get_translation());
  matcher.selectCandidates(moved, UseAllKeyFrames, false);
  EXPECT_EQ(window.keyFrameSet().size(), 2u);
}

TEST_F(DescriptorMatcherTest, CrowdingOnlyWithQuotas) {
  // Pairs of points one pixel apart: the second of each pair is crowded out.
  for (int i = 0; i < 15; ++i) {  // one pair per grid cell
    // For i = 0 the pair falls in pixel columns 50 and 49, both inside the grid cell from 40 to
    // 79. Two points per cell stay under the limit of 3, so grid mode has no other reason to drop
    // one.
    const float u = 50.0f + 40.0f * static_cast<float>(i);
    addPoint(u + 0.2f, 200.5f, 0, 2.0f);
    addPoint(u - 0.8f, 200.5f, 0, 1.0f);  // column x - 1 of the stronger point
  }
  centreWindow();
  matcher.selectCandidates(pose, SuppressCrowded, false);  // grid mode: no crowding pass
  EXPECT_EQ(matcher.candidates().size(), 30u);
  // The reset empties the list of 30 left by the call above, so this selection also starts without
  // previous candidates.
  matcher.selectCandidates(pose, LevelQuotas | SuppressCrowded, true);
  EXPECT_EQ(matcher.candidates().size(), 15u);
  // The stronger point of each pair (strength normalised to 1) comes first and stays.
  for (const auto& point : matcher.candidates()) EXPECT_EQ(point->scoreStrength, 1.0);
}

TEST(DescriptorMatcherCrowdingTest, SmallExtentsClaimTheRowAboveAndTheColumnLeft) {
  struct Case {
    const char* name;
    float dx, dy;
    bool dropped;
  };
  // A kept point at pixel (100, 100) claims (99, 100) and (99, 99) but not its own pixel. A second
  // point on a claimed pixel is dropped, while one on the same pixel, or two columns to the left,
  // stays.
  const Case cases[] = {{"same pixel", 0.0f, 0.0f, false},     {"left", -1.0f, 0.0f, true},
                        {"left and up", -1.0f, -1.0f, true},   {"up", 0.0f, -1.0f, false},
                        {"right", 1.0f, 0.0f, false},          {"two left", -2.0f, 0.0f, false},
                        {"left and down", -1.0f, 1.0f, false}};
  for (const Case& c : cases) {
    DescriptorMatcher matcher(nullptr, true);
    matcher.setCameraModel(vga(), 1.0f);
    auto first = loosePoint(100.5f, 100.5f);
    auto second = loosePoint(100.5f + c.dx, 100.5f + c.dy);
    matcher.setCandidates({first, second});
    matcher.suppressCrowded();
    EXPECT_EQ(matcher.candidates().size(), c.dropped ? 1u : 2u) << c.name;
    EXPECT_EQ(matcher.candidates().front().get(), first.get()) << c.name;
  }
  // The stamp wraps at 16 bits without clearing the grid.
  DescriptorMatcher matcher(nullptr, true);
  matcher.setCameraModel(vga(), 1.0f);
  // The next pass gets 65535, the largest 16-bit value, and the one after it wraps to 0.
  matcher.setPassStamp(65534);
  matcher.setCandidates({loosePoint(100.5f, 100.5f)});
  matcher.suppressCrowded();
  EXPECT_EQ(matcher.passStamp(), 65535);
  // Pixel (99, 100) is one of the two that the point at (100, 100) claims, so it carries the stamp
  // of this pass.
  EXPECT_EQ(matcher.indexGrid().row(100)[99], 65535);
  matcher.setCandidates({loosePoint(300.5f, 300.5f)});
  matcher.suppressCrowded();
  EXPECT_EQ(matcher.passStamp(), 0);
  // The mark of the earlier pass is still there: passes are told apart by their stamp, so old
  // marks need no clearing.
  EXPECT_EQ(matcher.indexGrid().row(100)[99], 65535);
}

TEST(DescriptorMatcherMaskTest, MaskAndRectangle) {
  DescriptorMatcher matcher(nullptr, true);
  matcher.setCameraModel(vga(), 1.0f);
  PointList list;
  for (int i = 0; i < 12; ++i) {
    list.push_back(loosePoint(100.0f + 30.0f * static_cast<float>(i), 50.0f + 20.0f * static_cast<float>(i)));
  }
  matcher.setCandidates(list);
  matcher.buildSearchMask();
  const Image<unsigned char>& mask = matcher.searchMask();
  ASSERT_EQ(mask.width, 640 >> CVConfig().MASKING_SCALE_EXP);
  const unsigned shift = CVConfig().MASKING_SCALE_EXP;
  // The rows and columns below are full-resolution pixels and match the mask only when it is not
  // scaled down.
  ASSERT_EQ(shift, 0u);
  // Around (100, 50): rows 30..70, columns 80..119; outside 1.
  EXPECT_EQ(mask.row(30)[80], 32);
  // Row 40 is touched by the first point alone: the box of the next one, at (130, 70), starts at
  // row 50. Column 119 is therefore the true right edge of the first box.
  EXPECT_EQ(mask.row(40)[119], 32);
  EXPECT_EQ(mask.row(40)[120], 1);
  EXPECT_EQ(mask.row(40)[79], 1);
  EXPECT_EQ(mask.row(71)[100], 1);
  EXPECT_EQ(mask.row(29)[100], 1);
  EXPECT_EQ(mask.row(400)[20], 1);
  // Sixth smallest and largest: x 250 and 280, y 150 and 170; widened by 10 then by 10.
  EXPECT_EQ(matcher.searchRect(), (zentavio::sdk::Rectangle<int>(230, 130, 70, 60)));
  // The extents are the spreads before widening: 280 - 250 = 30 and 170 - 150 = 20.
  EXPECT_FLOAT_EQ(matcher.extentX(), 30.0f);
  EXPECT_FLOAT_EQ(matcher.extentY(), 20.0f);
  // Ten candidates: an inverted rectangle and the last extents kept.
  list.resize(10);
  matcher.setCandidates(list);
  matcher.buildSearchMask();
  // This equals the empty rectangle (640, 480, -640, -480) widened by 10 on each side: the left
  // edge is 630 and the right edge 630 - 620 = 10.
  EXPECT_EQ(matcher.searchRect(), (zentavio::sdk::Rectangle<int>(630, 470, -620, -460)));
  EXPECT_FLOAT_EQ(matcher.extentX(), 30.0f);
  // Near the border the rectangle is clamped to the image.
  PointList edge;
  for (int i = 0; i < 12; ++i) edge.push_back(loosePoint(2.0f, 470.0f + static_cast<float>(i) * 0.5f));
  matcher.setCandidates(edge);
  matcher.buildSearchMask();
  // Widening by 20 takes the left edge to 2 - 20 = -18 and the bottom edge to 473 + 20 = 493, both
  // outside the 640x480 image.
  EXPECT_EQ(matcher.searchRect().x, 0);
  EXPECT_EQ(matcher.searchRect().y + matcher.searchRect().height, 480);
}

TEST(DescriptorMatcherMaskTest, SharedImagePaintedOnlyWithoutAPrivateMaskAndInsideItsExtent) {
  SharedTrackingImage& shared = sharedTrackingImage();
  {
    std::lock_guard<std::recursive_mutex> lock(shared.mutex);
    shared.image = Image<unsigned char>(320, 240);  // smaller than the camera
    // An inverted rectangle stands for an empty region, so joining it with another one gives just
    // that other one.
    shared.region = zentavio::sdk::Rectangle<int>(640, 480, -640, -480);
  }
  PointList list;
  // The first box covers columns 280 to 319 and rows 210 to 250, and the others reach further
  // right. The shared image ends at column 319 and row 239, so painting has to be clipped to its
  // size and not to the camera's.
  for (int i = 0; i < 12; ++i) list.push_back(loosePoint(300.0f + 25.0f * static_cast<float>(i), 230.0f));
  DescriptorMatcher privateMatcher(nullptr, true);
  privateMatcher.setCameraModel(vga(), 1.0f);
  privateMatcher.setCandidates(list);
  privateMatcher.buildSearchMask();
  {
    std::lock_guard<std::recursive_mutex> lock(shared.mutex);
    EXPECT_EQ(std::count(shared.image.data, shared.image.data + shared.image.elementCount(), 32), 0);
    EXPECT_EQ(shared.region, (zentavio::sdk::Rectangle<int>(640, 480, -640, -480)));
  }
  DescriptorMatcher matcher(nullptr, false);
  matcher.setCameraModel(vga(), 1.0f);
  matcher.setCandidates(list);
  matcher.buildSearchMask();
  std::lock_guard<std::recursive_mutex> lock(shared.mutex);
  EXPECT_EQ(shared.image.row(230)[300], 32);
  // One column left of the first box. The background of the shared image stays 0, whereas the
  // private mask holds 1 outside the boxes.
  EXPECT_EQ(shared.image.row(230)[279], 0);
  EXPECT_EQ(shared.region, matcher.searchRect());  // the empty region adds nothing
  // The shared image outlives this test, so its pixels are given up before the lock is released.
  shared.image = Image<unsigned char>();
}

TEST_F(DescriptorMatcherTest, BadInputGivesNoCandidates) {
  // An empty window.
  matcher.selectCandidates(pose, 0, false);
  EXPECT_TRUE(matcher.candidates().empty());
  // The width of the inverted rectangle shows that selectCandidates builds the mask even when it
  // ends with no candidates.
  EXPECT_EQ(matcher.searchRect().width, -620);
  // Expired map points, non-finite positions and a camera of size 0.
  auto expired = std::make_shared<SDTrackingPoint>(MapPoint());
  // The temporary map point died with the statement above and the tracking point does not keep it
  // alive, which is why loosePoint stores its handles.
  ASSERT_TRUE(expired->isMapPointExpired());
  expired->worldPos = worldAtPixel(100.0f, 100.0f);
  expired->isInlier = true;
  auto nan = loosePoint(100.0f, 100.0f);
  // Comparisons with NaN are false, so a bounds check written as a rejection of too small or too
  // large values would let this point through.
  nan->worldPos[0] = std::nanf("");
  nan->isInlier = true;
  auto huge = loosePoint(100.0f, 100.0f);
  // The projection, about 5e32 px, is still a finite float but far outside the range of int, so it
  // has to be rejected before any conversion to a pixel index.
  huge->worldPos = makeVector(1e30f, -1e30f, 1.0f);
  huge->isInlier = true;
  // One round for each way of choosing points. The braces turn the single flags into int, because
  // the list needs one element type.
  for (int flags : {0, LevelQuotas | SuppressCrowded, int{TakeWindowPoints}, int{SkipViewAngleTest}}) {
    matcher.setCandidates({expired, nan, huge});
    expired->isInlier = nan->isInlier = huge->isInlier = true;
    matcher.selectCandidates(pose, flags, false);
    EXPECT_TRUE(matcher.candidates().empty()) << flags;
  }
  DescriptorMatcher noCamera(nullptr, true);
  auto point = loosePoint(100.0f, 100.0f);
  point->isInlier = true;
  noCamera.setCandidates({point});
  noCamera.selectCandidates(pose, SkipViewAngleTest, false);
  EXPECT_TRUE(noCamera.candidates().empty());
  EXPECT_EQ(noCamera.searchMask().width, 0);
}

}  // namespace
}  // namespace velmar
