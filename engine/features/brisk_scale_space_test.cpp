#include "engine/features/brisk_scale_space.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/features/brisk_test_support.h"
#include "engine/foundation/image/resampling.h"

namespace briskyBusiness {
namespace {

using velmar::Image;

TEST(BriskLayerTest, TwoThirdSampleBlocks) {
  // Block r0 = 10 20 30, r1 = 40 50 60, r2 = 70 80 90.
  const unsigned char block[9] = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  unsigned char out[4] = {0, 0, 0, 0};
  twoThirdSample(out, block, 3, 9);
  EXPECT_EQ(out[0], (10 + 20 + 40 + ((10 + 50) >> 1)) >> 2);  // 25
  EXPECT_EQ(out[1], (30 + 20 + 60 + ((30 + 50) >> 1)) >> 2);  // 37
  EXPECT_EQ(out[2], (70 + 80 + 40 + ((70 + 50) >> 1)) >> 2);  // 62
  EXPECT_EQ(out[3], (90 + 80 + 60 + ((90 + 50) >> 1)) >> 2);  // 75

  // Incomplete blocks are ignored: a 5 x 4 source gives one 2 x 2 block; nothing beyond.
  std::vector<unsigned char> source(20, 200), target(8, 7);
  twoThirdSample(target.data(), source.data(), 5, 20);
  EXPECT_EQ(target, std::vector<unsigned char>({200, 200, 200, 200, 7, 7, 7, 7}));
  // Too narrow or too small: nothing written.
  for (const auto& [width, count] : {std::pair{2, 40}, std::pair{3, 8}, std::pair{0, 9}}) {
    std::vector<unsigned char> untouched(8, 7);
    twoThirdSample(untouched.data(), source.data(), width, count);
    EXPECT_EQ(untouched, std::vector<unsigned char>(8, 7));
  }
}

TEST(BriskScaleSpaceTest, PyramidGeometry) {
  const Image<unsigned char> image = brisk_test::texturedImage(101, 77, 1);
  struct Layout {
    int width, height;
    float scale, offset;
  };
  const Layout octavePyramid[] = {{101, 77, 1, 0},   {66, 50, 1.5f, 0.25f}, {50, 38, 2, 0.5f},
                                  {33, 25, 3, 1.0f}, {25, 19, 4, 1.5f},     {16, 12, 6, 2.5f},
                                  {12, 9, 8, 3.5f},  {8, 6, 12, 5.5f}};
  BriskScaleSpace space(4);
  EXPECT_EQ(space.layerCount, 8);
  space.buildPyramid(image, 30, 1.0f);
  EXPECT_EQ(space.threshold, 30);
  ASSERT_EQ(space.layers.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    const BriskLayer& layer = space.layers[i];
    EXPECT_EQ(layer.width(), octavePyramid[i].width) << i;
    EXPECT_EQ(layer.height(), octavePyramid[i].height) << i;
    EXPECT_FLOAT_EQ(layer.scale, octavePyramid[i].scale) << i;
    EXPECT_FLOAT_EQ(layer.offset, octavePyramid[i].offset) << i;
    EXPECT_EQ(layer.scores.width, layer.width());
    EXPECT_EQ(layer.oast->width, layer.width());
    EXPECT_EQ(layer.agast->height, layer.height());
  }
  // Layer 0 is a private copy; layer 1 is the two-thirds and layer 2 the half of it.
  EXPECT_FALSE(space.layers[0].image.data == image.data);
  EXPECT_TRUE(std::equal(image.data, image.data + 101 * 77, space.layers[0].image.data));
  std::vector<unsigned char> expected(66 * 50);
  twoThirdSample(expected.data(), image.data, 101, 101 * 77);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), space.layers[1].image.data));
  expected.assign(50 * 38, 0);
  velmar::halfsample(expected.data(), image.data, 101, 101 * 77);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), space.layers[2].image.data));

  // Layer counts from the octave byte; a scale other than 1 builds four halvings.
  struct CountCase {
    uint8_t octaves;
    float scale;
    int layerCount;
    size_t built;
  };
  const CountCase counts[] = {{0, 1.0f, 1, 1},   {1, 1.0f, 2, 2},
                              {128, 1.0f, 0, 1}, {4, 2.0f, 8, 4},
                              {0, 0.5f, 1, 4},   {static_cast<uint8_t>(260), 1.0f, 8, 8}};
  for (const CountCase& c : counts) {
    BriskScaleSpace s(c.octaves);
    EXPECT_EQ(s.layerCount, c.layerCount) << int(c.octaves);
    s.buildPyramid(image, 30, c.scale);
    EXPECT_EQ(s.layers.size(), c.built) << int(c.octaves) << " scale " << c.scale;
  }
  BriskScaleSpace halvings(4);
  halvings.buildPyramid(image, 30, std::nanf(""));
  ASSERT_EQ(halvings.layers.size(), 4u);
  const float scales[] = {1, 2, 4, 8}, offsets[] = {0, 0.5f, 1.5f, 3.5f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(halvings.layers[i].scale, scales[i]);
    EXPECT_FLOAT_EQ(halvings.layers[i].offset, offsets[i]);
  }
}

