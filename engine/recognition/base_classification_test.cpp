/*
 * Tests how points are cut to a budget and how BaseClassification extracts features by either
 * route. The budget test compares keepStrongestPoints with an independently sorted list of
 * responses. The fixture tests run extractFrameFeatures on one synthetic image and check the point
 * counts, descriptor sizes, reuse of the detector and the effect of a mask. Their calls share the
 * fixture's points, descriptors and recognition object, so some checks depend on what ran before
 * them in the same test.
 */
#include "engine/recognition/base_classification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/configuration/image_recognition_configuration.h"
#include "engine/recognition/recognition_test_support.h"

namespace velmar {
namespace {

using Keys = ConfigurationStore::Defaults<ImageRecognitionConfiguration>;

// Restores the budget keys whatever a test sets.
struct BudgetOverride {
  explicit BudgetOverride(float pointsFactor) { Keys::POINTS_FACTOR.setOverride(pointsFactor); }
  // Runs on every way out of the scope, including the early return of a failed ASSERT, so the
  // changed factor does not leak into later tests.
  ~BudgetOverride() { Keys::POINTS_FACTOR.clearOverride(); }
};

TEST(KeepStrongestPointsTest, KeepsTheStrongestWithinTheBudget) {
  // The fixed seed gives the same responses on each run, so a failure can be repeated.
  std::mt19937 random(3);
  std::vector<InterestPoint> detected(500);
  for (InterestPoint& point : detected) point.response = std::uniform_real_distribution<>(0, 1)(random);
  struct Case {
    float budget;
    std::size_t kept;
  };
  // NUM_POINTS 384 x POINTS_FACTOR 0.5, a fractional budget, more than detected, none.
  const Case cases[] = {{384 * 0.5f, 192}, {10.9f, 10}, {600.0f, 500}, {0.5f, 0}, {-3.0f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    // A fresh copy for each case, because the function sorts and shortens the list in place.
    std::vector<InterestPoint> points = detected;
    keepStrongestPoints(points, c.budget);
    // The comparison loop indexes `responses` by the points kept, so a wrong count has to stop the
    // test here.
    ASSERT_EQ(points.size(), c.kept);
    std::vector<double> responses;
    for (const InterestPoint& point : detected) responses.push_back(point.response);
    // Sorting through reverse iterators leaves the vector in descending order.
    std::sort(responses.rbegin(), responses.rend());
    for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(points[i].response, responses[i]);
  }
}

// GoogleTest builds a new fixture for each test, so the recognition object starts without a
// detector, while calls within one test share it.
class ExtractFrameFeaturesTest : public testing::Test {
 protected:
  ExtractFrameFeaturesTest() : image(recognition_test::syntheticTargetImage(640, 480, 5)) {}

  std::size_t extract(int featureKind, const Layer<unsigned char>& from) {
    collection.header.featureKind = featureKind;
    const bool found = classification.extractFrameFeatures(collection, from, points, descriptors,
                                                           Layer<unsigned char>());
    EXPECT_EQ(found, !points.empty());
    return points.size();
  }

  Image<unsigned char> image;
  ZTC collection;
  BaseClassification classification;
  // The initial entry would show up as a count of 1 if a first call that finds nothing failed to
  // clear the list.
  std::vector<InterestPoint> points{InterestPoint()};  // replaced by every call
  Layer<unsigned char> descriptors;
};

TEST_F(ExtractFrameFeaturesTest, BriskPointsAreTheStrongestWithinTheRecognitionBudget) {
  const std::size_t all = extract(BaseClassification::kBriskFeatureKind, image);
  ASSERT_GT(all, 192u) << "the scene must offer more points than the halved budget";
  ASSERT_LE(all, 384u);
  EXPECT_EQ(descriptors.width, 64);
  EXPECT_EQ(descriptors.height, static_cast<int32_t>(all));
  // Copied because the next extraction overwrites `points`.
  const std::vector<InterestPoint> full = points;
  const briskyBusiness::BriskFeatureDetector* detector = classification.detector.get();
  ASSERT_NE(detector, nullptr);

  const BudgetOverride halved(0.5f);
  ASSERT_EQ(extract(BaseClassification::kBriskFeatureKind, image), 192u);
  EXPECT_EQ(descriptors.height, 192);
  EXPECT_EQ(classification.detector.get(), detector);  // made once, reused
  for (std::size_t i = 0; i < points.size(); ++i) {
    // The halved run must be a prefix of the full one: both detect the same points and sort them
    // the same way, and only the cut differs.
    EXPECT_EQ(points[i].coordsPixel, full[i].coordsPixel) << i;
    if (i > 0) {
      EXPECT_GE(points[i - 1].response, points[i].response);
    }
  }
}

TEST_F(ExtractFrameFeaturesTest, FeatureKindChoosesThePath) {
  EXPECT_GT(extract(BaseClassification::kEngineFeatureKind, image), 0u);
  EXPECT_LE(points.size(), 512u);
  EXPECT_EQ(descriptors.width, 32);
  EXPECT_EQ(descriptors.height, static_cast<int32_t>(points.size()));
  // Meaningful only while no BRISK extraction has run on this object, so it has to stay ahead of
  // any.
  EXPECT_EQ(classification.detector, nullptr);  // BRISK is made only when needed

  // These kinds lie around the two handled ones, 4 and 6, and reach the default branch.
  for (int kind : {0, 5, 7}) EXPECT_EQ(extract(kind, image), 0u) << kind;
  for (int kind : {4, 6}) EXPECT_EQ(extract(kind, Layer<unsigned char>()), 0u) << kind;
}

TEST_F(ExtractFrameFeaturesTest, TheEngineDetectionHonoursTheMaskAtItsOwnScale) {
  // Masks blanking the left half, at the image's size and at half of it: no point comes
  // from there, and the right half still gives points.
  for (int scaleDown : {1, 2}) {
    SCOPED_TRACE(scaleDown);
    Layer<unsigned char> mask(640 / scaleDown, 480 / scaleDown);
    for (int y = 0; y < mask.height; ++y) {
      for (int x = 0; x < mask.width; ++x) mask.row(y)[x] = x < mask.width / 2 ? 0 : 255;
    }
    collection.header.featureKind = BaseClassification::kEngineFeatureKind;
    // Called directly because extract() always passes an empty mask.
    ASSERT_TRUE(classification.extractFrameFeatures(collection, image, points, descriptors, mask));
    // Without a minimum count, the loop below would also pass on an empty list.
    EXPECT_GT(points.size(), 50u);
    // The blanked area ends at image column 320 for both masks (160 / 0.5 for the smaller one);
    // the check allows ten pixels of margin.
    for (const InterestPoint& point : points) EXPECT_GE(point.coordsPixel[0], 310.0f);
  }
}

}  // namespace
}  // namespace velmar
