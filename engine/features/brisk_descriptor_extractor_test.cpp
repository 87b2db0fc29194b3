/*
 * Checks BRISK descriptor extraction from the bottom up: pattern tables, the mapping of sizes and
 * angles to table indices, border removal, sampling of single points, then orientation and whole
 * descriptors. The tests build synthetic images, place key points with keypointAt and, where they
 * sample directly, pair the image with the matrix from integralOf. Expected values are fixed
 * constants or are recomputed beside the call. Many comparisons are exact, so even a small change
 * in rounding, truncation or pair order makes them fail.
 */
#include "engine/features/brisk_descriptor_extractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>

#include "engine/features/brisk_test_support.h"
#include "engine/foundation/image/bordered_integral_image.h"
#include "engine/foundation/image/sub_image.h"

namespace briskyBusiness {
namespace {

using velmar::Image;
using velmar::InterestPoint;

InterestPoint keypointAt(float x, float y, double size) {
  InterestPoint kp;
  kp.coordsPixel = {x, y};
  kp.size = size;
  // An angle of -1 marks an orientation not yet computed; later tests look for this value to tell
  // whether the extractor wrote an angle.
  kp.angle = -1.0;
  return kp;
}

// Builds the integral image that patternIntensity needs beside the grey image. The extra row and
// column hold the zero border, so a 200 x 50 image gives 201 x 51 = 10251 entries, the count
// passed last. The source must be packed single-channel data, because no source stride is passed.
velmar::Layer<uint32_t> integralOf(const velmar::Layer<unsigned char>& image) {
  velmar::Layer<uint32_t> integral(image.width + 1, image.height + 1);
  velmar::computeIntegralImage(integral.data, image.data, image.width + 1,
                               (image.width + 1) * (image.height + 1));
  return integral;
}

TEST(BriskPatternTest, StandardPatternTables) {
  const BriskDescriptorExtractor extractor;
  const BriskPattern& p = extractor.pattern();
  EXPECT_EQ(p.pointCount, 60u);
  EXPECT_EQ(p.shortPairs.size(), 512u);
  EXPECT_EQ(p.longPairs.size(), 870u);
  EXPECT_EQ(extractor.descriptorBytes(), 64);
  // 48 scale indices x 512 rotations x 60 points, 1474560 entries in all.
  EXPECT_EQ(p.patternPoints.size(), 48u * 512u * 60u);
  const uint32_t sizes[][2] = {{0, 13}, {1, 13}, {2, 14}, {3, 15}, {4, 16}, {14, 28}, {47, 209}};
  for (const auto& s : sizes) EXPECT_EQ(p.sizeList[s[0]], s[1]) << "scale index " << s[0];
  EXPECT_FLOAT_EQ(p.scaleList[0], 1.0f);
  EXPECT_NEAR(p.scaleList[47], 18.79f, 0.01f);
  // Pair order fixes the descriptor layout, since pair b sets bit b. Reordering the table would
  // leave the counts above intact but make new descriptors incomparable with stored ones.
  const std::pair<uint32_t, uint32_t> firstShort[] = {{1, 0}, {2, 0}, {2, 1}, {3, 0}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(p.shortPairs[k].i, firstShort[k].first);
    EXPECT_EQ(p.shortPairs[k].j, firstShort[k].second);
  }
  EXPECT_EQ(p.longPairs[0].i, 18u);
  EXPECT_EQ(p.longPairs[0].j, 11u);
  EXPECT_EQ(p.longPairs[0].weightedDx, 246);
  EXPECT_EQ(p.longPairs[0].weightedDy, 0);
  // Smoothing per ring at scale index 0 (first point of rings 0, 1, 2, 3, 4).
  const float sigmas[] = {0.65f, 0.990f, 1.205f, 1.700f, 1.867f};
  // These starts imply rings of 1, 10, 14, 15 and 20 points, which add up to 60.
  const uint32_t ringStarts[] = {0, 1, 11, 25, 40};
  for (int m = 0; m < 5; ++m) EXPECT_NEAR(p.point(0, 0, ringStarts[m]).sigma, sigmas[m], 1e-3f);
  // Rotation index 128 is the unrotated pattern turned by 90 degrees.
  const auto& a = p.point(10, 0, 30);
  const auto& b = p.point(10, 128, 30);
  EXPECT_NEAR(b.x, -a.y, 1e-4f);
  EXPECT_NEAR(b.y, a.x, 1e-4f);
}

// The precomputed box constants: the normaliser's reciprocal divides exactly.
TEST(BriskPatternTest, BoxWeightReciprocalsDivideExactly) {
  const BriskDescriptorExtractor extractor;
  const BriskPattern& p = extractor.pattern();
  std::mt19937 rng(3);
  for (uint32_t scale = 0; scale < 48; ++scale) {
    for (uint32_t point = 0; point < 60; ++point) {
      const BriskPattern::BoxWeights& w = p.boxWeights(scale, point);
      const float sigma = p.point(scale, 0, point).sigma;
      const float area = static_cast<float>(4.0 * sigma * sigma);
      ASSERT_EQ(w.scaling, static_cast<int>(4194304 / area));
      // A zero divisor would make n / d below undefined, so the test has to stop here first.
      ASSERT_GT(w.scaling2, 0);
      const int32_t d = w.scaling2;
      // A reciprocal is most likely to slip next to a multiple of d, so the list holds values on
      // both sides of d, the largest int32_t and, further down, q * d - 1 and q * d. With d = 1000
      // and q = 4 these are 3999, which must give 3, and 4000, which must give 4.
      std::vector<int32_t> numerators = {0, 1, d - 1, d, d + 1, 2147483647, 2147483647 - d};
      for (int k = 0; k < 200; ++k) numerators.push_back(static_cast<int32_t>(rng() >> 1));
      for (int32_t q = 1; q < 300000; q = q * 3 + 1) {
        // The check multiplies in 64 bits; only after it is q * d known to fit the 32-bit products
        // below.
        if (static_cast<int64_t>(q) * d + d < 2147483647) {
          numerators.push_back(q * d - 1);
          numerators.push_back(q * d);
        }
      }
      for (int32_t n : numerators) ASSERT_EQ(w.divide(n), n / d) << n << " / " << d;
    }
  }
}

// Halving the pattern scale halves the first ring's smoothing from 0.990 to 0.495. That is below
// 0.5, where points are interpolated between pixels instead of summed over a box, and the ramp
// test below depends on it. The pair counts stay the same.
TEST(BriskPatternTest, HalfScaleSamplesTheFirstRingBilinearly) {
  const BriskDescriptorExtractor extractor(true, true, 0.5f);
  const BriskPattern& p = extractor.pattern();
  for (uint32_t i = 1; i <= 10; ++i) EXPECT_NEAR(p.point(0, 0, i).sigma, 0.495f, 1e-3f);
  EXPECT_EQ(p.shortPairs.size(), 512u);
  EXPECT_EQ(p.longPairs.size(), 870u);
}

// The ~18 MB table of a scale lives while an extractor uses it and is freed after the last
// one; a later extractor of that scale builds it again.
TEST(BriskPatternTest, TableIsFreedAfterItsLastExtractor) {
  constexpr float kScale = 0.625f;  // used by no other test
  auto first = std::make_unique<BriskDescriptorExtractor>(true, true, kScale);
  // The shared_ptr returned by forScale is a temporary and only a weak_ptr is kept, so from here
  // the extractors alone keep the table alive. Holding a shared_ptr instead would make the final
  // expiry check fail.
  const std::weak_ptr<const BriskPattern> table = BriskPattern::forScale(kScale);
  ASSERT_FALSE(table.expired());
  EXPECT_EQ(table.lock().get(), &first->pattern());
  auto second = std::make_unique<BriskDescriptorExtractor>(true, true, kScale);
  EXPECT_EQ(&second->pattern(), &first->pattern());

  first.reset();
  EXPECT_FALSE(table.expired()) << "still used by the second extractor";
  second.reset();
  EXPECT_TRUE(table.expired());

  const BriskDescriptorExtractor again(true, true, kScale);
  EXPECT_EQ(again.descriptorBytes(), 64);
  EXPECT_EQ(BriskPattern::forScale(kScale).get(), &again.pattern());
}

TEST(BriskPatternTest, RejectsUnusablePatternScales) {
  // NaN needs its own case because ordered comparisons with it are false, so a plain test for
  // scale <= 0 would let it through.
  for (float scale : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity()}) {
    EXPECT_THROW(BriskDescriptorExtractor(true, true, scale), std::invalid_argument) << scale;
  }
}

TEST(BriskDescriptorExtractorTest, ScaleAndRotationIndices) {
  const BriskDescriptorExtractor invariant(true, true);
  struct SizeCase {
    double size;
    int index;
  };
  // Zero, negative, NaN and very small sizes map to index 0 and oversized ones to 47, which keeps
  // the index inside the 48-entry tables.
  const SizeCase sizes[] = {
      {6.0, 0},     {6.1, 0}, {10.0, 8}, {14.5, 14}, {109.3, 47},
      {1000.0, 47}, {0.0, 0}, {-3.0, 0}, {2.0, 0},   {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const SizeCase& c : sizes) EXPECT_EQ(invariant.scaleIndex(c.size), c.index) << c.size;
  const BriskDescriptorExtractor fixedScale(true, false);
  for (double size : {3.0, 10.0, 200.0}) EXPECT_EQ(fixedScale.scaleIndex(size), 14);

  struct AngleCase {
    double degrees;
    int index;
  };
  // One step is 360 / 512, about 0.7 degrees. The values fit adding 0.5 and truncating toward
  // zero, which is not symmetric: -1 degree is -1.42 steps, becomes -0.92 and then 0, while -2
  // degrees is -2.84 steps, becomes -2 and wraps to 510. At the top, 359.9 degrees reaches 512 and
  // wraps to 0.
  const AngleCase angles[] = {{0.0, 0},    {-0.1, 0},    {-1.0, 0},     {-2.0, 510},
                              {90.0, 128}, {180.0, 256}, {-180.0, 257}, {359.9, 0}};
  for (const AngleCase& c : angles) {
    EXPECT_EQ(BriskDescriptorExtractor::rotationIndex(c.degrees), c.index) << c.degrees;
  }
}

// The kept range is half-open. In the 100 x 80 image a margin of 13 keeps 13 <= x < 87 and 13 <= y
// < 67, and a margin of 28 keeps 28 <= x < 72, so a coordinate equal to the lower bound stays and
// one equal to the upper bound goes. NaN has to go too, as it gives no pixel position.
TEST(BriskDescriptorExtractorTest, BorderRemovalByScaleMargin) {
  const Image<unsigned char> image(100, 80);
  struct Case {
    bool scaleInvariant;
    float x, y;
    bool kept;
  };
  // Size 6 is scale index 0 (margin 13); without scale invariance the margin is 28.
  const Case cases[] = {
      {true, 13.0f, 40.0f, true},
      {true, 12.99f, 40.0f, false},
      {true, 86.99f, 40.0f, true},
      {true, 87.0f, 40.0f, false},
      {true, 50.0f, 13.0f, true},
      {true, 50.0f, 67.0f, false},
      {true, 50.0f, 66.5f, true},
      {false, 28.0f, 40.0f, true},
      {false, 27.9f, 40.0f, false},
      {false, 72.0f, 40.0f, false},
      {true, std::numeric_limits<float>::quiet_NaN(), 40.0f, false},
  };
  for (const Case& c : cases) {
    const BriskDescriptorExtractor extractor(true, c.scaleInvariant);
    std::vector<InterestPoint> keypoints = {keypointAt(c.x, c.y, 6.0)};
    std::vector<int> scales;
    extractor.removeBorderKeypoints(image, keypoints, scales);
    EXPECT_EQ(keypoints.size(), c.kept ? 1u : 0u) << c.x << "," << c.y;
    EXPECT_EQ(scales.size(), keypoints.size());
  }
  // Order is kept and scales stay aligned.
  const BriskDescriptorExtractor extractor;
  // The second point is dropped from the middle, so both lists must close the gap together: the
  // remaining sizes 6, 10 and 14.5 give indices 0, 8 and 14.
  std::vector<InterestPoint> keypoints = {keypointAt(50, 40, 6.0), keypointAt(2, 2, 6.0),
                                          keypointAt(40, 40, 10.0), keypointAt(60, 40, 14.5)};
  std::vector<int> scales;
  extractor.removeBorderKeypoints(image, keypoints, scales);
  ASSERT_EQ(keypoints.size(), 3u);
  EXPECT_EQ(keypoints[1].coordsPixel[0], 40.0f);
  EXPECT_EQ(scales, std::vector<int>({0, 8, 14}));
}

TEST(BriskDescriptorExtractorTest, IntensityOfUniformAndRampImages) {
  const BriskDescriptorExtractor extractor;
  const BriskDescriptorExtractor half(true, true, 0.5f);
  // Uniform: every point, small boxes and integral boxes alike, reads about 1024 x value.
  Image<unsigned char> uniform(440, 440);
  std::fill(uniform.data, uniform.data + 440 * 440, 100);
  const auto uniformIntegral = integralOf(uniform);
  // Scale index 47 has a margin of 209, so around (220.3, 219.6) the pattern needs pixels from
  // about 10 to 430, which the 440-pixel image provides.
  for (uint32_t scale : {0u, 14u, 30u, 47u}) {
    for (uint32_t point = 0; point < 60; point += 7) {
      const int v =
          extractor.patternIntensity(uniform, uniformIntegral, 220.3f, 219.6f, scale, 77, point);
      EXPECT_NEAR(v, 102400, 102400 * 0.03) << "scale " << scale << " point " << point;
    }
  }
  // Horizontal ramp I = x: bilinear points (pattern scale 0.5, first ring) interpolate exactly
  // up to the 1/1024 truncation of the weights.
  Image<unsigned char> ramp(200, 50);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 200; ++x) ramp.data[y * 200 + x] = static_cast<unsigned char>(x);
  const auto rampIntegral = integralOf(ramp);
  for (uint32_t point = 1; point <= 10; ++point) {
    const auto& q = half.pattern().point(0, 33, point);
    ASSERT_LT(q.sigma, 0.5f);
    // On this ramp the expected value is the sample's x coordinate times 1024, fraction included;
    // reading the nearest pixel instead could miss by up to 512.
    const float xf = q.x + 100.37f;
    const int v = half.patternIntensity(ramp, rampIntegral, 100.37f, 25.81f, 0, 33, point);
    EXPECT_NEAR(v, xf * 1024.0f, 2.0f) << point;
  }
}

// Box bounds of a pattern point as the sampler forms them.
struct Box {
  int xL, xR, yT, yB;
};
// Adding 0.5 before the truncating cast rounds to the nearest pixel, which holds for non-negative
// coordinates only. With xf = 120.4 and sigma = 2 the box runs from 118.9, cut to 118, to 122.9,
// cut to 122.
Box boxOf(const BriskPattern::PatternPoint& q, float kx, float ky) {
  const float xf = q.x + kx, yf = q.y + ky;
  return {static_cast<int>(xf - q.sigma + 0.5), static_cast<int>(xf + q.sigma + 0.5),
          static_cast<int>(yf - q.sigma + 0.5), static_cast<int>(yf + q.sigma + 0.5)};
}

// The lower corners of a large box are sampled at (xR + 1, yB - 1) and (xL + 1, yB - 1), and
// the true lower corners not at all; small boxes are summed pixel by pixel with all four.
TEST(BriskDescriptorExtractorTest, BoxSamplingQuirksAreReproduced) {
  const BriskDescriptorExtractor extractor;
  const float kx = 120.4f, ky = 118.7f;
  struct Case {
    uint32_t scale, point;
    int pixel;  // 0: (xR, yB), 1: (xL, yB), 2: (xR + 1, yB - 1), 3: (xL + 1, yB - 1) - 1 column
    bool seen;
  };
  const Case cases[] = {
      {30, 59, 0, false}, {30, 59, 1, false}, {30, 59, 2, true},  // integral path
      {0, 3, 0, true},    {0, 3, 1, true},    {0, 3, 2, false},   // direct path
  };
  for (const Case& c : cases) {
    const auto& q = extractor.pattern().point(c.scale, 0, c.point);
    const Box box = boxOf(q, kx, ky);
    // Interior columns plus interior rows decide the path: one of each gives 2 and is summed
    // directly, two columns and one row give 3 and use the integral image. The assertion below
    // confirms that each case exercises the path it is listed under.
    const bool integralPath = (box.xR - box.xL - 1) + (box.yB - box.yT - 1) > 2;
    ASSERT_EQ(integralPath, c.scale == 30);
    int px = 0, py = 0;
    switch (c.pixel) {
      case 0:
        px = box.xR, py = box.yB;
        break;
      case 1:
        px = box.xL, py = box.yB;
        break;
      default:
        px = box.xR + 1, py = box.yB - 1;
        break;
    }
    Image<unsigned char> image(240, 240);
    // One lit pixel shows whether that position carries any weight, since the result is positive
    // only if it was read. This relies on a new Image starting out as zeros.
    image.data[py * 240 + px] = 255;
    const int v = extractor.patternIntensity(image, integralOf(image), kx, ky, c.scale, 0, c.point);
    EXPECT_EQ(v > 0, c.seen) << "scale " << c.scale << " pixel " << c.pixel << " value " << v;
  }
  // (xL + 1, yB - 1) is inside the box and weighted twice: as interior and as corner D.
  const auto& q = extractor.pattern().point(30, 0, 59);
  const Box box = boxOf(q, kx, ky);
  Image<unsigned char> inner(240, 240), doubled(240, 240);
  // The two lit pixels share column xL + 1 and lie one row apart, both inside the box, so the
  // larger second value comes from the corner weight.
  inner.data[(box.yB - 2) * 240 + box.xL + 1] = 255;
  doubled.data[(box.yB - 1) * 240 + box.xL + 1] = 255;
  const int innerValue = extractor.patternIntensity(inner, integralOf(inner), kx, ky, 30, 0, 59);
  const int doubledValue =
      extractor.patternIntensity(doubled, integralOf(doubled), kx, ky, 30, 0, 59);
  EXPECT_GT(innerValue, 0);
  EXPECT_GT(doubledValue, innerValue);
}

// A linear ramp image: the orientation points down the gradient.
TEST(BriskDescriptorExtractorTest, OrientationFollowsTheGradient) {
  const BriskDescriptorExtractor extractor;
  for (double degrees : {0.0, 30.0, 90.0, 135.0, -60.0, -150.0}) {
    const double radians = degrees * M_PI / 180.0;
    Image<unsigned char> image(160, 160);
    for (int y = 0; y < 160; ++y)
      for (int x = 0; x < 160; ++x) {
        // At 1.2 grey levels per pixel the ramp reaches 0 or 255 only more than 105 pixels along
        // the gradient, so the clamp does not touch the area around the key point.
        const double v =
            128.0 + 1.2 * (std::cos(radians) * (x - 80) + std::sin(radians) * (y - 80));
        image.data[y * 160 + x] = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
      }
    std::vector<InterestPoint> keypoints = {keypointAt(80.0f, 80.0f, 12.0)};
    extractor.computeOrientations(image, keypoints);
    ASSERT_EQ(keypoints.size(), 1u);
    double expected = degrees + 180.0;  // brighter side at +direction: angle points away
    // The remainder folds the difference into -180..180, so the same direction written two ways
    // still agrees: for 135 degrees the expected 315 and a measured -45 differ by -360, which
    // becomes 0.
    double error = std::remainder(keypoints[0].angle - expected, 360.0);
    EXPECT_NEAR(error, 0.0, 1.5) << degrees << " got " << keypoints[0].angle;
  }
  // No gradient at all gives angle 0.
  Image<unsigned char> flat(100, 100);
  std::vector<InterestPoint> keypoints = {keypointAt(50.0f, 50.0f, 10.0)};
  extractor.computeOrientations(flat, keypoints);
  EXPECT_EQ(keypoints[0].angle, 0.0);
}

TEST(BriskDescriptorExtractorTest, OutputsAndAngleHandling) {
  const Image<unsigned char> image = brisk_test::texturedImage(160, 120, 3);
  const std::vector<InterestPoint> input = {keypointAt(60, 60, 12.0), keypointAt(5, 5, 12.0),
                                            keypointAt(100, 50, 20.0), keypointAt(80, 70, 8.0)};
  for (bool rotationInvariant : {true, false}) {
    const BriskDescriptorExtractor extractor(rotationInvariant, true);
    std::vector<InterestPoint> keypoints = input;
    // Starts with the wrong size to show that compute replaces the matrix. One of the four key
    // points lies too near the border, so three rows are expected.
    velmar::Layer<unsigned char> descriptors(3, 3);
    extractor.compute(image, keypoints, descriptors);
    ASSERT_EQ(keypoints.size(), 3u);
    EXPECT_EQ(descriptors.width, 64);
    EXPECT_EQ(descriptors.height, 3);
    EXPECT_EQ(descriptors.channels, 1);
    for (const InterestPoint& kp : keypoints) {
      if (rotationInvariant) {
        EXPECT_NE(kp.angle, -1.0);
      } else {
        EXPECT_EQ(kp.angle, -1.0);
      }
    }
    // Feature points carry the same bits, appended after what the vector held.
    std::vector<InterestPoint> again = input;
    // One feature is already present, so kept key point k has its feature at index k + 1.
    std::vector<velmar::FeaturePoint> features(1, velmar::FeaturePoint(64));
    extractor.computeFeatures(image, again, features);
    ASSERT_EQ(features.size(), 4u);
    for (int k = 0; k < 3; ++k) {
      const velmar::FeaturePoint& f = features[k + 1];
      ASSERT_EQ(f.descriptor.size(), 64u);
      EXPECT_EQ(std::vector<unsigned char>(descriptors.row(k), descriptors.row(k) + 64),
                f.descriptor);
      EXPECT_EQ(f.response, -1.0);
      EXPECT_EQ(f.class_id, -1);
    }
    // Orientation only: set even when the extractor is not rotation-invariant.
    std::vector<InterestPoint> oriented = input;
    extractor.computeOrientations(image, oriented);
    ASSERT_EQ(oriented.size(), 3u);
    if (rotationInvariant) {
      for (int k = 0; k < 3; ++k) EXPECT_EQ(oriented[k].angle, keypoints[k].angle);
    } else {
      EXPECT_NE(oriented[0].angle, -1.0);
    }
  }
  // Nothing inside the border: an empty matrix, nothing appended.
  const BriskDescriptorExtractor extractor;
  std::vector<InterestPoint> keypoints = {keypointAt(2, 2, 12.0)};
  // Five rows are allocated beforehand, so a height of 0 shows that old rows go even when no key
  // point survives.
  velmar::Layer<unsigned char> descriptors(64, 5);
  extractor.computeDescriptors(image, keypoints, descriptors);
  EXPECT_TRUE(keypoints.empty());
  EXPECT_EQ(descriptors.height, 0);
  std::vector<velmar::FeaturePoint> features;
  // keypoints was emptied by the call above, so this one covers empty input.
  extractor.computeFeaturePoints(image, keypoints, features);
  EXPECT_TRUE(features.empty());
}

TEST(BriskDescriptorExtractorTest, StridedAndMultiChannelInputsReadTheGreyPixels) {
  const Image<unsigned char> image = brisk_test::texturedImage(150, 110, 9);
  const BriskDescriptorExtractor extractor;
  const std::vector<InterestPoint> input = {keypointAt(50, 50, 12.0), keypointAt(90, 60, 16.0)};
  std::vector<InterestPoint> reference = input;
  velmar::Layer<unsigned char> expected;
  extractor.compute(image, reference, expected);

  // The same pixels inside a wider parent, read through a strided view.
  Image<unsigned char> parent(170, 120);
  // Row y of the view starts at parent element (y + 4) * 170 + 7; reading it as packed data would
  // drift by 170 - 150 = 20 elements per row.
  for (int y = 0; y < 110; ++y)
    for (int x = 0; x < 150; ++x) parent.data[(y + 4) * 170 + x + 7] = image.data[y * 150 + x];
  const velmar::SubImage<unsigned char> view(7, 4, 150, 110, parent);
  // And as the first channel of an RGB layer.
  Image<unsigned char> rgb(150, 110, nullptr, velmar::BufferType::Rgb);
  for (int i = 0; i < 150 * 110; ++i) {
    rgb.data[3 * i] = image.data[i];
    // The other channels hold constants unrelated to the texture, so averaging channels or
    // stepping one byte per pixel would change the descriptors.
    rgb.data[3 * i + 1] = 7;
    rgb.data[3 * i + 2] = 250;
  }
  for (const velmar::BaseLayer<unsigned char>* source :
       {static_cast<const velmar::BaseLayer<unsigned char>*>(&view),
        static_cast<const velmar::BaseLayer<unsigned char>*>(&rgb)}) {
    std::vector<InterestPoint> keypoints = input;
    velmar::Layer<unsigned char> descriptors;
    extractor.compute(*source, keypoints, descriptors);
    ASSERT_EQ(descriptors.height, expected.height);
    EXPECT_TRUE(std::equal(expected.data, expected.data + 64 * expected.height, descriptors.data));
    EXPECT_EQ(keypoints[0].angle, reference[0].angle);
  }
}

// The whole extraction against a plain per-key-point evaluation through patternIntensity:
// same kept key points, angles and descriptor bytes, with and without rotation invariance.
TEST(BriskDescriptorExtractorTest, DescriptorsMatchAPlainPerKeyPointEvaluation) {
  const Image<unsigned char> image = brisk_test::texturedImage(301, 263, 13);
  const auto integral = integralOf(image);
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> ux(0.0f, 301.0f), uy(0.0f, 263.0f);
  std::uniform_real_distribution<double> us(4.0, 60.0);
  std::vector<InterestPoint> input;
  // Positions span the whole image, so points near the edge can be removed; the later check for
  // more than 20 stops the comparison from passing on a nearly empty set.
  for (int k = 0; k < 120; ++k) input.push_back(keypointAt(ux(rng), uy(rng), us(rng)));
  for (bool rotationInvariant : {true, false}) {
    const BriskDescriptorExtractor extractor(rotationInvariant, true);
    const BriskPattern& pattern = extractor.pattern();
    std::vector<InterestPoint> keypoints = input;
    velmar::Layer<unsigned char> descriptors;
    extractor.compute(image, keypoints, descriptors);
    std::vector<InterestPoint> expectedKeypoints = input;
    std::vector<int> scales;
    extractor.removeBorderKeypoints(image, expectedKeypoints, scales);
    ASSERT_EQ(keypoints.size(), expectedKeypoints.size());
    ASSERT_GT(keypoints.size(), 20u);
    for (std::size_t k = 0; k < keypoints.size(); ++k) {
      const float x = expectedKeypoints[k].coordsPixel[0], y = expectedKeypoints[k].coordsPixel[1];
      ASSERT_EQ(keypoints[k].coordsPixel[0], x);
      // Samples all 60 points at one rotation. With rotation invariance it runs twice per key
      // point: at rotation 0 to estimate the angle, then at that angle's index for the bit tests.
      const auto sample = [&](int rotation) {
        std::vector<int> values(60);
        for (uint32_t p = 0; p < 60; ++p) {
          values[p] = extractor.patternIntensity(image, integral, x, y, scales[k], rotation, p);
        }
        return values;
      };
      int rotation = 0;
      if (rotationInvariant) {
        const std::vector<int> values = sample(0);
        int gx = 0, gy = 0;
        for (const BriskPattern::LongPair& pair : pattern.longPairs) {
          // The division truncates toward zero for each pair before summing, and the exact angle
          // check depends on that. With a weight of 246, a difference of 3 gives 738 / 1024 = 0
          // and a difference of -5 gives -1230 / 1024 = -1; dividing the total once would give
          // another sum.
          gx += (values[pair.i] - values[pair.j]) * pair.weightedDx / 1024;
          gy += (values[pair.i] - values[pair.j]) * pair.weightedDy / 1024;
        }
        const double angle =
            static_cast<double>(std::atan2(static_cast<float>(gy), static_cast<float>(gx))) *
            180.0 / M_PI;
        ASSERT_EQ(keypoints[k].angle, angle) << k;
        rotation = BriskDescriptorExtractor::rotationIndex(angle);
      } else {
        ASSERT_EQ(keypoints[k].angle, -1.0);
      }
      const std::vector<int> values = sample(rotation);
      std::vector<unsigned char> bits(64, 0);
      for (std::size_t b = 0; b < pattern.shortPairs.size(); ++b) {
        const BriskPattern::ShortPair& pair = pattern.shortPairs[b];
        // The strict comparison leaves the bit at 0 for equal intensities. Bits fill a byte from
        // the low end: pair 10 goes to byte 1 as bit 2, value 4.
        if (values[pair.i] > values[pair.j])
          bits[b / 8] |= static_cast<unsigned char>(1 << (b % 8));
      }
      const unsigned char* row = descriptors.row(static_cast<int32_t>(k));
      ASSERT_EQ(std::vector<unsigned char>(row, row + 64), bits) << "key point " << k;
    }
  }
}

// Key points placed at known corresponding positions of a scene, its 90-degree rotation
// and its 1.5x magnification: the descriptors of corresponding points are close, those of
// different points far apart.
TEST(BriskDescriptorExtractorTest, DescriptorsSurviveRotationAndScaling) {
  const Image<unsigned char> image = brisk_test::texturedImage(240, 200, 5);
  const Image<unsigned char> rotated = brisk_test::rotate90(image);
  const Image<unsigned char> magnified = brisk_test::magnify(image, 1.5f);
  const BriskDescriptorExtractor extractor;

  std::vector<InterestPoint> original, turned, scaled;
  for (int k = 0; k < 30; ++k) {
    // Lays out a 6 x 5 grid, 24 pixels apart; k / 6 is an integer division giving the row, so k =
    // 8 lands at (108, 74).
    const float x = 60.0f + (k % 6) * 24.0f, y = 50.0f + (k / 6) * 24.0f;
    original.push_back(keypointAt(x, y, 14.0));
    turned.push_back(keypointAt(image.height - 1 - y, x, 14.0));
    // The half-pixel shifts keep pixel centres aligned under magnification: x = 60 becomes 60.5 x
    // 1.5 - 0.5 = 90.25. The size grows with the image, from 14 to 21.
    scaled.push_back(keypointAt((x + 0.5f) * 1.5f - 0.5f, (y + 0.5f) * 1.5f - 0.5f, 21.0));
  }
  velmar::Layer<unsigned char> d0, d1, d2;
  extractor.compute(image, original, d0);
  extractor.compute(rotated, turned, d1);
  extractor.compute(magnified, scaled, d2);
  // All 30 points must survive in each image; one drop would shift the later rows and pair up the
  // wrong descriptors.
  ASSERT_EQ(d0.height, 30);
  ASSERT_EQ(d1.height, 30);
  ASSERT_EQ(d2.height, 30);
  int rotationMatches = 0, scaleMatches = 0;
  for (int k = 0; k < 30; ++k) {
    EXPECT_NEAR(std::remainder(turned[k].angle - original[k].angle - 90.0, 360.0), 0.0, 10.0);
    // A match must be close in absolute terms, under 60 of 512 bits, and closer than a different
    // point seven places on. Magnifying by 1.5 has to interpolate pixels, so its limit is looser.
    const int rotationDistance = brisk_test::hammingDistance(d0.row(k), d1.row(k), 64);
    const int scaleDistance = brisk_test::hammingDistance(d0.row(k), d2.row(k), 64);
    const int other = brisk_test::hammingDistance(d0.row(k), d0.row((k + 7) % 30), 64);
    rotationMatches += rotationDistance < 60 && rotationDistance < other;
    scaleMatches += scaleDistance < 110 && scaleDistance < other;
  }
  EXPECT_GE(rotationMatches, 27);
  EXPECT_GE(scaleMatches, 24);
}

}  // namespace
}  // namespace briskyBusiness
