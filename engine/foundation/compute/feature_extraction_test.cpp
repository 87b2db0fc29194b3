/*
 * Exercises the multi-level corner and descriptor extraction on generated images, so expected
 * positions, counts and buffers follow from the test itself. The first tests pin the arithmetic
 * helpers (level budgets, threshold adaptation, strip shares) and the mask view with worked
 * tables. The later ones run whole extractions, mostly through a helper that sets up the pyramid
 * codes and starting thresholds and returns the outputs together. The extraction changes its
 * threshold vector in place, so tests that compare two runs must start both from the same values.
 * The engine's registered tasks are then run, with the frame task compared against a direct call,
 * and a rotated image checks descriptor quality end to end.
 */
#include "engine/foundation/compute/feature_extraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/foundation/compute/blur_gradient_kernels.h"
#include "engine/foundation/compute/compute_engine.h"

namespace cmp {
namespace {

using velmar::InterestPoint;
using velmar::Layer;
using velmar::Level;
using velmar::ScaledSubImage;

// A grey image of random overlapping rectangles: plenty of corners at every scale.
Layer<unsigned char> texturedImage(int width, int height, unsigned seed) {
  Layer<unsigned char> image(width, height);
  // The generator is local and seeded by the argument, so two calls with the same size and seed in
  // one build give the same image. Tests that need differing frames pass different seeds.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(0, 255);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.row(y)[x] = static_cast<unsigned char>(90);
  }
  // One rectangle per 400 pixels keeps the density of corners equal across image sizes: 640 x 480
  // gets 768 rectangles, 320 x 240 gets 192.
  const int rectangles = width * height / 400;
  for (int n = 0; n < rectangles; ++n) {
    // Sides run from 6 to 45 pixels, because the remainder by 40 is 0 to 39.
    const int w = 6 + value(random) % 40;
    const int h = 6 + value(random) % 40;
    // The subtraction lets rectangles hang over the left and top edges: for width 640, x0 runs
    // from -10 to 627. The loops below clip both ends to the image, so negative starts and
    // overlong sides write nothing outside it.
    const int x0 = value(random) * width / 256 - 10;
    const int y0 = value(random) * height / 256 - 10;
    const auto shade = static_cast<unsigned char>(value(random));
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y) {
      for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) image.row(y)[x] = shade;
    }
  }
  return image;
}

// Levels with the given sub-sampling codes (level 0's is not read).
std::vector<Level> pyramidLevels(std::initializer_list<int> subSampling) {
  std::vector<Level> levels;
  // In the sizes checked below, code 1 halves the previous level (three of them take 640 to 80)
  // and code 2 keeps two thirds of it (640 becomes 426). Each code is relative to the level
  // before, so the scales multiply along the list.
  for (int code : subSampling) {
    levels.emplace_back();
    levels.back().subSampling = code;
  }
  return levels;
}

// Everything one extraction returns, kept together so that two runs can be compared. The layers
// and vectors start empty and ok starts false, so a result that was never filled in does not pass
// for a success.
struct Extraction {
  bool ok = false;
  std::vector<InterestPoint> points;
  Layer<unsigned char> descriptors;
  std::vector<Level> levels;
  std::vector<int> thresholds;
};

// Runs the frame variant with the narrow threshold range and without half-up rounding. The radius
// vector is taken by value because the extraction wants a modifiable reference, which neither a
// default argument nor a braced list could bind to directly.
Extraction frameFeatures(Layer<unsigned char>& image, int budget,
                         std::initializer_list<int> subSampling = {0, 1, 1, 1},
                         const Region* region = nullptr,
                         ScaledSubImage<unsigned char>* mask = nullptr,
                         bool maskKeepsNonZero = false, std::vector<int> radius = {8, 8, 4, 4}) {
  Extraction out;
  out.levels = pyramidLevels(subSampling);
  // Each level gets its own starting threshold of 20, whatever the pyramid's length. The call
  // overwrites these with the adapted values, which the caller can read from the result.
  out.thresholds.assign(out.levels.size(), 20);
  out.ok = extractFrameFeatures(false, image, out.levels, out.points, out.descriptors, radius,
                                out.thresholds, budget, region, mask, maskKeepsNonZero, false);
  return out;
}

std::vector<int> pointsPerLevel(const std::vector<InterestPoint>& points, int levelCount) {
  std::vector<int> counts(levelCount, 0);
  // The checked access turns a level outside 0 to levelCount - 1 into an exception that fails the
  // test, where plain indexing would write outside the vector. A negative level converts to a huge
  // index and is caught the same way.
  for (const InterestPoint& p : points) counts.at(p.level)++;
  return counts;
}

