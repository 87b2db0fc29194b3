/*
 * Checks point tracking between two frames on synthetic images whose motion is known in advance.
 * Sums of sinusoids are rendered once unmoved and once shifted, turned into four-level key frames,
 * and handed with hand-built tracking points to the code under test, so the expected position is
 * plain arithmetic. The tests go through the stages of tracking: plane rotations, the coarse
 * whole-image offset, the coarse-to-fine search, the verification against reference patches, and
 * the renewal of those patches. Search and verification report by changing the shared points and
 * the per-level counts in place, so a point used twice carries its earlier result along.
 */
#include "engine/slam/patch_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/slam/slam_test_support.h"

namespace velmar {
namespace {

using PointList = std::vector<std::shared_ptr<SDTrackingPoint>>;
using TooN::makeVector;

// A smooth texture given as a sum of sinusoids, so that a sub-pixel shift is exact.
struct Texture {
  struct Wave {
    float kx, ky, phase, amplitude;
  };
  std::vector<Wave> waves;

  // Wave numbers in radians per pixel.
  explicit Texture(unsigned seed, float lowest = 0.08f, float highest = 0.5f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> frequency(lowest, highest);
    std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
    for (int i = 0; i < 12; ++i) {
      // The draws come in a fixed order: wave number, direction, phase. Reordering them gives a
      // different image for the same seed, and the tolerances in the tests were met with the
      // present ones.
      const float k = frequency(random);
      const float direction = angle(random);
      // Twelve waves of amplitude 9 move a pixel by at most 108 around 128, so values stay between
      // 20 and 236 and the clamp in render() flattens no peaks, which would spoil the exact shift.
      waves.push_back({k * std::cos(direction), k * std::sin(direction), angle(random), 9.0f});
    }
  }
  // The image with its content moved by (dx, dy).
  Layer<unsigned char> render(int width, int height, float dx, float dy) const {
    Layer<unsigned char> image(width, height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        float value = 128.0f;
        for (const Wave& wave : waves) {
          // Sampling the unmoved pattern at x - dx moves the content by +dx: with dx = 24 the
          // value once at x = 100 appears at x = 124. The shift goes into the sine itself, so
          // fractions need no interpolation.
          value += wave.amplitude *
                   std::sin(wave.kx * (static_cast<float>(x) - dx) + wave.ky * (static_cast<float>(y) - dy) +
                            wave.phase);
        }
        image.row(y)[x] = static_cast<unsigned char>(std::clamp(value, 0.0f, 255.0f));
      }
    }
    return image;
  }
};

// Level 0 has to be filled before rebuildPyramid(1), since the three coarser levels get no image
// of their own here. The frame has four levels because the search turns down frames with fewer.
KeyFrame frameOf(const Layer<unsigned char>& image) {
  KeyFrame frame;
  frame.setCameraModel(patch_tracker_test::pinholeCamera(image.width, image.height, 500.0f));
  frame->levels.resize(4);
  frame->levels[0].im = image;
  frame.rebuildPyramid(1);
  return frame;
}

// The position is in level-zero pixels whatever the level: a point at x = 320 with level 2 lies at
// x = 80 in that level's image. All three found and inlier flags start true, so a test can see a
// failure clear them; kltFound keeps its default.
std::shared_ptr<SDTrackingPoint> foundAt(float x, float y, int level = 0) {
  auto point = std::make_shared<SDTrackingPoint>(MapPoint());
  point->pixFound = makeVector(x, y);
  point->found = point->isInlier = point->confirmedInlier = true;
  point->sceneLevel = level;
  return point;
}

// With selectStartLevel at 0 a point is searched at its own sceneLevel, which lets a test choose
// the level directly. Tests of the level choice set it to 1 afterwards.
PatchSearchOptions fixedLevelOptions() {
  PatchSearchOptions options;
  options.selectStartLevel = 0;
  options.maxIterations = 17;
  options.epsilon = 0.001f;
  return options;
}

float maxDifference(const TooN::Matrix<3, 3, float>& a, const TooN::Matrix<3, 3, float>& b) {
  float largest = 0.0f;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) largest = std::max(largest, std::fabs(a(r, c) - b(r, c)));
  }
  return largest;
}

