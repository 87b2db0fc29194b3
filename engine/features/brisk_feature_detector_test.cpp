/*
 * Runs the key point detector on synthetic images and checks which points come out, their order,
 * size, level and response. Images are drawn by hand or come from the textured generator in the
 * test support code. Tests that vary the input, such as masks, strides, channels or wrapped
 * arguments, first detect on a plain image and then require an identical list from the variant,
 * compared by samePoints. The last test carries the points on into the descriptor extractor and
 * compares descriptors between two views of one scene. Thresholds and minimum counts are tied to
 * the generator's seeds and sizes, so changing either can move them.
 */
#include "engine/features/brisk_feature_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/features/brisk_descriptor_extractor.h"
#include "engine/features/brisk_test_support.h"
#include "engine/foundation/image/sub_image.h"

namespace briskyBusiness {
namespace {

using velmar::Image;
using velmar::InterestPoint;

// Makes a single-channel image of one constant value, used both as a flat scene and as a mask.
Image<unsigned char> filled(int width, int height, unsigned char value) {
  Image<unsigned char> image(width, height);
  // Widening width before the multiplication keeps the pixel count out of int arithmetic. A zero
  // width or height gives an empty range and writes nothing.
  std::fill(image.data, image.data + static_cast<std::size_t>(width) * height, value);
  return image;
}

// Compares by position in the list and with exact float equality, so the same points in another
// order count as different. Angle and class_id are left out of the comparison.
bool samePoints(const std::vector<InterestPoint>& a, const std::vector<InterestPoint>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].coordsPixel != b[k].coordsPixel || a[k].size != b[k].size ||
        a[k].response != b[k].response || a[k].level != b[k].level)
      return false;
  }
  return true;
}

TEST(BriskFeatureDetectorTest, NothingToFind) {
  const BriskFeatureDetector detector(10, 4, 1.0f);
  struct Case {
    int width, height;
  };
  // The 64x48 case fails to yield points because it is flat. The others are textured but have a
  // side below 7, so there it is the size that must stop the search; 7x3 shows that one sufficient
  // side is not enough.
  for (const Case c : {Case{64, 48}, Case{6, 100}, Case{100, 6}, Case{0, 0}, Case{7, 3}}) {
    // Three stale entries go in, so an empty result proves that detect clears the vector even when
    // it finds nothing.
    std::vector<InterestPoint> keypoints(3);
    const Image<unsigned char> image = c.width >= 7 && c.height >= 7
                                           ? filled(c.width, c.height, 90)
                                           : brisk_test::texturedImage(c.width, c.height, 4);
    detector.detect(image, keypoints);
    EXPECT_TRUE(keypoints.empty()) << c.width << "x" << c.height;
  }
}