// Four octaves sharing 500 show the weighting: the inverse areas are 1, 1/4, 1/16 and 1/64, the
// upper two are multiplied by 5 to 5/16 and 5/64, and the sum is 1.640625. The shares 304.8, 76.2,
// 95.2 and 23.8 round to 305, 76, 95 and 24. With a total of 3 the same weights give 1.83, 0.46,
// 0.57 and 0.14, so two levels end up with nothing.
TEST(LevelBudgetTest, SharesFollowTheLevelWeights) {
  using Scales = std::vector<std::array<float, 2>>;
  struct Case {
    Scales scales;
    int total;
    LevelWeighting weighting;
    std::vector<int> expected;
  };
  const Scales octaves = {{1, 1}, {2, 2}, {4, 4}, {8, 8}};
  const Case cases[] = {
      {octaves, 500, LevelWeighting::InverseAreaWithCoarseBoost, {305, 76, 95, 24}},
      {octaves, 500, LevelWeighting::InverseScale, {267, 133, 67, 33}},
      {{{1, 1}, {1.5f, 1.5f}, {2, 2}, {3, 3}},
       500,
       LevelWeighting::InverseAreaWithCoarseBoost,
       {154, 68, 192, 85}},                                            // adds up to 499
      {{{1, 1}, {1, 1}}, 25, LevelWeighting::InverseScale, {12, 12}},  // 12.5: half to even
      {{{1, 1}, {1, 1}}, 27, LevelWeighting::InverseScale, {14, 14}},  // 13.5
      {octaves, 3, LevelWeighting::InverseAreaWithCoarseBoost, {2, 0, 1, 0}},
      {{}, 500, LevelWeighting::InverseScale, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(levelBudgets(c.scales, c.total, c.weighting), c.expected) << c.total;
  }
}

// A level budget of 10 gives T = 150, so the threshold holds from 135 to 165 detected corners; the
// rows test one count on each side of both limits. The clamp comes after the step: 6 with nothing
// detected drops to 5 and returns to 6. It also applies when no step is taken, so 80 with 150
// detected becomes 70 in the narrow range.
TEST(LevelBudgetTest, FastThresholdAdaptsToTheDetectedCount) {
  struct Case {
    int threshold, detected, levelBudget;
    bool wide;
    int expected;
  };
  const Case cases[] = {
      {20, 134, 10, false, 19},  {20, 135, 10, false, 20}, {20, 136, 10, false, 20},
      {20, 165, 10, false, 20},  {20, 166, 10, false, 21}, {6, 0, 10, false, 6},
      {3, 0, 10, true, 2},       {2, 0, 10, true, 2},      {70, 999, 10, false, 70},
      {100, 999, 10, true, 100}, {80, 150, 10, false, 70},  // clamped into [6, 70]
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adaptFastThreshold(c.threshold, c.detected, c.levelBudget, c.wide), c.expected)
        << c.threshold << " " << c.detected;
  }
}

// The remainder goes to the first strips: 8 over 6 is 1 each with 2 left, so strips 0 and 1 get 2.
// A budget of 5 leaves the last strip with 0, and in each row the six shares add up to the budget
// again.
TEST(LevelBudgetTest, StripsShareTheLevelBudgetWithoutLosingTheRemainder) {
  struct Case {
    int levelBudget;
    std::array<int, 6> expected;
  };
  const Case cases[] = {{600, {100, 100, 100, 100, 100, 100}},
                        {8, {2, 2, 1, 1, 1, 1}},
                        {5, {1, 1, 1, 1, 1, 0}},
                        {0, {0, 0, 0, 0, 0, 0}}};
  for (const Case& c : cases) {
    for (int k = 0; k < 6; ++k) EXPECT_EQ(stripBudget(c.levelBudget, k), c.expected[k]);
  }
}

// The mask on a two-thirds level (426 wide for a 640-wide image) is read at that level's own
// scale on each axis, not at the integer width quotient (1).
TEST(LevelMaskViewTest, ReadsTheMaskAtTheLevelScaleOfEachAxis) {
  Layer<unsigned char> maskImage(640, 480);
  ScaledSubImage<unsigned char> mask(0, 0, 640, 480, maskImage, 1.0f);
  const LevelMaskView view(mask, 640.0f / 426.0f, 1.5f);
  // The horizontal factor is about 1.5023, so column 300 maps to 450.7 and truncates to 450, while
  // row 10 maps to 15. An integer quotient would have read column 300. The expected address uses
  // 640 as the row step, so it counts on rows stored without padding.
  EXPECT_EQ(view.pixelAddress(300, 10), maskImage.data + 15 * 640 + 450);
  EXPECT_EQ(view.pixelAddress(425, 319), maskImage.data + 478 * 640 + 638);
  // A half-resolution mask image is read at half those positions.
  Layer<unsigned char> halfMask(320, 240);
  // The view is still described in level-0 pixels, 640 x 480, although its parent is half that
  // size. The mask's scale of 0.5 and the level factor of 2 cancel, so level pixel (100, 50) reads
  // parent pixel (100, 50).
  ScaledSubImage<unsigned char> halfView(0, 0, 640, 480, halfMask, 0.5f);
  const LevelMaskView halfLevel(halfView, 2.0f, 2.0f);
  EXPECT_EQ(halfLevel.pixelAddress(100, 50), halfMask.data + 50 * 320 + 100);
  EXPECT_EQ(halfLevel.pixelAddress(1000, 1000), halfMask.data + 239 * 320 + 319);  // clamped
}