const TooN::Matrix<3, 3, float> kIdentity = TooN::Identity;

TEST(RotationTurningOntoTest, TurnsVectorsOntoTheAxis) {
  const TooN::Vector<3, float> z = makeVector(0.0f, 0.0f, 1.0f);
  for (const TooN::Vector<3, float>& v :
       {makeVector(1.0f, 0.0f, 0.0f), makeVector(0.3f, -0.4f, 0.5f), makeVector(0.0f, 2.0f, -1.0f),
        makeVector(-0.1f, 0.0f, -3.0f)}) {
    // The inputs have different lengths, so the matrix must depend on direction alone; the vector
    // is normalised only for the comparison with the unit axis.
    const TooN::Matrix<3, 3, float> rotation = rotationTurningOnto(v, {0, 0, 1});
    const TooN::Vector<3, float> turned = rotation * (v / TooN::norm(v));
    EXPECT_NEAR(TooN::norm(turned - z), 0.0f, 1e-5f) << v;
    // A matrix could turn this one vector correctly and still stretch others; R times its
    // transpose being the identity rules that out.
    EXPECT_LT(maxDifference(rotation * rotation.T(), kIdentity), 1e-5f);
  }
  // A vector parallel or opposite to the axis has a zero cross product with it and so defines no
  // turning axis. The identity is expected in both cases, even for (0, 0, -1), which therefore is
  // not turned onto +z.
  for (const TooN::Vector<3, float>& v : {makeVector(0.0f, 0.0f, 2.0f), makeVector(0.0f, 0.0f, -1.0f)}) {
    EXPECT_EQ(maxDifference(rotationTurningOnto(v, {0, 0, 1}), kIdentity), 0.0f);
  }
  // The plane frames of the verification.
  auto point = foundAt(0.0f, 0.0f);
  // The plane rotation turns the negated normal onto +z. Here that is (0, 0, -1), the opposite
  // case for which rotationTurningOnto() gives the identity, so a half turn about x is expected
  // instead.
  point->normal = makeVector(0.0f, 0.0f, 1.0f);
  const TooN::Matrix<3, 3, float> flip = TooN::Data(1.0f, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f, 0.0f, 0.0f, -1.0f);
  EXPECT_EQ(maxDifference(planeRotationOf(*point), flip), 0.0f);
  // A zero normal has no direction, so the rotation of the reference pose takes its place, copied
  // exactly.
  point->normal = TooN::Zeros;
  point->referencePose = TooN::SE3<float>(TooN::SO3<float>(makeVector(0.1f, 0.2f, 0.3f)),
                                          makeVector(0.0f, 0.0f, 0.0f));
  EXPECT_EQ(maxDifference(planeRotationOf(*point), point->referencePose.get_rotation().get_matrix()), 0.0f);
  point->normal = makeVector(0.6f, 0.0f, -0.8f);
  EXPECT_NEAR(TooN::norm(planeRotationOf(*point) * -point->normal - z), 0.0f, 1e-5f);
}