TEST(BriskLayerTest, CopySharesPixelsAndCopiesDetectorState) {
  const Image<unsigned char> image = brisk_test::texturedImage(40, 30, 2);
  BriskLayer layer(image);
  layer.oast->threshold = 17;
  layer.oast->detect(layer.image.data);
  const BriskLayer copy(layer);
  EXPECT_TRUE(copy.image.sharesBufferWith(layer.image));
  EXPECT_TRUE(copy.scores.sharesBufferWith(layer.scores));
  EXPECT_NE(copy.oast.get(), layer.oast.get());
  EXPECT_EQ(copy.oast->threshold, 17);
  EXPECT_EQ(copy.oast->corners, layer.oast->corners);
}

TEST(BriskLayerTest, ScoreCacheAndBorders) {
  // A bright spot of contrast 200 on 0: OAST score 199.
  Image<unsigned char> image(20, 20);
  image.data[10 * 20 + 10] = 200;
  BriskLayer layer(image);
  EXPECT_EQ(layer.cornerScore(10, 10, 1), 199);
  EXPECT_EQ(layer.scores.data[10 * 20 + 10], 199);
  // The cached value is returned as long as it is above 2, whatever the image says now.
  layer.image.data[10 * 20 + 10] = 0;
  EXPECT_EQ(layer.cornerScore(10, 10, 1), 199);
  // Below the threshold: 0, stored as 0 (recomputed next time).
  EXPECT_EQ(layer.cornerScore(5, 5, 1), 0);
  // Border: 0, nothing cached, nothing read outside.
  for (const auto& [x, y] : {std::pair{2, 10}, std::pair{17, 10}, std::pair{10, 2},
                             std::pair{10, 17}, std::pair{-5, 10}, std::pair{10, 400}}) {
    EXPECT_EQ(layer.cornerScore(x, y, 1), 0) << x << "," << y;
    EXPECT_EQ(layer.cornerScore5_8(x < 10 ? x - 1 : x + 1, y, 1), 0);
  }
  layer.image.data[10 * 20 + 10] = 200;
  EXPECT_EQ(layer.cornerScore5_8(10, 10, 1), 199);
  EXPECT_EQ(layer.cornerScore5_8(10, 10, 250), 0);

  // Interpolation blends the four integer scores and truncates.
  Image<unsigned char> blank(30, 30);
  BriskLayer cached(blank);
  const int values[2][2] = {{100, 40}, {10, 250}};  // [dy][dx] around (10, 12)
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx)
      cached.scores.data[(12 + dy) * 30 + 10 + dx] = static_cast<unsigned char>(values[dy][dx]);
  EXPECT_EQ(cached.interpolatedCornerScore(10.0f, 12.0f, 1), 100);
  EXPECT_EQ(cached.interpolatedCornerScore(10.5f, 12.0f, 1), 70);
  EXPECT_EQ(cached.interpolatedCornerScore(10.25f, 12.75f, 1),
            static_cast<int>(40 * 0.25f * 0.25f + 100 * 0.75f * 0.25f + 10 * 0.75f * 0.75f +
                             250 * 0.25f * 0.75f));
}