// A view away from the parent's (0, 0) keeps its origin on every level: level pixel (x, y)
// reads the parent at origin * scale + trunc((x, y) * scale * level factor), clamped into the
// region the view covers. Scaling the origin by the level factor too put coarse levels past
// the end of the parent.
TEST(LevelMaskViewTest, OffsetViewsKeepTheirOriginOnEveryLevel) {
  Layer<unsigned char> parent(400, 300);
  Layer<unsigned char> halfParent(200, 150);
  struct Case {
    const char* name;
    const Layer<unsigned char>* parent;
    float scale;       // of the caller's view, a 300 x 200 view at (100, 100)
    float levelScale;  // on both axes
    int x, y;          // level pixel
    int parentX, parentY;
  };
  const Case cases[] = {
      {"level 0 corner", &parent, 1.0f, 1.0f, 0, 0, 100, 100},
      {"level 0 inside", &parent, 1.0f, 1.0f, 17, 9, 117, 109},
      {"level 3 inside", &parent, 1.0f, 8.0f, 10, 5, 180, 140},
      {"level 3 far pixel", &parent, 1.0f, 8.0f, 37, 24, 396, 292},
      {"level 3 clamped", &parent, 1.0f, 8.0f, 1000, 1000, 399, 299},
      {"negative clamped", &parent, 1.0f, 2.0f, -5, -5, 100, 100},
      {"half-size parent, level 1", &halfParent, 0.5f, 2.0f, 10, 5, 60, 55},
      {"half-size parent, clamped", &halfParent, 0.5f, 4.0f, 1000, 1000, 199, 149},
  };
  for (const Case& c : cases) {
    // The parent of scale 0.5 moves the origin to (50, 50) and shrinks the covered region to 150 x
    // 100. Level pixel (10, 5) at factor 2 then adds (10, 5), giving (60, 55), and the clamp ends
    // at 50 + 150 - 1 = 199 and 50 + 100 - 1 = 149.
    ScaledSubImage<unsigned char> view(100, 100, 300, 200, *c.parent, c.scale);
    const LevelMaskView level(view, c.levelScale, c.levelScale);
    EXPECT_EQ(level.pixelAddress(c.x, c.y),
              c.parent->data + c.parentY * c.parent->stride + c.parentX)
        << c.name;
  }
}

TEST(FeatureExtractionTest, FramePointsAreOrderedBudgetedAndInsideTheImage) {
  Layer<unsigned char> image = texturedImage(640, 480, 7);
  Extraction out = frameFeatures(image, 384);
  ASSERT_TRUE(out.ok);
  // The expected budgets come from the same helper the pyramid's shares are defined by, with the
  // scale factors that three halvings give. They are upper limits, since suppression may leave
  // fewer corners than a level's share.
  const std::vector<int> budgets = levelBudgets({{1, 1}, {2, 2}, {4, 4}, {8, 8}}, 384,
                                                LevelWeighting::InverseAreaWithCoarseBoost);
  const std::vector<int> counts = pointsPerLevel(out.points, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_GT(counts[i], 0) << "level " << i;
    EXPECT_LE(counts[i], budgets[i]) << "level " << i;
  }
  ASSERT_EQ(out.descriptors.width, 32);
  ASSERT_EQ(out.descriptors.height, static_cast<int>(out.points.size()));
  for (std::size_t k = 0; k < out.points.size(); ++k) {
    const InterestPoint& p = out.points[k];
    // The bounds leave a 20-pixel border on each side: 640 - 20 = 620 and 480 - 20 = 460.
    EXPECT_GE(p.coordsPixel[0], 20.0f);
    EXPECT_LT(p.coordsPixel[0], 620.0f);
    EXPECT_GE(p.coordsPixel[1], 20.0f);
    EXPECT_LT(p.coordsPixel[1], 460.0f);
    EXPECT_GE(p.angle, 0.0);
    EXPECT_LE(p.angle, 360.0);
    EXPECT_EQ(p.class_id, -1);
    EXPECT_EQ(p.size, 0.0);
    if (k > 0) {
      const InterestPoint& previous = out.points[k - 1];
      ASSERT_LE(previous.level, p.level);
      // Scores are only ordered within one level, so the comparison is skipped where the level
      // changes; the first point of a coarser level may well score higher than the last of the
      // finer one.
      if (previous.level == p.level) {
        EXPECT_GE(previous.response, p.response);
      }
    }
    // A level-L pixel is placed near the middle of the level-0 pixels it covers.
    const int factor = 1 << p.level;
    // Level 2 column 10 covers level-0 columns 40 to 43 and is reported at 42, which leaves 2
    // after division by 4. On level 0 the factor is 1 and both sides are 0.
    EXPECT_EQ(static_cast<int>(p.coordsPixel[0]) % factor, factor / 2);
  }
  EXPECT_EQ(out.levels[3].im.width, 80);
  EXPECT_EQ(out.levels[3].scaleFactors[0], 8.0f);
}