TEST(ImageOffsetTest, AcceptanceByScoreAndLength) {
  struct Case {
    float levelZeroShift;
    double score;
    bool accepted;
  };
  // Shifts are listed in level-zero pixels and passed divided by 8, in pixels of the coarse level.
  // A shift below one coarse pixel is refused even at score 0.95 (7.9 against 8.5), and longer
  // shifts need better scores: 40 fails at 0.8, 45 passes at 0.87, 55 fails there, and 300 passes
  // at 0.95.
  const Case cases[] = {{10.0f, 0.8, true},   {40.0f, 0.8, false},  {7.9f, 0.95, false},
                        {8.5f, 0.95, true},   {300.0f, 0.95, true}, {45.0f, 0.87, true},
                        {55.0f, 0.87, false}, {30.0f, 0.5, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(isImageOffsetAccepted(c.levelZeroShift / 8.0f, c.score, 8.0f), c.accepted)
        << c.levelZeroShift << " px, score " << c.score;
  }
}

TEST(ImageOffsetTest, RecoversAShiftFromTheLastFiftyPoints) {
  const Texture texture(3);
  const KeyFrame previous = frameOf(texture.render(640, 480, 0.0f, 0.0f));
  // The shift is a whole number of coarse pixels, 24 / 8 = 3 and -16 / 8 = -2, and the tolerance
  // of 8 below allows an error of one coarse pixel on each axis.
  const KeyFrame current = frameOf(texture.render(640, 480, 24.0f, -16.0f));
  PointList points;
  std::mt19937 random(4);
  // The margin of 110 px keeps points about 13 coarse pixels from the edges, so that no sample is
  // dropped and the count of 50 below is exact.
  std::uniform_real_distribution<float> x(110.0f, 530.0f), y(110.0f, 370.0f);
  for (int i = 0; i < 80; ++i) points.push_back(foundAt(x(random), y(random)));
  PatchSearch search;
  const std::array<float, 2> offset = search.estimateImageOffset(points, previous, current);
  EXPECT_NEAR(offset[0], 24.0f, 8.0f);
  EXPECT_NEAR(offset[1], -16.0f, 8.0f);
  ASSERT_EQ(search.lastSamples().samples.size(), 50u);
  // Samples are taken from the end of the list backwards, so the first one belongs to the last
  // point.
  EXPECT_EQ(search.lastSamples().samples[0].x, static_cast<int>(points.back()->pixFound[0] / 8.0f));

  // Too few points, too few samples (points near the border) or a flat image: no shift.
  const PointList few(points.begin(), points.begin() + 24);
  EXPECT_EQ(search.estimateImageOffset(few, previous, current), (std::array<float, 2>{0.0f, 0.0f}));
  PointList border;
  // At the coarse level these points have x from 2 to 7 and y = 3. There are enough of them to
  // pass the limit on points, so it is the border that leaves too few samples.
  for (int i = 0; i < 40; ++i) border.push_back(foundAt(20.0f + i, 30.0f));
  EXPECT_EQ(search.estimateImageOffset(border, previous, current), (std::array<float, 2>{0.0f, 0.0f}));
  const KeyFrame flat = frameOf(Layer<unsigned char>(640, 480));
  EXPECT_EQ(search.estimateImageOffset(points, previous, flat), (std::array<float, 2>{0.0f, 0.0f}));
  EXPECT_EQ(search.estimateImageOffset(points, previous, KeyFrame()), (std::array<float, 2>{0.0f, 0.0f}));
}

class PyramidSearchTest : public ::testing::Test {
 protected:
  // Declared before the frames because members are initialised in order of declaration and both
  // frames are rendered from it. GoogleTest builds a new fixture for each test, so counts start at
  // zero.
  const Texture texture{11};
  const KeyFrame previous = frameOf(texture.render(640, 480, 0.0f, 0.0f));
  const KeyFrame current = frameOf(texture.render(640, 480, 3.25f, -2.5f));
  PatchSearch search;
  std::array<int, 4> counts{};
};

TEST_F(PyramidSearchTest, FollowsTheShiftAtEachLevel) {
  PointList points;
  for (int level = 0; level < 4; ++level) points.push_back(foundAt(320.0f, 240.0f, level));
  auto notFound = foundAt(100.0f, 100.0f);
  notFound->found = false;
  points.push_back(notFound);
  search.searchPointsInPyramid(counts, points, previous, current, TooN::SE3<float>(),
                               fixedLevelOptions());
  for (int level = 0; level < 4; ++level) {
    const SDTrackingPoint& point = *points[static_cast<std::size_t>(level)];
    ASSERT_TRUE(point.found) << level;
    EXPECT_TRUE(point.kltFound);
    EXPECT_EQ(point.sceneLevel, level);
    // An error of a fraction of a pixel at a coarse level grows by 2^level in level-zero units:
    // 0.15 px allows 0.3, 0.6 and 1.2 px at levels 1, 2 and 3.
    const float tolerance = level == 0 ? 0.1f : 0.15f * static_cast<float>(1 << level);
    EXPECT_NEAR(point.pixFound[0], 323.25f, tolerance) << level;
    EXPECT_NEAR(point.pixFound[1], 237.5f, tolerance) << level;
  }
  EXPECT_EQ(counts, (std::array<int, 4>{1, 1, 1, 1}));
  EXPECT_EQ(notFound->pixFound, makeVector(100.0f, 100.0f));  // only found points take part
}

TEST_F(PyramidSearchTest, GradientViewsAndScratchGradientsAgree) {
  // Built from the same level 0, this frame differs from `previous` only in its stored gradient
  // images. The results are compared exactly, so both gradient sources must give identical values.
  KeyFrame withViews = frameOf(previous.level(0).im);
  withViews.buildGradientImages();
  PointList scratch{foundAt(200.0f, 150.0f), foundAt(401.7f, 333.2f, 1)};
  // A second set of points is needed because the search overwrites the positions it starts from.
  PointList viewed{foundAt(200.0f, 150.0f), foundAt(401.7f, 333.2f, 1)};
  search.searchPointsInPyramid(counts, scratch, previous, current, TooN::SE3<float>(), fixedLevelOptions());
  search.searchPointsInPyramid(counts, viewed, withViews, current, TooN::SE3<float>(), fixedLevelOptions());
  for (std::size_t i = 0; i < scratch.size(); ++i) {
    ASSERT_TRUE(scratch[i]->found);
    EXPECT_EQ(scratch[i]->pixFound, viewed[i]->pixFound);
  }
}

TEST_F(PyramidSearchTest, StartLevelFromTheDistanceRatio) {
  // Camera at the origin, the point 2.5 m away, matched 1 m away at level 2: e = 1, so the
  // search runs levels 2 and 1 and ends at 1.
  auto point = foundAt(320.0f, 240.0f);
  point->worldPos = makeVector(0.0f, 0.0f, 2.5f);
  point->matchedViewCentre = makeVector(0.0f, 0.0f, 1.5f);
  point->matchedViewLevel = 2;
  PatchSearchOptions options = fixedLevelOptions();
  options.selectStartLevel = 1;
  search.searchPointsInPyramid(counts, {point}, previous, current, TooN::SE3<float>(), options);
  ASSERT_TRUE(point->found);
  EXPECT_EQ(point->sceneLevel, 1);
  EXPECT_EQ(counts, (std::array<int, 4>{0, 1, 0, 0}));
  // A matched level beyond the pyramid leaves nothing to search.
  auto far = foundAt(320.0f, 240.0f);
  // The ratio is 2 / 1 here, which lowers the level by one again, but levels 6 and 5 both lie
  // above the top level 3.
  far->matchedViewLevel = 6;
  far->matchedViewCentre = makeVector(0.0f, 0.0f, 1.0f);
  far->worldPos = makeVector(0.0f, 0.0f, 2.0f);
  search.searchPointsInPyramid(counts, {far}, previous, current, TooN::SE3<float>(), options);
  EXPECT_FALSE(far->found);
}

TEST_F(PyramidSearchTest, FailureBelowASuccessfulLevelKeepsThatLevel) {
  KeyFrame flatLevelOne = frameOf(previous.level(0).im);
  // Replaced after the pyramid was built, so level 2 keeps its texture: the search succeeds there,
  // then fails one level down. The point must stay found with the level 2 result, hence the
  // tolerance of 0.6 px.
  flatLevelOne->levels[1].im = Layer<unsigned char>(320, 240);  // no texture to align
  auto point = foundAt(320.0f, 240.0f);
  point->worldPos = makeVector(0.0f, 0.0f, 2.5f);
  point->matchedViewCentre = makeVector(0.0f, 0.0f, 1.5f);
  point->matchedViewLevel = 2;
  PatchSearchOptions options = fixedLevelOptions();
  options.selectStartLevel = 1;
  search.searchPointsInPyramid(counts, {point}, flatLevelOne, current, TooN::SE3<float>(), options);
  ASSERT_TRUE(point->found);
  EXPECT_EQ(point->sceneLevel, 2);
  EXPECT_NEAR(point->pixFound[0], 323.25f, 0.6f);
  EXPECT_EQ(counts, (std::array<int, 4>{0, 0, 1, 0}));
}

TEST_F(PyramidSearchTest, LostPointsAndBadInput) {
  struct Case {
    const char* name;
    float x, y;
    int level;
  };
  // The border cases lie five or six pixels from an edge at their own level: 6 at level 0, 20 / 4
  // = 5 at level 2, and 600 / 8 = 75 in a level 80 wide. NaN compares false with everything and
  // has no integer value, so it must be caught before it becomes a pixel index.
  const Case cases[] = {{"left border at level 0", 6.0f, 240.0f, 0},
                        {"top border at level 2", 320.0f, 20.0f, 2},
                        {"right border at level 3", 600.0f, 240.0f, 3},
                        {"not a number", std::nanf(""), 240.0f, 0},
                        {"far outside", 1e9f, -1e9f, 1},
                        {"level beyond the pyramid", 320.0f, 240.0f, 5},
                        {"negative level", 320.0f, 240.0f, -1}};
  for (const Case& c : cases) {
    auto point = foundAt(c.x, c.y, c.level);
    search.searchPointsInPyramid(counts, {point}, previous, current, TooN::SE3<float>(),
                                 fixedLevelOptions());
    EXPECT_FALSE(point->found) << c.name;
    EXPECT_FALSE(point->isInlier || point->confirmedInlier || point->kltFound) << c.name;
    EXPECT_EQ(point->pixFound, makeVector(-1.0f, -1.0f)) << c.name;
    EXPECT_EQ(point->subPixPos, makeVector(-1.0f, -1.0f)) << c.name;
  }
  EXPECT_EQ(counts, (std::array<int, 4>{0, 0, 0, 0}));
  // Frames without levels or with fewer than four.
  KeyFrame shallow = frameOf(previous.level(0).im);
  shallow->levels.resize(3);
  for (const KeyFrame& frame : {KeyFrame(), shallow}) {
    auto point = foundAt(320.0f, 240.0f);
    search.searchPointsInPyramid(counts, {point}, frame, current, TooN::SE3<float>(), fixedLevelOptions());
    EXPECT_FALSE(point->found);
    // The search above cleared the flag and only found points take part, so it is set again for
    // the second call.
    point->found = true;
    search.searchPointsInPyramid(counts, {point}, previous, frame, TooN::SE3<float>(), fixedLevelOptions());
    EXPECT_FALSE(point->found);
  }
  // A search window near the border is clipped to the image.
  PatchSearchOptions windowed = fixedLevelOptions();
  windowed.searchRadius = 40;
  auto corner = foundAt(620.0f, 460.0f);
  auto centre = foundAt(320.0f, 240.0f);
  search.searchPointsInPyramid(counts, {corner, centre}, previous, current, TooN::SE3<float>(), windowed);
  EXPECT_TRUE(centre->found);
  EXPECT_NEAR(centre->pixFound[0], 323.25f, 0.1f);
}

// A fronto-parallel textured plane seen from a reference and a current camera.
class VerificationTest : public ::testing::Test {
 protected:
  static constexpr float kDepth = 4.0f;
  const Texture texture{21, 0.3f, 1.2f};  // fine detail: 8 x 8 patches are distinctive
  // The current camera moved 0.2 m sideways: content shifts by 500 * 0.2 / 4 = 25 px.
  const KeyFrame reference = frameOf(texture.render(640, 480, 0.0f, 0.0f));
  const KeyFrame current = frameOf(texture.render(640, 480, -25.0f, 0.0f));
  const TooN::SE3<float> referencePose;
  // Poses map world to camera coordinates, so a translation of -0.2 puts the camera centre at x =
  // +0.2 and moves the content to the left.
  const TooN::SE3<float> currentPose{TooN::SO3<float>(), makeVector(-0.2f, 0.0f, 0.0f)};
  PatchSearch search;
  // Starting above zero shows that verification subtracts rejected points from the counts it is
  // given.
  std::array<int, 4> counts{5, 5, 5, 5};

  // A point at the plane pixel (u, v) of the reference view with its reference patch, found in
  // the current frame at its true position plus `error`.
  std::shared_ptr<SDTrackingPoint> referencedPoint(float u, float v, float error = 0.0f,
                                                   int level = 0) {
    auto point = foundAt(u, v, level);
    // Back-projects the pixel onto the plane: u = 420 gives (420 - 320) / 500 * 4 = 0.8 m.
    point->worldPos = makeVector((u - 320.0f) / 500.0f * kDepth, (v - 240.0f) / 500.0f * kDepth, kDepth);
    // Reference patches are taken only for points without kltFound, and at the current pixFound.
    // The flag must therefore be off and the position still (u, v) during the refresh; both get
    // their values for the current frame afterwards.
    point->kltFound = false;
    refreshReferencePatches({point}, reference, referencePose, 8);
    point->pixFound = makeVector(u - 25.0f + error, v);
    point->kltFound = true;
    return point;
  }
};

TEST_F(VerificationTest, KeepsTrueMatchesAndRejectsShiftedOnes) {
  PointList good;
  PointList shifted;
  for (int i = 0; i < 20; ++i) {
    const float u = 100.0f + 22.0f * static_cast<float>(i);
    const float v = 120.0f + 11.0f * static_cast<float>(i);
    good.push_back(referencedPoint(u, v, 0.0f, i % 2));
    // The error is five pixels at the point's own level, so 10 level-zero pixels at level 1.
    shifted.push_back(referencedPoint(u, v, 5.0f * static_cast<float>(1 << (i % 2)), i % 2));
  }
  search.verifyFoundPoints(counts, good, current, currentPose, PatchVerifyOptions{});
  for (const auto& point : good) {
    EXPECT_TRUE(point->found && point->kltFound && point->isInlier);
  }
  search.verifyFoundPoints(counts, shifted, current, currentPose, PatchVerifyOptions{});
  int rejected = 0;
  for (const auto& point : shifted) rejected += !point->found && !point->kltFound && !point->isInlier;
  // Two of the twenty may survive, as a shifted patch can resemble its reference by chance.
  EXPECT_GE(rejected, 18);
  // Equality also shows that no good point was subtracted and that counts are not held at zero: 18
  // rejections leave a sum of -8.
  EXPECT_EQ(counts[0] + counts[1], 10 - rejected);
}

TEST_F(VerificationTest, FailuresAndSkippedPoints) {
  auto outside = referencedPoint(320.0f, 240.0f);
  outside->pixFound = makeVector(5000.0f, 240.0f);  // the warp finds no pixel
  auto singular = referencedPoint(300.0f, 200.0f);
  singular->normal = makeVector(1.0f, 0.0f, 0.0f);  // the plane holds the camera centre
  // The normal is perpendicular to this position, so the plane passes through the origin, where
  // the reference camera stands, and is seen edge-on.
  singular->worldPos = makeVector(0.0f, 0.0f, kDepth);
  auto level2 = referencedPoint(320.0f, 240.0f, 0.0f, 0);
  level2->sceneLevel = 2;  // its level-2 neighbourhood is not the reference patch's level 0
  level2->pixFound = makeVector(320.0f - 25.0f + 40.0f, 240.0f);
  auto noPatch = foundAt(320.0f, 240.0f);
  auto notFound = referencedPoint(320.0f, 240.0f);
  notFound->found = false;
  search.verifyFoundPoints(counts, {outside, singular, level2, noPatch, notFound}, current,
                           currentPose, PatchVerifyOptions{});
  EXPECT_FALSE(outside->found);
  EXPECT_FALSE(singular->found);
  EXPECT_FALSE(level2->found);
  EXPECT_TRUE(noPatch->found);  // no reference patch: not checked
  // Level 0 loses `outside` and `singular`, level 2 loses one point; the two skipped points leave
  // level 0 alone.
  EXPECT_EQ(counts, (std::array<int, 4>{3, 5, 4, 5}));
  // A frame without levels rejects what it cannot check.
  auto point = referencedPoint(320.0f, 240.0f);
  search.verifyFoundPoints(counts, {point}, KeyFrame(), currentPose, PatchVerifyOptions{});
  EXPECT_FALSE(point->found);
}

TEST(RefreshReferencePatchesTest, PatchInsideTheLevelOnly) {
  const Texture texture(5);
  const KeyFrame frame = frameOf(texture.render(640, 480, 0.0f, 0.0f));
  const TooN::SE3<float> pose(TooN::SO3<float>(), makeVector(1.0f, 2.0f, 3.0f));
  struct Case {
    const char* name;
    float x, y;
    int level;
    bool kltFound;
    bool taken;
    bool centreSet;
  };
  // The patch starts at x / 2^level - 4 and must satisfy 0 <= start < size - 8: x = 4 gives 0 and
  // is taken, 636 gives 632 = 640 - 8 and is not, 635.5 gives 631.5 and is. The view centre is
  // recorded even when the patch does not fit, but not for points with kltFound.
  const Case cases[] = {{"x exactly 0", 4.0f, 100.0f, 0, false, true, true},
                        {"x at width - 8", 636.0f, 100.0f, 0, false, false, true},
                        {"x just inside", 635.5f, 100.0f, 0, false, true, true},
                        {"y at height - 8 of level 1", 100.0f, 2.0f * (240.0f - 4.0f), 1, false, false, true},
                        {"found by patch search", 100.0f, 100.0f, 0, true, false, false},
                        {"negative", -2.0f, 100.0f, 0, false, false, true}};
  for (const Case& c : cases) {
    auto point = foundAt(c.x, c.y, c.level);
    point->kltFound = c.kltFound;
    refreshReferencePatches({point}, frame, pose, 8);
    EXPECT_EQ(point->patch.width == 8, c.taken) << c.name;
    // The camera centre of a world-to-camera pose is -R^T t, here the negated translation.
    EXPECT_EQ(point->referenceObservation.viewCentre == TooN::makeVector(-1.0f, -2.0f, -3.0f),
              c.centreSet)
        << c.name;
    if (c.taken) {
      EXPECT_EQ(point->referenceLevel, c.level);
      EXPECT_EQ(point->referencePose.get_translation(), pose.get_translation());
      const Layer<unsigned char>& image = frame.level(static_cast<std::size_t>(c.level)).im;
      const int x0 = static_cast<int>(c.x / static_cast<float>(1 << c.level) - 4.0f);
      const int y0 = static_cast<int>(c.y / static_cast<float>(1 << c.level) - 4.0f);
      // The far corner agrees only if the start, the row step and the size of the patch are all
      // right.
      EXPECT_EQ(point->patch.row(7)[7], image.row(y0 + 7)[x0 + 7]) << c.name;
      // The patch must own its pixels, so that it does not depend on the frame's image.
      EXPECT_FALSE(point->patch.sharesBufferWith(image));
    }
  }
}

}  // namespace
}  // namespace velmar