TEST(BriskScaleSpaceTest, QuadraticFit) {
  auto sample = [](auto f) {
    std::array<int, 9> s{};
    for (int b = 0; b < 3; ++b)
      for (int a = 0; a < 3; ++a) s[b * 3 + a] = f(a - 1, b - 1);
    return s;
  };
  struct Case {
    const char* name;
    std::array<int, 9> scores;
    float dx, dy, value;
  };
  const Case cases[] = {
      {"flat", sample([](int, int) { return 37; }), 0.0f, 0.0f, 37.0f},
      {"centre peak", sample([](int x, int y) { return x == 0 && y == 0 ? 10 : 0; }), 0.0f, 0.0f,
       100.0f / 18.0f},
      // Exact quadratic with its maximum at (0.3, -0.2), value 50 + 0.9 + 0.4.
      {"interior",
       sample([](int x, int y) { return -10 * x * x - 10 * y * y + 6 * x - 4 * y + 50; }), 0.3f,
       -0.2f, 51.3f},
      // Maximum at x = 2.5, outside the patch: the right edge wins.
      {"outside", sample([](int x, int y) { return -2 * x * x + 10 * x - 2 * y * y + 50; }), 1.0f,
       0.0f, 58.0f},
      // A minimum in the middle: the first corner (1, 1) wins ties.
      {"bowl", sample([](int x, int y) { return x == 0 && y == 0 ? 0 : 10; }), 1.0f, 1.0f, 0.0f},
      // Rising towards (-1, -1).
      {"corner", sample([](int x, int y) { return 20 - 5 * x - 5 * y + 3 * x * x + 3 * y * y; }),
       -1.0f, -1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    const BriskScaleSpace::Fit fit = BriskScaleSpace::fitQuadratic2D(c.scores.data());
    EXPECT_NEAR(fit.dx, c.dx, 1e-5f) << c.name;
    EXPECT_NEAR(fit.dy, c.dy, 1e-5f) << c.name;
    if (std::string(c.name) != "bowl" && std::string(c.name) != "corner") {
      EXPECT_NEAR(fit.value, c.value, 1e-4f) << c.name;
    }
  }
}

TEST(BriskScaleSpaceTest, ScaleParabolaRecoversThePeak) {
  using Kind = BriskScaleSpace::ParabolaKind;
  struct Case {
    Kind kind;
    float below, above;  // sample scales of the row
    float peak;          // true peak scale; its height is 100
    float expectedScale;
  };
  const Case cases[] = {
      {Kind::kOctave, 0.75f, 1.5f, 1.1f, 1.1f},
      {Kind::kOctave, 0.75f, 1.5f, 0.85f, 0.85f},
      {Kind::kOctave, 0.75f, 1.5f, 3.0f, 1.5f},  // clamped; then not the true height
      {Kind::kIntraOctave, 2.0f / 3.0f, 4.0f / 3.0f, 0.9f, 0.9f},
      {Kind::kIntraOctave, 2.0f / 3.0f, 4.0f / 3.0f, 1.2f, 1.2f},
      // The layer-0 row fits the 5_8 scores as if they sat at scale 0.5, then clamps to 0.7.
      {Kind::kLayerZero, 0.5f, 1.5f, 0.8f, 0.8f},
      {Kind::kLayerZero, 0.5f, 1.5f, 1.3f, 1.3f},
      {Kind::kLayerZero, 0.5f, 1.5f, 0.6f, 0.7f},
  };
  for (const Case& c : cases) {
    auto p = [&c](float s) { return 100.0f - 150.0f * (s - c.peak) * (s - c.peak); };
    const auto fit = BriskScaleSpace::fitScaleParabola(c.kind, p(c.below), p(1.0f), p(c.above));
    EXPECT_NEAR(fit.scale, c.expectedScale, 2e-3f) << "peak " << c.peak;
    if (c.expectedScale == c.peak) {
      EXPECT_NEAR(fit.score, 100.0f, 0.05f) << "peak " << c.peak;
    }
  }
  // Not concave: the largest sample and its scale.
  struct Flat {
    Kind kind;
    float below, here, above, scale, score;
  };
  const Flat flats[] = {{Kind::kLayerZero, 50, 40, 30, 0.7f, 50},
                        {Kind::kOctave, 10, 20, 40, 1.5f, 40},
                        {Kind::kIntraOctave, 30, 20, 10, 2.0f / 3.0f, 30},
                        {Kind::kOctave, 30, 5, 30, 0.75f, 30},
                        {Kind::kIntraOctave, 20, 20, 20, 1.0f, 20}};
  for (const Flat& f : flats) {
    const auto fit = BriskScaleSpace::fitScaleParabola(f.kind, f.below, f.here, f.above);
    EXPECT_FLOAT_EQ(fit.scale, f.scale) << f.below << " " << f.here << " " << f.above;
    EXPECT_FLOAT_EQ(fit.score, f.score);
  }
}

// Scores written into the caches directly: values above 2 count as computed.
class InjectedScores : public ::testing::Test {
 protected:
  void SetUp() override {
    blank_ = Image<unsigned char>(120, 120);
    space_.buildPyramid(blank_, 10, 1.0f);
  }
  void put(int layer, int x, int y, int value) {
    BriskLayer& l = space_.layers[layer];
    l.scores.data[y * l.width() + x] = static_cast<unsigned char>(value);
  }
  Image<unsigned char> blank_;
  BriskScaleSpace space_{4};
};

TEST_F(InjectedScores, PlanarNonMaximumSuppression) {
  struct Case {
    std::vector<std::array<int, 3>> scores;  // (dx, dy, value) around (50, 50)
    bool maximum;
  };
  const Case cases[] = {
      {{{0, 0, 40}}, true},
      {{{0, 0, 40}, {1, 1, 41}}, false},
      {{{0, 0, 40}, {-1, 0, 40}}, true},                // equal smoothed sums: both pass
      {{{0, 0, 40}, {-1, 0, 40}, {-2, 0, 30}}, false},  // the neighbour's sum is larger
      {{{0, 0, 40}, {-1, 0, 40}, {1, 0, 30}}, true},    // ours is larger
      {{{0, 0, 40}, {0, -1, 40}, {-1, -2, 9}}, false},  // neighbour's diagonal
  };
  for (const Case& c : cases) {
    SetUp();
    for (const auto& s : c.scores) put(0, 50 + s[0], 50 + s[1], s[2]);
    EXPECT_EQ(space_.isLocalMaximum2D(0, 50, 50), c.maximum) << c.scores.size();
  }
}

TEST_F(InjectedScores, WindowAboveRejectsOnlyFromItsFirstAndMiddleRows) {
  // Layer 0 candidate (30, 30): the window in layer 1 spans x, y in [19.5, 20.17].
  struct Case {
    int x, y, value;
    bool found;
  };
  const Case cases[] = {
      {20, 20, 100, false},  // middle row, integer score above t = 30
      {20, 19, 254, false},  // first row (interpolated at y 19.5)
      {20, 21, 254, true},   // only the last row sees it (254 / 6 = 42 > 30)
      {20, 20, 25, true},    // below t: the maximum
  };
  for (const Case& c : cases) {
    SetUp();
    put(1, c.x, c.y, c.value);
    const auto m = space_.maxScoreAbove(0, 30, 30, 30);
    EXPECT_EQ(m.found, c.found) << c.x << "," << c.y;
    if (m.found) {
      EXPECT_GE(m.value, c.y == 21 ? 42.0f : 25.0f);
      EXPECT_LE(std::abs(m.dx), 1.0f);
      EXPECT_LE(std::abs(m.dy), 1.0f);
    }
  }
  // Below an octave layer (2): window in the intra-octave layer 1 around (8x - 3)/6.
  SetUp();
  put(1, 40, 40, 200);  // layer 2 candidate (30, 30): x range [39.5, 40.83]
  EXPECT_FALSE(space_.maxScoreBelow(2, 30, 30, 100).found);
  EXPECT_TRUE(space_.maxScoreBelow(2, 30, 30, 220).found);
}

}  // namespace
}  // namespace briskyBusiness