// Two frames of one size with as many points each: a copy of frame A's descriptors held
// elsewhere (sharing A's buffer) keeps A's rows when frame B is extracted into the same layer;
// a layer nobody else holds is reused.
TEST(FeatureExtractionTest, DescriptorsHeldElsewhereSurviveTheNextFrame) {
  Layer<unsigned char> frameA = texturedImage(640, 480, 23);
  Layer<unsigned char> frameB = texturedImage(640, 480, 29);
  std::vector<Level> levels = pyramidLevels({0, 1});
  std::vector<InterestPoint> points;
  Layer<unsigned char> descriptors;
  std::vector<int> radius = {4};
  std::vector<int> thresholds;
  // Resetting the thresholds inside the lambda matters, because each call adapts them and the
  // third call must repeat the first one's result exactly. A failed assertion in here only leaves
  // the lambda, so the checks after each call have to notice missing output themselves.
  const auto extract = [&](Layer<unsigned char>& image) {
    thresholds = {10, 10};  // the same thresholds for every call
    ASSERT_TRUE(extractFrameFeatures(false, image, levels, points, descriptors, radius, thresholds,
                                     200, nullptr, nullptr, false, false));
  };
  extract(frameA);
  const int count = descriptors.height;
  ASSERT_GT(count, 0);
  const Layer<unsigned char> heldCopy = descriptors;  // shares frame A's rows
  // This is a deep copy of the rows, unlike heldCopy, which shares the buffer. It stays the
  // reference even if the extraction were to write into the shared memory.
  const std::vector<unsigned char> rowsOfA(descriptors.data, descriptors.data + 32 * count);

  extract(frameB);
  // Equal row counts are needed for the test to mean anything: with a different count, a new
  // buffer could come from the size change and not from the sharing.
  ASSERT_EQ(descriptors.height, count) << "both frames must fill their budgets";
  EXPECT_FALSE(descriptors.sharesBufferWith(heldCopy));
  EXPECT_TRUE(std::equal(rowsOfA.begin(), rowsOfA.end(), heldCopy.data));
  EXPECT_FALSE(std::equal(rowsOfA.begin(), rowsOfA.end(), descriptors.data));

  // By now this buffer belongs to descriptors alone, so the next call with the same row count must
  // write into it, and the pointer stays the same.
  const unsigned char* unshared = descriptors.data;
  extract(frameA);
  EXPECT_EQ(descriptors.data, unshared);
  EXPECT_TRUE(std::equal(rowsOfA.begin(), rowsOfA.end(), descriptors.data));
}

TEST(FeatureExtractionTest, TexturelessImageGivesNoPointsAndAnEmptyDescriptorLayer) {
  // Nothing is drawn into the image, so the test counts on a newly built layer holding one uniform
  // value.
  Layer<unsigned char> image(320, 240);
  Extraction out;
  // Leftover entries from an imagined earlier call, so that the empty result shows the call clears
  // the vector and not merely that it added nothing.
  out.points.resize(3);
  out.levels = pyramidLevels({0, 1, 1});
  out.thresholds = {20, 20, 20};
  std::vector<int> radius = {4};
  ASSERT_TRUE(extractFrameFeatures(false, image, out.levels, out.points, out.descriptors, radius,
                                   out.thresholds, 300, nullptr, nullptr, false, false));
  EXPECT_TRUE(out.points.empty());
  EXPECT_EQ(out.descriptors.width, 32);
  EXPECT_EQ(out.descriptors.height, 0);
  // Nothing detected lowers every level's threshold by one.
  EXPECT_EQ(out.thresholds, (std::vector<int>{19, 19, 19}));
}

