/*
 * Checks the key-frame content by comparing its results with values worked out by hand or with a
 * second run of the same detector. The detection tests put a photograph into level 0, call the
 * extraction, and compare features, descriptors and adapted thresholds with those of a direct
 * detector call on an image resized beforehand. The remaining tests fill fields by hand, since
 * most of the state is public, and check the row table, the mask filter, the depth ratio and the
 * written record. Order matters within a test: level 0 must hold an image before anything is
 * derived from it, and several tests go on using the state left by earlier steps.
 */
#include "engine/map/key_frame_data.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/photo_test_support.h"
#include "engine/foundation/image/resampling.h"
#include "engine/foundation/serialization/variant.h"
#include "engine/map/map_test_support.h"

namespace velmar {
namespace {

// The grey photograph of a person with a camera, resampled to the requested size.
Layer<unsigned char> photo(int width, int height) {
  // A failed load is reported by EXPECT_TRUE but does not stop the helper, because ASSERT macros
  // cannot be used in a function that returns a value. The error text in the output then explains
  // the failures that follow.
  Layer<unsigned char> loaded;
  std::string error;
  EXPECT_TRUE(photos::loadPhoto("camera.png", loaded, false, error)) << error;
  Layer<unsigned char> resized;
  resize(loaded, resized, width, height);
  return resized;
}

// The argument 32 matches the default descriptorLength. The mask test needs the coordinates alone,
// so the descriptor is left as constructed.
std::shared_ptr<FeaturePoint> featureAt(float x, float y) {
  auto point = std::make_shared<FeaturePoint>(32);
  point->coordsPixel = {x, y};
  return point;
}

// What the frame detection finds when it runs on `image` directly with the given radii and
// region, its coordinates multiplied by `factor`.
struct Detection {
  std::vector<InterestPoint> features;
  Layer<unsigned char> descriptors;
  std::vector<int> thresholds;
};
// Image, radii and thresholds are taken by value, so the detector adapts the local copy of the
// thresholds and the caller's lists stay as they were. The adapted values travel back in the
// result, where a test can compare them with what extractFeatures wrote into its own argument.
Detection detectScaled(Layer<unsigned char> image, std::vector<int> radii,
                       std::vector<int> thresholds, int budget, const cmp::Region* region,
                       int subSampling, float factor) {
  Detection detection;
  std::vector<Level> levels(KeyFrameData::kLevelCount);
  // Level 0 is skipped because it is the source image and is not derived by subsampling; its
  // subSampling keeps the default.
  for (std::size_t i = 1; i < levels.size(); ++i) levels[i].subSampling = subSampling;
  EXPECT_TRUE(cmp::detectInterestPoints(true, image, levels, detection.features,
                                        detection.descriptors, radii, thresholds, budget, region,
                                        nullptr, cmp::ComputeEngine::kRunAll, true, true));
  // Coordinates found on the reduced image go back to full-size pixels: at factor 3 a feature at
  // (100, 50) becomes (300, 150). The level number is left alone, so it still refers to the
  // pyramid of the reduced image.
  for (InterestPoint& feature : detection.features) {
    feature.coordsPixel[0] *= factor;
    feature.coordsPixel[1] *= factor;
  }
  detection.thresholds = thresholds;
  return detection;
}

TEST(KeyFrameDataTest, LargeRegionsAreDetectedOnAReducedImage) {
  struct Case {
    const char* name;
    int width, height;
    int factor;
    cmp::Region region;
    double coverage;
  };
  // All three coverages lie above 0.25, so each case takes the reducing path and the image size
  // alone picks the factor. 1920x1080 exceeds 1280x960 in both directions and gives 3. 1280x960
  // does not exceed itself but exceeds 640x480, which gives 2. 640x480 exceeds neither limit and
  // gives 1.
  const Case cases[] = {
      {"1920x1080 at a third", 1920, 1080, 3, {300, 150, 1200, 700}, 0.4},
      {"1280x960 is not above both limits: half", 1280, 960, 2, {0, 0, 1280, 960}, 1.0},
      {"640x480 at full size", 640, 480, 1, {100, 50, 400, 300}, 0.39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Layer<unsigned char> image = photo(c.width, c.height);
    KeyFrameData keyFrame;
    keyFrame.levels[0].im = image;
    // One threshold per pyramid level. The vector is changed in place by the call and compared
    // with the reference run further down.
    std::vector<int> thresholds{20, 20, 20, 20};
    keyFrame.extractFeatures(true, 5, 400, true, thresholds, 1, &c.region, nullptr, true,
                             c.coverage);

    Layer<unsigned char> reduced;
    resize(image, reduced, c.width / c.factor, c.height / c.factor);
    // The region must shrink with the image, or it would select another part of the scene: x = 300
    // in the 1920-pixel image is x = 100 at a third.
    const cmp::Region reducedRegion(c.region.x / c.factor, c.region.y / c.factor,
                                    c.region.width / c.factor, c.region.height / c.factor);
    // Radius 5 becomes {5, 5, 2, 2}, because the halving for the two upper levels is an integer
    // division. The radii are not divided by the reduction factor.
    const Detection expected = detectScaled(reduced, {5, 5, 2, 2}, {20, 20, 20, 20}, 400,
                                            &reducedRegion, 1, static_cast<float>(c.factor));
    // Without this check two empty results would compare equal and the case would pass without
    // testing anything.
    ASSERT_FALSE(expected.features.empty());
    ASSERT_EQ(keyFrame.features.size(), expected.features.size());
    for (std::size_t i = 0; i < expected.features.size(); ++i) {
      ASSERT_EQ(keyFrame.features[i].coordsPixel, expected.features[i].coordsPixel) << i;
      ASSERT_EQ(keyFrame.features[i].level, expected.features[i].level) << i;
    }
    // The size check above makes the number of descriptor rows agree, so the whole block can be
    // compared byte for byte.
    EXPECT_EQ(std::memcmp(keyFrame.descriptors.data, expected.descriptors.data,
                          expected.descriptors.elementCount()),
              0);
    EXPECT_EQ(thresholds, expected.thresholds);

    // The key frame's own pyramid is still built at full size.
    ASSERT_EQ(keyFrame.levels.size(), 4u);
    // Sharing the buffer shows that level 0 is still the caller's image and was not replaced by
    // the reduced copy used for detection.
    EXPECT_TRUE(keyFrame.levels[0].im.sharesBufferWith(image));
    // subSampling 1 halves each level, so 1920 gives 960 here. A pyramid left over from the
    // reduced image would show 320 instead.
    EXPECT_EQ(keyFrame.levels[1].im.width, c.width / 2);
    EXPECT_EQ(keyFrame.levels[1].subSampling, 1);
    EXPECT_EQ(keyFrame.levels[0].subSampling, 0);
    EXPECT_EQ(keyFrame.featurePoints.size(), expected.features.size());
    // The row table covers the full image height, not the reduced one, because the feature points
    // are stored in full-size coordinates.
    EXPECT_EQ(keyFrame.rowBegin.size(), static_cast<std::size_t>(c.height));
  }
}

TEST(KeyFrameDataTest, SmallRegionsAndNoRegionDetectOnLevelZero) {
  const Layer<unsigned char> image = photo(640, 480);
  // Both values lie below 0.25, so detection runs on level 0 itself and the reference needs no
  // scaling (factor 1). The negative value shows that a coverage below zero takes the same path.
  for (const double coverage : {-1.0, 0.2}) {
    KeyFrameData keyFrame;
    keyFrame.levels[0].im = image;
    // A single threshold for four levels is accepted as well; the same one-element list goes to
    // the reference run.
    std::vector<int> thresholds{20};
    keyFrame.extractFeatures(true, 6, 300, true, thresholds, 1, nullptr, nullptr, true, coverage);
    const Detection expected = detectScaled(image, {6, 6, 3, 3}, {20}, 300, nullptr, 1, 1.0f);
    ASSERT_EQ(keyFrame.features.size(), expected.features.size());
    for (std::size_t i = 0; i < expected.features.size(); ++i) {
      ASSERT_EQ(keyFrame.features[i].coordsPixel, expected.features[i].coordsPixel) << i;
    }
    EXPECT_EQ(thresholds, expected.thresholds);
  }

  // The reduced path without a region covers the whole image.
  KeyFrameData whole;
  // 1920x1080 is above both limits, so the factor is 3 and the reference image measures 640x360.
  // With a null region the reference searches that whole image.
  whole.levels[0].im = photo(1920, 1080);
  std::vector<int> thresholds{20};
  whole.extractFeatures(true, 6, 300, true, thresholds, 1, nullptr, nullptr, true, 1.0);
  Layer<unsigned char> reduced;
  resize(whole.levels[0].im, reduced, 640, 360);
  const Detection expected = detectScaled(reduced, {6, 6, 3, 3}, {20}, 300, nullptr, 1, 3.0f);
  ASSERT_EQ(whole.features.size(), expected.features.size());
  EXPECT_EQ(whole.features.back().coordsPixel, expected.features.back().coordsPixel);
}

TEST(KeyFrameDataTest, EmptyLevelZeroKeepsThePreviousFeatures) {
  KeyFrameData keyFrame;
  // The three blank features and the shortened level vector act as markers. A call that did any
  // work would replace the features or bring the pyramid back to four levels.
  keyFrame.features.resize(3);
  keyFrame.levels.resize(2);
  std::vector<int> thresholds{20};
  keyFrame.extractFeatures(true, 5, 100, true, thresholds, 1, nullptr, nullptr, true, -1.0);
  keyFrame.prepareForTracking(5, 100, nullptr, nullptr);
  keyFrame.rebuildPyramid(1);
  EXPECT_EQ(keyFrame.features.size(), 3u);
  EXPECT_EQ(keyFrame.levels.size(), 2u);

  // A key frame read without levels has no level 0 at all.
  keyFrame.levels.clear();
  // Coverage 1.0 asks for the reducing path this time, which has to look for a level 0 before it
  // reads the image size. With the vector empty, even levels[0] would be out of bounds.
  keyFrame.extractFeatures(true, 5, 100, true, thresholds, 1, nullptr, nullptr, true, 1.0);
  keyFrame.prepareForTracking(5, 100, nullptr, nullptr);
  EXPECT_EQ(keyFrame.features.size(), 3u);
  // No level 0 means no image rows, so the table has no entries.
  EXPECT_TRUE(keyFrame.buildRowIndex({}).empty());
}

TEST(KeyFrameDataTest, PreparingForTrackingFillsFeaturesAndOneGradientPairPerLevel) {
  KeyFrameData keyFrame;
  keyFrame.levels[0].im = photo(320, 240);
  keyFrame.prepareForTracking(4, 150, nullptr, nullptr);
  EXPECT_FALSE(keyFrame.features.empty());
  EXPECT_LE(keyFrame.features.size(), 160u);
  ASSERT_EQ(keyFrame.gradientImages.size(), 4u);
  // 320 halved twice is 80 at level 2 and halved three times is 40 at level 3, so the gradient
  // images have the size of the level they belong to.
  EXPECT_EQ(keyFrame.gradientImages[2].first.width, 80);
  EXPECT_EQ(keyFrame.levels[3].subSampling, 1);
  EXPECT_EQ(keyFrame.levels[3].im.width, 40);

  // Every call appends one pair per level.
  keyFrame.buildGradientImages();
  ASSERT_EQ(keyFrame.gradientImages.size(), 8u);
  // Pairs 4 to 7 come from the second call, so pair 5 belongs to level 1, whose height is 240 / 2
  // = 120.
  EXPECT_EQ(keyFrame.gradientImages[5].second.height, 120);

  // The tracking pyramid is rebuilt from its own level 0, two thirds per level here.
  keyFrame.trackingLevels[0].im = photo(300, 240);
  // With subSampling 2 each level has two thirds of the width below it, here 300 to 200. Under the
  // halving used for the feature pyramid it would be 150.
  keyFrame.rebuildTrackingPyramid(2);
  EXPECT_EQ(keyFrame.trackingLevels[1].im.width, 200);
  EXPECT_EQ(keyFrame.trackingLevels[3].subSampling, 2);
  EXPECT_EQ(keyFrame.levels[1].im.width, 160);  // the feature pyramid is left alone
}

TEST(KeyFrameDataTest, FeaturePointsAreSortedByRowAndIndexedByRowStart) {
  KeyFrameData keyFrame;
  // The pixels play no part here; the image supplies the six rows that buildRowIndex covers.
  keyFrame.levels[0].im = Layer<unsigned char>(8, 6);
  // Two points share y = 3.5 and are listed with the larger x first, so the sort by column within
  // a row is tested too. Sorted, the features come in the order 1, 4, 2, 0, 3.
  const float positions[][2] = {{5, 3.5f}, {1, 0}, {2, 3.5f}, {7, 5.9f}, {0, 1}};
  keyFrame.descriptors = Layer<unsigned char>(32, 5);
  for (int i = 0; i < 5; ++i) {
    InterestPoint feature;
    feature.coordsPixel = {positions[i][0], positions[i][1]};
    keyFrame.features.push_back(feature);
    // Row i is filled with the value 10 + i, so a descriptor tells which feature it came from
    // after the points have been reordered.
    std::memset(keyFrame.descriptors.row(i), 10 + i, 32);
  }
  keyFrame.rebuildFeaturePoints(6);
  ASSERT_EQ(keyFrame.featurePoints.size(), 5u);
  const float sortedX[] = {1, 0, 2, 5, 7};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(keyFrame.featurePoints[i]->coordsPixel[0], sortedX[i]);
  // Each point keeps its own descriptor row: the point at (2, 3.5) was feature 2.
  EXPECT_EQ(keyFrame.featurePoints[2]->descriptor, std::vector<unsigned char>(32, 12));
  EXPECT_EQ(keyFrame.featurePoints[2]->descriptorLength, 32);
  // Row y starts at the first point whose y is not above it.
  EXPECT_EQ(keyFrame.rowBegin, (std::vector<int>{0, 1, 2, 2, 4, 4}));
  EXPECT_EQ(keyFrame.buildRowIndex(keyFrame.featurePoints), keyFrame.rowBegin);
}

TEST(KeyFrameDataTest, TrackingPointsByMask) {
  KeyFrameData keyFrame;
  // The mask has to match this 10x4 size, otherwise the filter is skipped and every point is
  // returned.
  keyFrame.levels[0].im = Layer<unsigned char>(10, 4);
  Layer<unsigned char> mask(10, 4);
  // The values sit on both sides of the limits 32 and 223, with 128 well inside. They go into
  // columns 0, 2, 4, 6 and 8 of row 2.
  const unsigned char values[] = {31, 32, 223, 224, 128};
  for (int i = 0; i < 5; ++i) {
    mask.row(2)[2 * i] = values[i];
    // Coordinates are cut down to whole pixels, not rounded: (2.9, 2.7) must read column 2 of row
    // 2. Rounding would read column 3 of row 3, which holds none of the test values.
    keyFrame.featurePoints.push_back(featureAt(2.0f * i + 0.9f, 2.7f));
  }
  keyFrame.featurePoints.push_back(featureAt(-1.0f, 2.0f));  // outside the mask

  // Reduces the result to x coordinates, which differ from point to point, so one comparison
  // checks both the selection and its order.
  const auto xs = [](const std::vector<std::shared_ptr<FeaturePoint>>& points) {
    std::vector<float> result;
    for (const auto& point : points) result.push_back(point->coordsPixel[0]);
    return result;
  };
  EXPECT_EQ(xs(keyFrame.trackingPointsByMask(mask, true)), (std::vector<float>{2.9f, 4.9f, 8.9f}));
  EXPECT_EQ(xs(keyFrame.trackingPointsByMask(mask, false)),
            (std::vector<float>{0.9f, 6.9f, -1.0f}));
  const Layer<unsigned char> otherSize(9, 4);
  // The mask is one column too narrow, so it is ignored and all six points come back, including
  // the one outside the image.
  EXPECT_EQ(keyFrame.trackingPointsByMask(otherSize, true).size(), 6u);
}

TEST(KeyFrameDataTest, TrackedPointRatioIsTheMedianOverInliersWithDepth) {
  KeyFrameData keyFrame;
  std::vector<std::shared_ptr<TrackingPoint>> points;
  // Adds to the shared list, so each later call of computeTrackedPointRatio sees all points added
  // before it. The distance goes into the z component of projPt, the divisor of the ratio.
  const auto point = [&](float x, float y, float distance, bool inlier) {
    auto tracked = std::make_shared<TrackingPoint>();
    tracked->pixFound = TooN::makeVector(x, y);
    tracked->projPt = TooN::makeVector(0.0f, 0.0f, distance);
    tracked->isInlier = inlier;
    points.push_back(tracked);
  };
  EXPECT_EQ(keyFrame.computeTrackedPointRatio(points), 1.0f);  // no depth image

  // Depth image at half the key frame's resolution: key-frame pixel (x, y) is depth pixel
  // (x / 2, y / 2).
  keyFrame.imageScale = 2.0f;
  // Four by three depth pixels at imageScale 2 cover key-frame pixels up to x = 8 and y = 6.
  keyFrame.depthImage = Layer<float>(4, 3);
  const auto depth = [&](int u, int v) -> float& { return keyFrame.depthImage.row(v)[u]; };
  depth(0, 0) = 2.0f;
  depth(2, 0) = 0.0f;
  depth(3, 0) = 9.0f;  // the fallback right of an empty sample
  depth(1, 2) = 4.0f;
  depth(3, 2) = 6.0f;
  EXPECT_EQ(keyFrame.computeTrackedPointRatio(points), 1.0f);  // no points

  point(0.5f, 0.5f, 1.0f, true);   // depth 2 -> ratio 2
  point(4.0f, 1.0f, 3.0f, true);   // (2, 0) empty, (3, 0) 9 -> ratio 3
  // Its depth pixel is (1, 2) with depth 4, so the ratio would be 4 / 4 = 1. Counted, it would
  // change the median below from 3 to 2.5.
  point(2.0f, 4.0f, 4.0f, false);  // not an inlier
  point(7.0f, 5.0f, 1.0f, true);   // (3, 2): 6 -> ratio 6
  point(40.0f, 1.0f, 1.0f, true);  // outside the depth image: no depth
  point(-5.0f, 1.0f, 1.0f, true);  // outside as well, fallbacks included
  // The usable ratios are 2, 3 and 6, and the median is 3. The two points outside the depth image
  // add nothing, not even a ratio of zero.
  EXPECT_EQ(keyFrame.computeTrackedPointRatio(points), 3.0f);
  point(2.0f, 4.0f, 1.0f, true);  // (1, 2): 4 -> ratio 4; even count: mean of 3 and 4
  EXPECT_EQ(keyFrame.computeTrackedPointRatio(points), 3.5f);
}

TEST(KeyFrameDataTest, RecordKeepsOnlyTheFirstLevelImage) {
  KeyFrameData written;
  written.camFromWorld = TooN::SE3<float>(TooN::makeVector(0.1f, -0.2f, 0.3f, 0.01f, 0.02f, 0.5f));
  written.fixed = true;
  written.sceneDepthMean = 2.5;
  written.sceneDepthSigma = 0.5;
  written.sceneDepthMedian = 2.25f;
  written.frameId = 41;
  written.levels[0].im = photo(64, 48);
  // Levels 1 to 3 must hold images before writing, or their absence from the record would prove
  // nothing.
  written.rebuildPyramid(1);
  written.features.resize(3);  // derived content is not written

  VariantMap record;
  SerializerCache cache;
  written.serialize(record, cache);
  const std::vector<Variant>& levels = record.at("levels").asArray();
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_TRUE(levels[0].members().contains("im"));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(levels[i].members().contains("im")) << i;

  KeyFrameData read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  EXPECT_TRUE(read.fixed);
  EXPECT_EQ(read.sceneDepthMean, 2.5);
  EXPECT_EQ(read.sceneDepthSigma, 0.5);
  EXPECT_EQ(read.sceneDepthMedian, 2.25f);
  EXPECT_EQ(read.frameId, 41);
  EXPECT_TRUE(read.features.empty());
  ASSERT_EQ(read.levels.size(), 4u);
  EXPECT_EQ(read.levels[0].im.width, 64);
  EXPECT_EQ(std::memcmp(read.levels[0].im.data, written.levels[0].im.data, 64 * 48), 0);
  // The upper levels come back without pixels but with their scale factors and subsampling, which
  // is enough to build them again from level 0.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(read.levels[i].im.width, 0) << i;
  EXPECT_EQ(read.levels[2].scaleFactors, written.levels[2].scaleFactors);
  EXPECT_EQ(read.levels[2].subSampling, 1);
  // The product of one pose and the inverse of the other is the identity when they agree, and its
  // logarithm is then zero. The norm covers rotation and translation together, with a tolerance
  // because the rotation may be corrected slightly on reading.
  const TooN::Vector<6, float> difference =
      (read.camFromWorld * written.camFromWorld.inverse()).ln();
  EXPECT_LT(TooN::norm(difference), 1e-5f);

  // Rebuilding the pyramid of the read key frame gives the levels back.
  read.rebuildPyramid(1);
  EXPECT_EQ(read.levels[3].im.width, written.levels[3].im.width);
  // Equal bytes at the smallest level need equal levels below it, since each is derived from the
  // one before.
  EXPECT_EQ(std::memcmp(read.levels[3].im.data, written.levels[3].im.data,
                        written.levels[3].im.elementCount()),
            0);
}

}  // namespace
}  // namespace velmar