// Bright squares on a dark background: the corners of the squares are found, refined to
// within a pixel or two, with sizes from the layer scales.
TEST(BriskFeatureDetectorTest, FindsTheCornersOfSquares) {
  Image<unsigned char> image(200, 160);
  const int squares[][3] = {{40, 40, 30}, {120, 60, 24}, {60, 100, 40}};  // x0, y0, side
  // Only the squares are written, so the test depends on a new image starting out dark.
  for (const auto& sq : squares)
    for (int y = sq[1]; y < sq[1] + sq[2]; ++y)
      for (int x = sq[0]; x < sq[0] + sq[2]; ++x) image.data[y * 200 + x] = 200;
  for (int octaves : {0, 3}) {
    const BriskFeatureDetector detector(30, octaves, 1.0f);
    std::vector<InterestPoint> keypoints;
    detector.detect(image, keypoints);
    ASSERT_FALSE(keypoints.empty());
    int cornersSeen = 0;
    for (const auto& sq : squares) {
      // Corners are the outermost bright pixels, hence the -1: the square at 40 with side 30
      // covers columns 40 to 69.
      const float corners[4][2] = {{float(sq[0]), float(sq[1])},
                                   {float(sq[0] + sq[2] - 1), float(sq[1])},
                                   {float(sq[0]), float(sq[1] + sq[2] - 1)},
                                   {float(sq[0] + sq[2] - 1), float(sq[1] + sq[2] - 1)}};
      for (const auto& c : corners) {
        for (const InterestPoint& kp : keypoints) {
          if (std::hypot(kp.coordsPixel[0] - c[0], kp.coordsPixel[1] - c[1]) < 2.5f) {
            ++cornersSeen;
            break;
          }
        }
      }
    }
    // Three squares have twelve corners; one may be missed.
    EXPECT_GE(cornersSeen, 11) << "octaves " << octaves;
    // Every key point lies on a square's outline, not in the flat parts.
    for (const InterestPoint& kp : keypoints) {
      bool nearEdge = false;
      for (const auto& sq : squares) {
        // Horizontal distance outside the square, 0 when the point is within its columns. For
        // columns 40 to 69, x = 35 gives 5 and x = 72 gives 3.
        const float dx =
            std::max({sq[0] - kp.coordsPixel[0], kp.coordsPixel[0] - (sq[0] + sq[2] - 1), 0.0f});
        const float dy =
            std::max({sq[1] - kp.coordsPixel[1], kp.coordsPixel[1] - (sq[1] + sq[2] - 1), 0.0f});
        const bool inside = dx == 0.0f && dy == 0.0f;
        // Distance to the outline: the nearest side for a point inside, the straight-line distance
        // for one outside. In the square at (40, 40) with side 30, the point (45, 50) gives min(5,
        // 24, 10, 19) = 5.
        const float inset =
            inside ? std::min({kp.coordsPixel[0] - sq[0], sq[0] + sq[2] - 1 - kp.coordsPixel[0],
                               kp.coordsPixel[1] - sq[1], sq[1] + sq[2] - 1 - kp.coordsPixel[1]})
                   : std::hypot(dx, dy);
        // The tolerance grows with the key point, since coarser layers locate less finely: size 10
        // allows 6 pixels.
        nearEdge = nearEdge || inset < 4.0f + 0.2f * static_cast<float>(kp.size);
      }
      EXPECT_TRUE(nearEdge) << kp.coordsPixel[0] << "," << kp.coordsPixel[1];
      EXPECT_EQ(kp.angle, -1.0);
      EXPECT_EQ(kp.class_id, -1);
      if (octaves == 0) {
        EXPECT_EQ(kp.size, 10.0);
        EXPECT_EQ(kp.level, 0);
      }
    }
  }
}

TEST(BriskFeatureDetectorTest, OctaveSearchOnTexture) {
  const Image<unsigned char> image = brisk_test::texturedImage(320, 240, 8);
  const int threshold = 40;
  const BriskFeatureDetector detector(threshold, 4, 1.0f);
  std::vector<InterestPoint> keypoints;
  detector.detect(image, keypoints);
  ASSERT_GT(keypoints.size(), 50u);
  EXPECT_GE(keypoints.capacity(), 2000u);
  // Scale of each of the eight layers that 4 octaves produce: even levels double from 1, odd
  // levels double from 1.5. A key point's unrefined size is 10 times this.
  const double scales[] = {1, 1.5, 2, 3, 4, 6, 8, 12};
  int previousLevel = 0;
  for (const InterestPoint& kp : keypoints) {
    ASSERT_GE(kp.level, 0);
    ASSERT_LE(kp.level, 7);
    EXPECT_GE(kp.level, previousLevel);  // layers upward
    previousLevel = kp.level;
    EXPECT_GE(kp.size, 7.0 - 1e-6);
    EXPECT_LE(kp.size, 120.0 + 1e-6);
    // Refined scale stays within the layer's neighbourhood in scale.
    EXPECT_GE(kp.size, 10.0 * scales[kp.level] * (kp.level == 0 ? 0.7 : 0.66) - 1e-4);
    // For level 2 the two bounds are 13.2 and 30. At level 7 this one would admit 180, so the
    // fixed limit of 120 above is the tighter there.
    EXPECT_LE(kp.size, 10.0 * scales[kp.level] * 1.5 + 1e-4);
    if (kp.level < 7) {
      EXPECT_GT(kp.response, threshold);
    }
    EXPECT_GE(kp.coordsPixel[0], 0.0f);
    EXPECT_LT(kp.coordsPixel[0], 320.0f);
    EXPECT_GE(kp.coordsPixel[1], 0.0f);
    EXPECT_LT(kp.coordsPixel[1], 240.0f);
  }
  // The octave count uses its low byte only.
  std::vector<InterestPoint> wrapped;
  // The threshold wraps in the same way: 296 has the low byte 40 and 260 has the low byte 4, so
  // both detectors must agree.
  BriskFeatureDetector(threshold + 256, 4 + 256, 1.0f).detect(image, wrapped);
  EXPECT_TRUE(samePoints(keypoints, wrapped));
  // A low byte of 128 means 0 layers: nothing is searched.
  std::vector<InterestPoint> none;
  // This differs from an octave count of 0, which still searches one layer, as the squares test
  // shows.
  BriskFeatureDetector(threshold, 128, 1.0f).detect(image, none);
  EXPECT_TRUE(none.empty());
}