TEST(FeatureExtractionTest, ShortPerLevelVectorsRepeatTheirLastEntryAndEmptyOnesAreRejected) {
  Layer<unsigned char> image = texturedImage(320, 240, 3);
  Extraction repeated;
  repeated.levels = pyramidLevels({0, 1, 1});
  repeated.thresholds = {20};
  std::vector<int> shortRadius = {6};
  ASSERT_TRUE(extractFrameFeatures(false, image, repeated.levels, repeated.points,
                                   repeated.descriptors, shortRadius, repeated.thresholds, 300,
                                   nullptr, nullptr, false, false));
  // The caller's vector grows from one entry to three, because each level adapts its own threshold
  // from then on; the radius vector is only read with its last entry repeated.
  EXPECT_EQ(repeated.thresholds.size(), 3u);

  Extraction full;
  full.levels = pyramidLevels({0, 1, 1});
  full.thresholds = {20, 20, 20};
  std::vector<int> fullRadius = {6, 6, 6};
  ASSERT_TRUE(extractFrameFeatures(false, image, full.levels, full.points, full.descriptors,
                                   fullRadius, full.thresholds, 300, nullptr, nullptr, false,
                                   false));
  ASSERT_EQ(repeated.points.size(), full.points.size());
  EXPECT_EQ(repeated.thresholds, full.thresholds);
  for (std::size_t k = 0; k < full.points.size(); ++k) {
    EXPECT_EQ(repeated.points[k].coordsPixel, full.points[k].coordsPixel);
  }

  // Only the radius vector is empty here and the thresholds are complete, so the rejection can
  // come from nothing else. The two placeholder points show that a rejected call leaves its
  // outputs alone.
  std::vector<int> empty;
  std::vector<InterestPoint> untouched(2);
  std::vector<Level> levels = pyramidLevels({0, 1});
  std::vector<int> thresholds = {20, 20};
  Layer<unsigned char> descriptors;
  EXPECT_FALSE(extractFrameFeatures(false, image, levels, untouched, descriptors, empty, thresholds,
                                    300, nullptr, nullptr, false, false));
  EXPECT_EQ(untouched.size(), 2u);
}

// Point positions pass through signed 16-bit values: a frame whose only square lies past column
// 32767 would report it at a wrapped, negative column, so frames wider or taller than 32767
// pixels are rejected and the largest accepted width finds its square in place.
TEST(FeatureExtractionTest, FramesBeyondSixteenBitPositionsAreRejected) {
  struct Case {
    int width, height;
    bool accepted;
  };
  const Case cases[] = {
      {32767, 48, true}, {32768, 48, false}, {65600, 48, false}, {48, 32768, false}};
  for (const Case& c : cases) {
    Layer<unsigned char> image(c.width, c.height);
    for (int y = 0; y < c.height; ++y) std::fill(image.row(y), image.row(y) + c.width, 40);
    // The square sits close to the far corner so that the widest accepted frame has its points
    // near the top of the 16-bit range: for width 32767 it starts at column 32727. The last case
    // puts the excess in the height, since the limit holds on both axes.
    const int squareX = c.width - 40, squareY = c.height - 40;
    for (int y = squareY; y < squareY + 12; ++y) {
      std::fill(image.row(y) + squareX, image.row(y) + squareX + 12, 200);
    }
    Extraction out = frameFeatures(image, 10, {0}, nullptr, nullptr, false, {4});
    EXPECT_EQ(out.ok, c.accepted) << c.width << " x " << c.height;
    // A rejected frame has no points to look at, so only the return value is checked for it.
    if (!c.accepted) continue;
    ASSERT_FALSE(out.points.empty());
    for (const InterestPoint& point : out.points) {
      EXPECT_NEAR(point.coordsPixel[0], squareX + 6, 8);
      EXPECT_NEAR(point.coordsPixel[1], squareY + 6, 8);
    }
  }
}

// A positive total whose share rounds to 0 on a level leaves that level without points.
TEST(FeatureExtractionTest, LevelsWhoseShareRoundsToZeroContributeNothing) {
  Layer<unsigned char> image = texturedImage(640, 480, 11);
  Extraction out = frameFeatures(image, 3);  // shares 2, 0, 1, 0
  ASSERT_TRUE(out.ok);
  const std::vector<int> counts = pointsPerLevel(out.points, 4);
  // The counts are compared exactly, which shows that a budget of 0 means no points and is not
  // taken as no limit.
  EXPECT_EQ(counts, (std::vector<int>{2, 0, 1, 0}));
}

TEST(FeatureExtractionTest, RegionLimitsTheSearchExceptOnCoarseTrackingLevels) {
  Layer<unsigned char> image = texturedImage(640, 480, 5);
  const Region rightHalf(320, 0, 320, 480);
  Extraction frame = frameFeatures(image, 600, {0, 1, 1, 1}, &rightHalf);
  ASSERT_TRUE(frame.ok);
  ASSERT_FALSE(frame.points.empty());
  // Levels 2 and up give 20 pixels of their margin back to the detector's own border, and
  // the detector rounds margins down to multiples of 8 level pixels.
  for (const InterestPoint& p : frame.points) {
    // On levels 0 and 1 the margins are 320 and 160 level pixels, both multiples of 8, so the
    // rounding loses nothing. Level 2 goes from 80 to 60, rounds to 56 and starts at 76 with the
    // border, which is column 304. Level 3 goes from 40 to 20 to 16 and starts at 36, column 288.
    // Both stay above 280.
    EXPECT_GE(p.coordsPixel[0], p.level < 2 ? 320.0f : 280.0f) << p.level;
  }

  std::vector<Level> levels = pyramidLevels({0, 1, 1, 1});
  std::vector<InterestPoint> points;
  Layer<unsigned char> descriptors;
  GradientPairs gradients;
  ASSERT_TRUE(extractTrackingFeatures(image, levels, points, descriptors, {8, 8, 4, 4}, 600,
                                      gradients, &rightHalf, nullptr, false, false));
  bool coarseOutside = false;
  for (const InterestPoint& p : points) {
    if (p.level < 2) {
      EXPECT_GE(p.coordsPixel[0], 320.0f);
    }
    // The limit of 250 lies below the 280 that margin rounding could explain, so a coarse point
    // left of it shows that the tracking variant searches levels 2 and up outside the region.
    if (p.level >= 2 && p.coordsPixel[0] < 250.0f) coarseOutside = true;
  }
  EXPECT_TRUE(coarseOutside);
}

// The mask keeps only the left half of the image; on the 426-wide two-thirds level a mask read
// at the integer width quotient would let points of the right half through.
TEST(FeatureExtractionTest, MaskHoldsOnTwoThirdsLevels) {
  Layer<unsigned char> image = texturedImage(640, 480, 13);
  Layer<unsigned char> maskImage(640, 480);
  // Only the left half is written, so the right half must keep the zero of a newly built layer for
  // the mask to exclude it.
  for (int y = 0; y < 480; ++y) std::fill(maskImage.row(y), maskImage.row(y) + 320, 255);
  ScaledSubImage<unsigned char> mask(0, 0, 640, 480, maskImage, 1.0f);
  Extraction out = frameFeatures(image, 600, {0, 2, 1, 2}, nullptr, &mask, true);
  ASSERT_TRUE(out.ok);
  ASSERT_EQ(out.levels[1].im.width, 426);
  const std::vector<int> counts = pointsPerLevel(out.points, 4);
  EXPECT_GT(counts[1], 0);
  // On the 426-wide level the last kept column is 212, which reads mask column 318; column 213
  // already reads 320. A quotient of 1 would keep columns up to 319, about 480 in level-0 pixels.
  // The limit exceeds 320 a little because points are reported near the middle of the pixels they
  // cover.
  for (const InterestPoint& p : out.points) EXPECT_LT(p.coordsPixel[0], 323.0f) << p.level;
}

// A 300 x 200 mask view at (100, 100) of a 400 x 300 parent that keeps the view's left half:
// every level reads the mask inside the view (coarse levels read past the parent before), so
// no point lands right of the kept half.
TEST(FeatureExtractionTest, MaskViewAwayFromTheOriginHoldsOnEveryLevel) {
  Layer<unsigned char> image = texturedImage(300, 200, 19);
  Layer<unsigned char> maskImage(400, 300);
  for (int y = 100; y < 300; ++y) std::fill(maskImage.row(y) + 100, maskImage.row(y) + 250, 255);
  ScaledSubImage<unsigned char> mask(100, 100, 300, 200, maskImage, 1.0f);
  // The frame and tracking variants are held to the same limit, with the vectors rebuilt on each
  // pass so that nothing carries over from one to the other.
  for (const bool tracking : {false, true}) {
    std::vector<Level> levels = pyramidLevels({0, 1, 1, 1});
    std::vector<InterestPoint> points;
    Layer<unsigned char> descriptors;
    GradientPairs gradients;
    std::vector<int> thresholds(4, 20);
    std::vector<int> radius = {4, 4, 2, 2};
    const bool ok = tracking
                        ? extractTrackingFeatures(image, levels, points, descriptors, radius, 400,
                                                  gradients, nullptr, &mask, true, false)
                        : extractFrameFeatures(false, image, levels, points, descriptors, radius,
                                               thresholds, 400, nullptr, &mask, true, false);
    ASSERT_TRUE(ok);
    const std::vector<int> counts = pointsPerLevel(points, 4);
    // Points are demanded on the two finest levels only. By level 3 the image is about 37 pixels
    // wide, too narrow for a 20-pixel border on both sides.
    EXPECT_GT(counts[0], 0) << tracking;
    EXPECT_GT(counts[1], 0) << tracking;
    // A level pixel reads the mask at trunc(x * factor) and is reported up to factor / 2
    // further right.
    for (const InterestPoint& p : points) {
      // Mask columns 100 to 249 of the parent are image columns 0 to 149. On level 3 the last kept
      // column is 18, which reads 144 and is reported at 148, under the limit of 154.
      EXPECT_LT(p.coordsPixel[0], 150.0f + static_cast<float>(1 << p.level) / 2) << p.level;
    }
  }
}