TEST(BriskFeatureDetectorTest, MaskBytes) {
  const Image<unsigned char> image = brisk_test::texturedImage(160, 120, 12);
  const BriskFeatureDetector detector(30, 3, 1.0f);
  std::vector<InterestPoint> unmasked;
  detector.detect(image, unmasked);
  ASSERT_FALSE(unmasked.empty());
  struct Case {
    unsigned char value;
    bool keeps;
  };
  // The mask is not a zero/non-zero one. The values sit on both sides of each switch: 31 keeps and
  // 32 rejects, 223 rejects and 224 keeps. Read as signed bytes, the kept ones lie between -32 and
  // 31.
  for (const Case c : {Case{0, true}, Case{31, true}, Case{32, false}, Case{128, false},
                       Case{223, false}, Case{224, true}, Case{255, true}}) {
    std::vector<InterestPoint> keypoints;
    detector.detect(image, keypoints, filled(160, 120, c.value));
    if (c.keeps) {
      EXPECT_TRUE(samePoints(keypoints, unmasked)) << int(c.value);
    } else {
      EXPECT_TRUE(keypoints.empty()) << int(c.value);
    }
  }
  // Left half masked out: the points left are on the right (up to the refinement shift).
  Image<unsigned char> half = filled(160, 120, 255);
  for (int y = 0; y < 120; ++y) std::fill(half.data + y * 160, half.data + y * 160 + 80, 128);
  std::vector<InterestPoint> right;
  detector.detect(image, right, half);
  ASSERT_FALSE(right.empty());
  EXPECT_LT(right.size(), unmasked.size());
  for (const InterestPoint& kp : right) EXPECT_GT(kp.coordsPixel[0], 80.0f - 10.0f);
  // A mask smaller than the image is not used (and never read out of bounds).
  const Image<unsigned char> small = filled(100, 120, 128);
  std::vector<InterestPoint> ignored;
  detector.detect(image, ignored, small);
  EXPECT_TRUE(samePoints(ignored, unmasked));
  const Image<unsigned char> shortMask = filled(160, 60, 128);
  detector.detect(image, ignored, shortMask);
  EXPECT_TRUE(samePoints(ignored, unmasked));
}

TEST(BriskFeatureDetectorTest, StridedAndMultiChannelInput) {
  const Image<unsigned char> image = brisk_test::texturedImage(150, 100, 14);
  const BriskFeatureDetector detector(30, 3, 1.0f);
  std::vector<InterestPoint> expected;
  detector.detect(image, expected);
  ASSERT_FALSE(expected.empty());
  // The view starts at column 9, row 5 of a parent whose rows are 181 wide, so code that took the
  // view's width of 150 as the row stride would read the wrong pixels. Equal points also mean that
  // coordinates are relative to the view, not the parent.
  Image<unsigned char> parent(181, 109);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 150; ++x) parent.data[(y + 5) * 181 + x + 9] = image.data[y * 150 + x];
  std::vector<InterestPoint> fromView;
  detector.detect(velmar::SubImage<unsigned char>(9, 5, 150, 100, parent), fromView);
  EXPECT_TRUE(samePoints(fromView, expected));
  Image<unsigned char> rgba(150, 100, nullptr, velmar::BufferType::Rgba);
  // The grey value goes into the first channel only, so equal points require detection to work
  // from that channel rather than a mix of all four.
  for (int i = 0; i < 150 * 100; ++i) {
    rgba.data[4 * i] = image.data[i];
    rgba.data[4 * i + 3] = 255;
  }
  std::vector<InterestPoint> fromRgba;
  detector.detect(rgba, fromRgba);
  EXPECT_TRUE(samePoints(fromRgba, expected));
}