TEST(FeatureExtractionTest, TargetStripsKeepAtMostTheirShare) {
  Layer<unsigned char> image = texturedImage(600, 300, 17);
  struct Case {
    int budget;
    std::array<int, 6> stripLimit;
  };
  const Case cases[] = {{600, {100, 100, 100, 100, 100, 100}}, {8, {2, 2, 1, 1, 1, 1}}};
  for (const Case& c : cases) {
    std::vector<Level> levels(1);
    std::vector<InterestPoint> points;
    Layer<unsigned char> descriptors;
    std::vector<int> radius = {0};
    ASSERT_TRUE(extractTargetFeatures(true, image, levels, points, descriptors, radius, c.budget,
                                      nullptr, nullptr));
    std::array<int, 6> perStrip{};
    int previousStrip = 0;
    for (const InterestPoint& p : points) {
      // Six strips of a 600-pixel width are 100 pixels each, so the division gives the strip index
      // 0 to 5.
      const int strip = static_cast<int>(p.coordsPixel[0]) / 100;
      EXPECT_GE(strip, previousStrip);  // strip after strip
      previousStrip = strip;
      perStrip[strip]++;
    }
    for (int k = 0; k < 6; ++k) {
      EXPECT_LE(perStrip[k], c.stripLimit[k]) << c.budget << " strip " << k;
      EXPECT_GT(perStrip[k], 0) << c.budget << " strip " << k;
    }
    // The level must end up holding the whole image and not the last strip that was searched.
    EXPECT_EQ(levels[0].im.width, 600);
  }
}

TEST(FeatureExtractionTest, TargetPyramidStepsByThreeQuarters) {
  Layer<unsigned char> image = texturedImage(400, 300, 19);
  // The sub-sampling codes are left at their defaults, since this variant makes its own pyramid;
  // only the number of levels is taken from the vector.
  std::vector<Level> levels(3);
  std::vector<InterestPoint> points;
  Layer<unsigned char> descriptors;
  std::vector<int> radius = {4};
  ASSERT_TRUE(extractTargetFeatures(false, image, levels, points, descriptors, radius, 300, nullptr,
                                    nullptr));
  EXPECT_EQ(levels[1].im.width, 300);
  EXPECT_EQ(levels[1].im.height, 225);
  EXPECT_EQ(levels[2].im.width, 225);
  EXPECT_EQ(levels[2].im.height, 168);
  EXPECT_FLOAT_EQ(levels[1].scaleFactors[0], 400.0f / 300.0f);
  // The factor comes from the real sizes, not from powers of 4/3: 225 x 3/4 = 168.75 is cut to
  // 168, so the vertical factor is 300 / 168 = 1.786 where the ideal would be 1.778.
  EXPECT_FLOAT_EQ(levels[2].scaleFactors[1], 300.0f / 168.0f);
  EXPECT_FALSE(levels[0].im.sharesBufferWith(image));  // level 0 holds a copy
  EXPECT_EQ(levels[0].im.row(150)[200], image.row(150)[200]);
}

TEST(FeatureExtractionTest, TrackingGradientsAreTheScharrGradientsOfTheBlurredLevels) {
  Layer<unsigned char> image = texturedImage(160, 120, 23);
  std::vector<Level> levels = pyramidLevels({0, 1});
  std::vector<InterestPoint> points;
  Layer<unsigned char> descriptors;
  // Five stale pairs for a two-level pyramid, so the size check shows the vector is replaced and
  // not extended or partly overwritten.
  GradientPairs gradients(5);
  ASSERT_TRUE(extractTrackingFeatures(image, levels, points, descriptors, {4}, 200, gradients,
                                      nullptr, nullptr, true, false));
  ASSERT_EQ(gradients.size(), 2u);
  EXPECT_EQ(gradients[1].first.width, 80);
  EXPECT_EQ(gradients[1].second.height, 60);

  // Reference on level 0: blur (border keeps the level's pixels), then Scharr.
  std::vector<unsigned char> blurred(image.data, image.data + 160 * 120);
  binomialBlur5x5(image.data, blurred.data(), 160, 120);
  std::vector<short> gx(160 * 120, 0), gy(160 * 120, 0);
  scharr3x3(blurred.data(), gx.data(), gy.data(), 160, 120);
  EXPECT_TRUE(std::equal(gx.begin(), gx.end(), gradients[0].first.data));
  EXPECT_TRUE(std::equal(gy.begin(), gy.end(), gradients[0].second.data));
}

TEST(FeatureExtractionTest, RegisteredTasksRunTheExtractions) {
  Layer<unsigned char> image = texturedImage(320, 240, 29);
  Extraction direct = frameFeatures(image, 300, {0, 1, 1}, nullptr, nullptr, false, {6});

  Extraction viaEngine;
  viaEngine.levels = pyramidLevels({0, 1, 1});
  // These must equal the starting thresholds that the direct run used, as different ones could
  // select different corners and the comparison below would fail.
  viaEngine.thresholds = {20, 20, 20};
  std::vector<int> radius = {6};
  ASSERT_TRUE(detectInterestPoints(false, image, viaEngine.levels, viaEngine.points,
                                   viaEngine.descriptors, radius, viaEngine.thresholds, 300,
                                   nullptr, nullptr, ComputeEngine::kRunAll, false, false));
  ASSERT_EQ(viaEngine.points.size(), direct.points.size());
  EXPECT_TRUE(std::equal(direct.descriptors.data,
                         direct.descriptors.data + 32 * direct.points.size(),
                         viaEngine.descriptors.data));
  // The thresholds have been adapted by the call before, which does not matter here: an unknown
  // implementation key makes the call fail.
  EXPECT_FALSE(detectInterestPoints(false, image, viaEngine.levels, viaEngine.points,
                                    viaEngine.descriptors, radius, viaEngine.thresholds, 300,
                                    nullptr, nullptr, 7, false, false));  // no key 7

  std::vector<Level> levels(2);
  ASSERT_TRUE(detectTargetInterestPoints(false, image, levels, viaEngine.points,
                                         viaEngine.descriptors, radius, 200, nullptr, nullptr,
                                         ComputeEngine::kRunAll));
  EXPECT_FALSE(viaEngine.points.empty());
  GradientPairs gradients;
  std::vector<Level> trackingLevels = pyramidLevels({0, 1});
  ASSERT_TRUE(detectTrackingInterestPoints(image, trackingLevels, viaEngine.points,
                                           viaEngine.descriptors, {6}, 200, gradients, nullptr,
                                           nullptr, false, false));
  EXPECT_EQ(gradients.size(), 2u);
}

// End to end: the same texture turned by 90 degrees yields key points at the turned positions
// whose descriptors agree far better than random (128 of 256 bits).
TEST(FeatureExtractionTest, DescriptorsSurviveAQuarterTurn) {
  const int W = 480, H = 360;
  Layer<unsigned char> image = texturedImage(W, H, 31);
  Layer<unsigned char> turned(H, W);  // (x, y) -> (H - 1 - y, x): clockwise
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) turned.row(x)[H - 1 - y] = image.row(y)[x];
  }
  Extraction a = frameFeatures(image, 500, {0, 1}, nullptr, nullptr, false, {4, 4});
  Extraction b = frameFeatures(turned, 500, {0, 1}, nullptr, nullptr, false, {4, 4});
  ASSERT_TRUE(a.ok && b.ok);
  int pairs = 0, close = 0;
  for (std::size_t i = 0; i < a.points.size(); ++i) {
    // Only level 0 can match exactly. Level-1 points sit on odd coordinates, and 359 minus an odd
    // row is even, so the turned position would never equal a point of the other image. Level-0
    // coordinates are whole numbers, which makes the float comparison below exact.
    if (a.points[i].level != 0) continue;
    // The same mapping as for the pixels: a point at (10, 20) is expected at (339, 10).
    const float tx = static_cast<float>(H - 1) - a.points[i].coordsPixel[1];
    const float ty = a.points[i].coordsPixel[0];
    for (std::size_t j = 0; j < b.points.size(); ++j) {
      if (b.points[j].level != 0 || b.points[j].coordsPixel[0] != tx ||
          b.points[j].coordsPixel[1] != ty) {
        continue;
      }
      int distance = 0;
      for (int m = 0; m < 32; ++m) {
        // The exclusive or of two bytes is promoted to int, and std::popcount takes unsigned types
        // only, hence the cast. The sum over 32 bytes is the Hamming distance, 0 to 256.
        distance += std::popcount(static_cast<unsigned>(a.descriptors.row(static_cast<int>(i))[m] ^
                                                        b.descriptors.row(static_cast<int>(j))[m]));
      }
      ++pairs;
      if (distance < 40) ++close;
    }
  }
  // Enough matched positions are required first, so that the share below is not decided by a
  // handful of pairs, or met by none.
  ASSERT_GT(pairs, 30);
  // More than 80 percent must agree, kept in integers: of 50 pairs, at least 41 have to differ in
  // fewer than 40 bits.
  EXPECT_GT(close * 10, pairs * 8) << close << " of " << pairs;
}

}  // namespace
}  // namespace cmp