// Pyramids with more layers than the image supports, and the four-halvings variant: the
// empty layers are built and searched without effect.
TEST(BriskFeatureDetectorTest, DegeneratePyramidsAreSafe) {
  const Image<unsigned char> image = brisk_test::texturedImage(90, 70, 16);
  std::vector<InterestPoint> keypoints;
  // 127 is the largest count whose doubled layer number, 254, still fits in a byte.
  for (int octaves : {1, 2, 6, 20, 127}) {
    BriskFeatureDetector(20, octaves, 1.0f).detect(image, keypoints);
    for (const InterestPoint& kp : keypoints) {
      EXPECT_LT(kp.level, 2 * octaves);
      EXPECT_TRUE(std::isfinite(kp.coordsPixel[0]) && std::isfinite(kp.coordsPixel[1]));
    }
  }
  // Any third argument other than 1, NaN included, is expected to select the halving variant.
  for (float scale : {2.0f, 0.5f, std::nanf("")}) {
    for (int octaves : {0, 1, 4}) {
      BriskFeatureDetector(20, octaves, scale).detect(image, keypoints);
      const double sizes[] = {10, 20, 40, 80};
      for (const InterestPoint& kp : keypoints) {
        // Must stay an ASSERT: it stops the test before a level above 3 could index past the four
        // sizes.
        ASSERT_LT(kp.level, octaves == 0 ? 1 : std::min(4, 2 * octaves));
        // Exact equality holds because this variant reports the plain layer size, with no
        // refinement between layers.
        EXPECT_EQ(kp.size, sizes[kp.level]);
      }
      if (octaves > 0) {
        EXPECT_FALSE(keypoints.empty()) << scale << " " << octaves;
      }
    }
  }
}

// The scene, and the scene turned by 90 degrees and magnified 1.5 times: most key points
// reappear at the mapped position with a matching descriptor.
TEST(BriskFeatureDetectorTest, DetectAndDescribeUnderRotationAndScale) {
  const Image<unsigned char> scene = brisk_test::texturedImage(260, 200, 31);
  const Image<unsigned char> turned = brisk_test::magnify(brisk_test::rotate90(scene), 1.5f);
  const BriskFeatureDetector detector(40, 4, 1.0f);
  const BriskDescriptorExtractor extractor(true, true, 1.0f);
  std::vector<InterestPoint> a, b;
  velmar::Layer<unsigned char> da, db;
  detector.detect(scene, a);
  detector.detect(turned, b);
  // Detection has to come first, as compute takes the key points. The loop below pairs a[i] with
  // da.row(i), so points and descriptor rows must correspond by index after this call.
  extractor.compute(scene, a, da);
  extractor.compute(turned, b, db);
  ASSERT_GT(a.size(), 30u);
  ASSERT_GT(b.size(), 30u);
  int corresponding = 0, matched = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Scene (x, y) -> rotated (H - 1 - y, x) -> magnified ((u + 0.5) * 1.5 - 0.5).
    const float u = (scene.height - 1 - a[i].coordsPixel[1] + 0.5f) * 1.5f - 0.5f;
    // With a scene height of 200, the point (100, 50) turns to (149, 100) and maps to u = 223.75,
    // v = 150.25. The half-pixel shifts keep pixel centres aligned under magnification.
    const float v = (a[i].coordsPixel[0] + 0.5f) * 1.5f - 0.5f;
    int nearest = -1;
    // Doubles as the search radius: a candidate 3 pixels away or more is not accepted.
    float nearestDistance = 3.0f;
    for (size_t j = 0; j < b.size(); ++j) {
      const float d = std::hypot(b[j].coordsPixel[0] - u, b[j].coordsPixel[1] - v);
      const double sizeRatio = b[j].size / a[i].size;
      // Sizes should grow by about 1.5, like the image. The ratio window keeps out points at the
      // same place that were found at an unrelated scale.
      if (d < nearestDistance && sizeRatio > 1.1 && sizeRatio < 2.0) {
        nearestDistance = d;
        nearest = static_cast<int>(j);
      }
    }
    // Points without a counterpart count neither for nor against the descriptors; the repeat rate
    // is checked separately below.
    if (nearest < 0) continue;
    ++corresponding;
    // A match: the corresponding descriptor is the closest one of all in the other image.
    const int distance = brisk_test::hammingDistance(da.row(i), db.row(nearest), 64);
    int closer = 0;
    for (int j = 0; j < db.height; ++j) {
      // Strictly less, so ties do not spoil a match and the nearest point does not count against
      // itself.
      closer += brisk_test::hammingDistance(da.row(i), db.row(j), 64) < distance;
    }
    matched += distance < 120 && closer == 0;
  }
  EXPECT_GT(corresponding, static_cast<int>(a.size()) / 4);
  // More than 60 percent, in integers: 50 corresponding points need at least 31 matches, since 310
  // > 300 but 300 is not.
  EXPECT_GT(matched * 10, corresponding * 6) << matched << " of " << corresponding;
}

}  // namespace
}  // namespace briskyBusiness
