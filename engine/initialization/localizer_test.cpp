/*
 * Drives the localizer stage by stage on hand-made inputs, then end to end on a rendered room. The
 * small builders at the top make descriptors at known bit distances, features and frames; HandMap
 * and PoseScene turn them into maps or into 2D-3D matches with a known pose. The gates and limits
 * are probed on both sides of their boundary, such as 14 and 15 forest matches or 9 and 10
 * inliers. The rendered suite builds its map once, sends it through a file and shares it between
 * its tests, with query views rendered on first use. Map writers are scoped so that they end
 * before a reader or localize touches the same map.
 */
#include "engine/initialization/localizer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/configuration/localizer_configuration.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/recognition/recognizer_service.h"
#include "engine/recognition/resource_loader.h"

namespace velmar {
namespace {

using rendered_scene_test::PreparedFrame;
using rendered_scene_test::Scene;
using rendered_scene_test::Vector3d;
using TooN::makeVector;

// Takes the generator by reference, so consecutive calls give different bytes while a fixed seed
// keeps a test repeatable. Two independent 32-byte results differ in about 128 of 256 bits, far
// above the distance of 80 the tests use as threshold, so unrelated descriptors do not match by
// accident.
std::vector<unsigned char> randomDescriptor(std::mt19937& random, int length = 32) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(byte(random));
  return bytes;
}

// Flips the lowest `bits` bits in byte order, so the result lies at a Hamming distance of exactly
// `bits` from the input. Flips are nested: 10 and 40 flips of one row are 30 bits apart. `bits`
// must not exceed eight times the byte count, as the index is not checked.
std::vector<unsigned char> flipBits(std::vector<unsigned char> bytes, int bits) {
  for (int b = 0; b < bits; ++b)
    bytes[static_cast<std::size_t>(b / 8)] ^= static_cast<unsigned char>(1u << (b % 8));
  return bytes;
}

// The feature is constructed with the descriptor's length and then given its bytes, so both agree
// for 16-byte descriptors too. `angle` is in degrees and matters only to tests that reach the
// orientation filter.
std::shared_ptr<FeaturePoint> featureWith(const std::vector<unsigned char>& descriptor, float x = 0,
                                          float y = 0, double angle = 0.0) {
  auto feature = std::make_shared<FeaturePoint>(static_cast<int>(descriptor.size()));
  feature->descriptor = descriptor;
  feature->coordsPixel = {x, y};
  feature->angle = angle;
  return feature;
}

// A key frame of width x height with the given features (level 0 only).
KeyFrame frameWith(int width, int height, std::vector<std::shared_ptr<FeaturePoint>> features) {
  // KeyFrame is a handle whose copies refer to the same data, so returning it by value keeps the
  // levels and features set here. The level 0 image gives the frame its size, which the mask and
  // the region windows are compared with; its pixels are not set here.
  KeyFrame frame;
  frame->levels.resize(1);
  frame->levels[0].im = Image<unsigned char>(width, height);
  frame->featurePoints = std::move(features);
  return frame;
}

// --- Selection and the failures before any matching ---

TEST(LocalizerTest, NoMapSelectedAndUnusableMapsFailCleanly) {
  // Goes from no map, to a disabled map, to an enabled but empty one. The reported index tells the
  // first two apart: -1 when nothing was selected, 0 when the map was selected but could not be
  // used.
  Localizer localizer(false);
  const KeyFrame frame = frameWith(64, 48, {});
  const ScaledSubImage<unsigned char> noMask;

  auto empty = std::make_shared<MapCollection>();
  Result3D result = localizer.localize(frame, empty, noMask, true, LocalizationPrior());
  EXPECT_FALSE(result.found);
  EXPECT_EQ(result.mapIndex, -1);
  // The logarithm of a rigid transform is a 6-vector that is zero for the identity, so this
  // compares the whole pose at once.
  EXPECT_EQ(result.pose.ln(), TooN::SE3<float>().ln());
  EXPECT_EQ(result.recoRunTime, 0.0);

  // A disabled map, an enabled map without points, and a prior without key frames.
  auto collection = std::make_shared<MapCollection>();
  collection->addMap();
  result = localizer.localize(frame, collection, noMask, true, LocalizationPrior());
  EXPECT_FALSE(result.found);
  EXPECT_EQ(result.mapIndex, 0);
  // The writer is a temporary, so it is gone at the end of this statement and the localize calls
  // below can take their read hold.
  MapWriter(collection->mapAt(0)).setEnabled(true);
  // A prior with valid 0 leaves the choice of key frames to the forest, while valid 1 takes them
  // from around the given pose. Neither way finds anything in an empty map, and both must end
  // without a match count.
  for (const int valid : {0, 1}) {
    LocalizationPrior prior;
    prior.valid = valid;
    result = localizer.localize(frame, collection, noMask, false, prior);
    EXPECT_FALSE(result.found);
    EXPECT_EQ(result.matches, 0);
    EXPECT_EQ(result.recoRunTime, 0.0);
  }
}

TEST(LocalizerTest, LowPowerPinsTheCovisibleKeyFrameCount) {
  using Keys = ConfigurationStore::Defaults<LocalizerConfiguration>;
  // The value 8 differs from the low-power value 5, so each check below shows which source was
  // used. The configuration is read when the localizer is constructed, hence the override comes
  // first.
  Keys::NUMBER_OF_COVISIBLE_KFS.setOverride(8);
  Localizer localizer(false);
  EXPECT_EQ(localizer.configuration.NUMBER_OF_COVISIBLE_KFS, 8);
  localizer.reconfigure(true);
  EXPECT_EQ(localizer.configuration.NUMBER_OF_COVISIBLE_KFS, 5);
  // Leaving low power must bring back the stored value 8, which shows that the pinned 5 was not
  // written to the store.
  localizer.updateConfiguration(false);
  EXPECT_EQ(localizer.configuration.NUMBER_OF_COVISIBLE_KFS, 8);
  // The override lives outside the localizer and would reach later tests. The checks above are
  // EXPECTs, which do not leave the test on failure, so this line is still reached.
  Keys::NUMBER_OF_COVISIBLE_KFS.clearOverride();
}

// --- Brute-force matching ---

struct BruteForceCase {
  // Also becomes part of the generated test name, so it may hold only letters, digits and
  // underscores and must be unique in the list.
  std::string name;
  // An entry is also that feature's distance to the single row, as the features are made from the
  // row by flipping this many bits.
  std::vector<int> featureBits;  // bits flipped from the row for each feature
  float threshold;
  float ratio;
  int expectedFeature;  // -1: no match
};

// The test framework finds this overload by argument lookup and prints the case's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const BruteForceCase& c, std::ostream* os) { *os << c.name; }

class MatchBruteForceTest : public ::testing::TestWithParam<BruteForceCase> {};

// Matches one row against features at chosen distances. With one row there is at most one match,
// so a case expects either an empty result or exactly one feature index.
TEST_P(MatchBruteForceTest, GatesOnThresholdAndRatio) {
  const BruteForceCase& c = GetParam();
  std::mt19937 random(3);
  const std::vector<unsigned char> row = randomDescriptor(random);
  DescriptorRows rows;
  rows.reset(32);
  rows.append(row);
  std::vector<std::shared_ptr<FeaturePoint>> features;
  for (const int bits : c.featureBits) features.push_back(featureWith(flipBits(row, bits)));
  const std::vector<PointMatch> matches =
      Localizer::matchBruteForce(rows, features, c.threshold, c.ratio);
  if (c.expectedFeature < 0) {
    EXPECT_TRUE(matches.empty());
    return;
  }
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].queryIndex, 0);
  EXPECT_EQ(matches[0].trainIndex, c.expectedFeature);
}

// The gates include their limits: best 10 passes threshold 10 and fails 9; 20/40 = 0.5 passes
// ratio 0.5 and 21/40 = 0.525 fails. Two exact copies give 0/0, which is not a number, so the
// comparison is false and nothing matches. Among {5, 5, 30} the ratio 5/5 = 1 passes and the lower
// index is kept. A lone feature passes even a ratio of 0.1, as it has no competitor.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchBruteForceTest,
    ::testing::Values(BruteForceCase{"ThresholdEqualToBestMatches", {10, 40}, 10.0f, 0.9f, 0},
                      BruteForceCase{"ThresholdBelowBestFails", {10, 40}, 9.0f, 0.9f, -1},
                      BruteForceCase{"RatioEqualMatches", {20, 40}, 80.0f, 0.5f, 0},
                      BruteForceCase{"RatioAboveFails", {21, 40}, 80.0f, 0.5f, -1},
                      BruteForceCase{"ZeroOverZeroIsNoMatch", {0, 0}, 80.0f, 1.0f, -1},
                      BruteForceCase{"FirstOfEqualBestWins", {5, 5, 30}, 80.0f, 1.0f, 0},
                      BruteForceCase{"LoneFeatureMatches", {30}, 80.0f, 0.1f, 0},
                      BruteForceCase{"NoFeatures", {}, 80.0f, 1.0f, -1}),
    [](const ::testing::TestParamInfo<BruteForceCase>& info) { return info.param.name; });

TEST(MatchBruteForceTest, OddDescriptorLengthsReadNoFurtherThanTheirBytes) {
  std::mt19937 random(4);
  // 16-byte rows and features compare over zero-padded 64-byte rows.
  DescriptorRows rows;
  // A length of 16 selects the 64-byte stride, so each row holds 16 bytes of content followed by
  // 48 zero bytes.
  rows.reset(16);
  const std::vector<unsigned char> row = randomDescriptor(random, 16);
  rows.append(row);
  rows.append(randomDescriptor(random, 40));  // cut to 16 bytes
  EXPECT_EQ(rows.rows(), 2u);
  const std::vector<std::shared_ptr<FeaturePoint>> features{
      featureWith(flipBits(row, 3)), featureWith(randomDescriptor(random, 16))};
  const std::vector<PointMatch> matches = Localizer::matchBruteForce(rows, features, 80.0f, 0.9f);
  // The second row is unrelated to both features, with distances near 64 of 128 bits, and may or
  // may not pass the ratio gate. The checks therefore cover the first match alone and leave the
  // number of matches open.
  ASSERT_FALSE(matches.empty());
  EXPECT_EQ(matches[0].queryIndex, 0);
  EXPECT_EQ(matches[0].trainIndex, 0);
  // Exactly the 3 flipped bits. Any byte read beyond the 16 of content, or padding that was not
  // zero on both sides, would raise this distance.
  EXPECT_EQ(matches[0].distance, 3.0f);
}

// --- The histogram stage on a hand-made map ---

// Two key frames observing `count` points; point i is observed by key frame 0 at level
// levels[i % levels.size()] and by key frame 1 at level 0. Measurement descriptors are the
// point's own; orientations given per map point and per measurement.
struct HandMap {
  Map map;
  // Two separate constructions are needed: filling the vector with copies of one KeyFrame would
  // give two handles to the same key frame.
  std::vector<KeyFrame> keyFrames{KeyFrame(), KeyFrame()};
  std::vector<MapPoint> points;
  std::vector<std::vector<unsigned char>> descriptors;

  // `measurementLength` shortens the descriptors of the measurements and leaves those of the map
  // points at 32 bytes, which gives a map with mixed lengths; values above 32 have no further
  // effect. `seed` fixes the descriptors, which are kept in `descriptors` so that tests can make
  // matching features.
  HandMap(int count, const std::vector<int>& levels, float pointAngle, float measurementAngle,
          int32_t version, unsigned seed = 5, int measurementLength = 32) {
    std::mt19937 random(seed);
    std::vector<Observation> observations;
    for (int i = 0; i < count; ++i) {
      MapPoint point;
      descriptors.push_back(randomDescriptor(random));
      point.setDescriptor(descriptors.back().data(), pointAngle, 32);
      // The points lie on one line, 1 cm apart at a depth of 2 m. That is enough for matching but
      // does not determine a camera pose, so tests on this map check match counts and not a found
      // pose.
      point.setWorldPos(makeVector(0.01f * static_cast<float>(i), 0.0f, 2.0f));
      points.push_back(point);
      for (std::size_t k = 0; k < keyFrames.size(); ++k) {
        Measurement measurement;
        // Key frame 0 cycles through the given levels and key frame 1 stays at level 0. With
        // levels {0, 1, 2, 3} and 12 points, key frame 0 sees points 3, 7 and 11 at level 3.
        measurement.level = k == 0 ? levels[static_cast<std::size_t>(i) % levels.size()] : 0;
        measurement.desc.assign(descriptors.back().begin(),
                                descriptors.back().begin() + std::min(32, measurementLength));
        measurement.orientation = measurementAngle;
        observations.emplace_back(keyFrames[k], point, measurement);
      }
    }
    // The writer lives until the constructor returns, so a test can open a MapReader on `map`
    // right afterwards. Key frames and points are added before the observations that link them.
    MapWriter writer(map);
    for (const KeyFrame& keyFrame : keyFrames) writer.addKeyFrame(keyFrame);
    writer.addMapPoints(points);
    writer.addObservations(observations);
    writer.setMapVersion(version);
    writer.setEnabled(true);
  }
};

// With orientations of 0 the orientation filter stays off, and 12 matches are too few for the
// ratio filter, so the counts here depend on the level limit and on the one-match-per-feature rule
// alone.
TEST(HistogramStageTest, LevelsAboveTwoAreLeftOutAndEachCandidateListsItsPoints) {
  HandMap hand(12, {0, 1, 2, 3}, 0.0f, 0.0f, 80);
  Localizer localizer(false);
  const MapReader reader(hand.map);
  std::vector<std::shared_ptr<FeaturePoint>> features;
  for (const auto& descriptor : hand.descriptors) features.push_back(featureWith(descriptor));
  std::vector<MapPoint> points;
  localizer.calculateMatchesWithHistogram(reader, {hand.keyFrames[0]}, features, points);
  EXPECT_EQ(points.size(), 9u);  // 3 of 12 observed at level 3
  const std::vector<PointMatch> both = localizer.calculateMatchesWithHistogram(
      reader, {hand.keyFrames[0], hand.keyFrames[1]}, features, points);
  // 9 entries from key frame 0 and 12 from key frame 1. The list was filled by the call before and
  // is not 30 long now, so each call starts it afresh.
  EXPECT_EQ(points.size(), 21u);
  // Every feature keeps one map point, the last listed among equal distances (key frame 1's).
  ASSERT_EQ(both.size(), 12u);
  for (const PointMatch& match : both) {
    // Entries 0-8 belong to key frame 0, so an index from 9 on means that the match came from key
    // frame 1's entry for the same point.
    EXPECT_GE(match.queryIndex, 9);
    EXPECT_TRUE(points[static_cast<std::size_t>(match.queryIndex)] ==
                hand.points[static_cast<std::size_t>(match.trainIndex)]);
  }
}

// Orientation: half of the features at 10 degrees, half at 190. When the angles the map
// version selects are not all 0, only one half falls in the winning window (15 of 30);
// otherwise all 30 pass, and with their zero ratios the ratio filter then keeps none.
TEST(HistogramStageTest, MapVersionChoosesWhichOrientationsFilter) {
  struct Case {
    int32_t version;
    float pointAngle;
    float measurementAngle;
    std::size_t expected;
  };
  // Version 80 uses the measurement's orientation and 79 the map point's. In {80, 30, 0} the
  // selected angles are all 0 and the filter is off, giving 30; in {79, 30, 0} they are 30 and one
  // half drops out, giving 15. The last two cases swap the roles.
  for (const Case& c : {Case{80, 30.0f, 0.0f, 30u}, Case{79, 30.0f, 0.0f, 15u},
                        Case{80, 0.0f, 30.0f, 15u}, Case{79, 0.0f, 30.0f, 30u}}) {
    SCOPED_TRACE(c.version);
    HandMap hand(30, {0}, c.pointAngle, c.measurementAngle, c.version);
    Localizer localizer(false);
    const MapReader reader(hand.map);
    std::vector<std::shared_ptr<FeaturePoint>> features;
    for (std::size_t i = 0; i < hand.descriptors.size(); ++i) {
      // Neighbouring features differ by 180 degrees, while the map's angles are all equal, so the
      // two halves cannot share a window. They are equally large, so the checks look at how many
      // matches remain and not at which half won.
      features.push_back(featureWith(hand.descriptors[i], 0, 0, i % 2 == 0 ? 10.0 : 190.0));
    }
    std::vector<MapPoint> points;
    const std::vector<PointMatch> matches =
        localizer.calculateMatchesWithHistogram(reader, {hand.keyFrames[1]}, features, points);
    // With zero ratios w is 0 and nothing is strictly below it once 25 or more remain.
    if (c.expected >= 25) {
      // A surviving count of 30 shows up as an empty result: each best distance is 0, so all
      // ratios, their median and their mean are 0, and no ratio is below 0.
      EXPECT_TRUE(matches.empty());
    } else {
      EXPECT_EQ(matches.size(), c.expected);
    }
  }
}

// Recomputes the filter's limit from the unfiltered matches and compares the results. 24 matches
// must pass untouched, and 25 is the smallest count that gets filtered.
TEST(HistogramStageTest, RatioFilterStartsAtTwentyFiveMatches) {
  for (const int count : {24, 25, 40}) {
    SCOPED_TRACE(count);
    HandMap hand(count, {0}, 0.0f, 0.0f, 80, 11);
    Localizer localizer(false);
    const MapReader reader(hand.map);
    std::vector<std::shared_ptr<FeaturePoint>> features;
    for (int i = 0; i < count; ++i) {
      // Distances run from 1 to 20 bits, so the ratios differ and the limit cuts through them.
      // They stay far below the distance to unrelated descriptors, so feature i still belongs to
      // point i.
      features.push_back(
          featureWith(flipBits(hand.descriptors[static_cast<std::size_t>(i)], 1 + i % 20)));
    }
    std::vector<MapPoint> points;
    const std::vector<PointMatch> matches =
        localizer.calculateMatchesWithHistogram(reader, {hand.keyFrames[1]}, features, points);
    // These rows repeat the order of the map's points, so `raw` is the stage's result before its
    // ratio filter. The orientations of 0 keep the orientation filter from removing anything in
    // between.
    DescriptorRows rows;
    rows.reset(32);
    for (const auto& descriptor : hand.descriptors) rows.append(descriptor);
    const std::vector<PointMatch> raw = Localizer::matchBruteForce(rows, features, 80.0f, 0.9f);
    ASSERT_EQ(raw.size(), static_cast<std::size_t>(count));
    if (count < 25) {
      EXPECT_EQ(matches.size(), raw.size());
      continue;
    }
    std::vector<float> ratios;
    float sum = 0.0f;
    for (const PointMatch& m : raw) {
      ratios.push_back(m.ratio);
      sum += m.ratio;
    }
    std::sort(ratios.begin(), ratios.end());
    // The limit is the smaller of the median and the mean. The median is the element at index size
    // / 2, so with 25 matches at most the 12 before it can lie strictly below the limit and be
    // kept.
    const float limit =
        std::min(ratios[ratios.size() / 2], sum / static_cast<float>(ratios.size()));
    std::size_t below = 0;
    for (const float r : ratios) below += r < limit ? 1 : 0;
    EXPECT_EQ(matches.size(), below);
    for (const PointMatch& m : matches) EXPECT_LT(m.ratio, limit);  // equal to w is dropped
  }
}

// Forest gate: the features are the first n points' own descriptors, so the forest gives n
// matches. 14 stop before the histogram stage (no match count); 15 go on to it.
TEST(LocalizerTest, FifteenForestMatchesReachTheHistogramStageAndFourteenDoNot) {
  for (const int n : {14, 15}) {
    SCOPED_TRACE(n);
    auto collection = std::make_shared<MapCollection>();
    // A reference into the collection, so assigning to it below fills the collection's own map and
    // not a copy.
    Map& map = collection->mapAt(static_cast<std::size_t>(collection->addMap()));
    HandMap hand(40, {0}, 0.0f, 0.0f, 80, 21);
    // Moves just the map out of `hand`; the descriptors stay there and are used for the features
    // below. The map was enabled in HandMap, without which localize would stop before the forest.
    map = std::move(hand.map);
    {
      MapWriter writer(map);
      // The forest is built from the points now in the map, so this has to follow the assignment
      // above. The inner scope ends the writer before localize reads the map.
      writer.buildForest(writer.mapPoints(), Map::kForestTrees, -1);
    }
    std::vector<std::shared_ptr<FeaturePoint>> features;
    for (int i = 0; i < n; ++i) {
      // A grid of ten columns 50 pixels apart, with rows 60 apart, which keeps the features inside
      // the 640 x 480 image. Feature 14, for example, sits at (210, 80).
      features.push_back(featureWith(hand.descriptors[static_cast<std::size_t>(i)],
                                     10.0f + 50.0f * static_cast<float>(i % 10),
                                     20.0f + 60.0f * static_cast<float>(i / 10)));
    }
    const KeyFrame frame = frameWith(640, 480, features);
    CameraModel_<float> camera;
    camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
    frame.setCameraModel(camera);
    Localizer localizer(false);
    // With `extended` false the forest matches just choose the key frames, so a match count in the
    // result can come only from the histogram stage. That makes 0 the sign of a stop at the forest
    // gate.
    const Result3D result = localizer.localize(frame, collection, ScaledSubImage<unsigned char>(),
                                               false, LocalizationPrior());
    EXPECT_EQ(result.mapIndex, 0);
    if (n < 15) {
      EXPECT_FALSE(result.found);
      EXPECT_EQ(result.matches, 0);
      EXPECT_EQ(result.matchesRatio, 0.0f);
    } else {
      // `found` is left unchecked here, because the points on one line give no reliable pose. The
      // ratio is 1 as each of the 15 features keeps its match; 15 is too few for the ratio filter
      // to start.
      EXPECT_EQ(result.matches, n);
      EXPECT_FLOAT_EQ(result.matchesRatio, 1.0f);
    }
  }
}

// The mask leaves out the features where its value lies in 32-223; a mask of another size than
// the image leaves out none. 20 features, two of them in the columns below 60; 15 forest
// matches are needed to go on.
TEST(LocalizerTest, MaskLeavesOutFeaturesInItsRangeUnlessItsSizeDiffers) {
  // Because 20 features with exact descriptors give 20 matches, the match count reveals how many
  // features the mask let through, and 0 means that fewer than 15 were left.
  struct Case {
    const char* name;
    int width;
    int height;
    unsigned char value;  // everywhere, or only in the columns below 60 with `leftOnly`
    bool leftOnly;
    int expectedMatches;  // 0: stopped at the forest gate
  };
  // The four uniform masks test both ends of the range, inclusive at 32 and 223. In
  // LeftColumnsOnly the features at x = 10, numbers 0 and 10, drop out, while those at x = 60 lie
  // just right of the painted columns 0-59, leaving 18.
  const Case cases[] = {{"ValueBelowTheRange", 640, 480, 31, false, 20},
                        {"LowestValueInRange", 640, 480, 32, false, 0},
                        {"HighestValueInRange", 640, 480, 223, false, 0},
                        {"ValueAboveTheRange", 640, 480, 224, false, 20},
                        {"LeftColumnsOnly", 640, 480, 100, true, 18},
                        {"AnotherSizeIsIgnored", 320, 240, 100, false, 20}};
  auto collection = std::make_shared<MapCollection>();
  Map& map = collection->mapAt(static_cast<std::size_t>(collection->addMap()));
  HandMap hand(40, {0}, 0.0f, 0.0f, 80, 21);
  map = std::move(hand.map);
  {
    MapWriter writer(map);
    writer.buildForest(writer.mapPoints(), Map::kForestTrees, -1);
  }
  std::vector<std::shared_ptr<FeaturePoint>> features;
  // Stays below 25 on purpose of the counts: from there on the histogram stage's ratio filter
  // would drop exact matches and the expected numbers would no longer hold.
  for (int i = 0; i < 20; ++i) {
    features.push_back(featureWith(hand.descriptors[static_cast<std::size_t>(i)],
                                   10.0f + 50.0f * static_cast<float>(i % 10),
                                   20.0f + 60.0f * static_cast<float>(i / 10)));
  }
  const KeyFrame frame = frameWith(640, 480, features);
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  frame.setCameraModel(camera);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layer<unsigned char> mask(c.width, c.height);
    for (int y = 0; y < c.height; ++y) {
      // The row is cleared first and then painted up to the chosen width. Zero lies below the
      // range, so features over unpainted columns are kept.
      std::fill_n(mask.row(y), c.width, static_cast<unsigned char>(0));
      std::fill_n(mask.row(y), c.leftOnly ? 60 : c.width, c.value);
    }
    const ScaledSubImage<unsigned char> view(0, 0, c.width, c.height, mask, 1.0f);
    // A new localizer for each mask, so no case can depend on the one before it.
    Localizer localizer(false);
    const Result3D result = localizer.localize(frame, collection, view, false, LocalizationPrior());
    EXPECT_EQ(result.matches, c.expectedMatches);
    if (c.expectedMatches == 0) {
      EXPECT_FALSE(result.found);
    }
  }
}

// --- Votes ---

// Key frames a and b (a first in data-address order) both see points 0-3; `extraA` and
// `extraB` more points are seen by one of them only. The forest matched points 0-3.
TEST(LocalizerTest, TiedVotesGoToTheLaterKeyFrameWithAtLeastAsManyObservations) {
  // Points 0-3 give both key frames four votes each, so the votes always tie and the number of
  // observations decides. With {0, 2} the later one sees 6 points against 4 and wins; with {2, 1}
  // the first sees 6 against 5 and keeps its place.
  struct Case {
    int extraFirst;
    int extraLater;
    bool laterWins;
  };
  for (const Case& c : {Case{0, 0, true}, Case{1, 1, true}, Case{0, 2, true}, Case{2, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.extraFirst) + " / " + std::to_string(c.extraLater));
    KeyFrame first, later;
    // The key frames are ordered by the address of their data, which allocation does not fix.
    // Swapping makes `first` the lower one, so the expectations hold on each run.
    if (later < first) std::swap(first, later);
    // The two translations differ so that the pose written by candidateKeyFrames tells which key
    // frame was chosen.
    first.setCamFromWorld(TooN::SE3<float>(TooN::SO3<float>(), makeVector(1.0f, 0.0f, 0.0f)));
    later.setCamFromWorld(TooN::SE3<float>(TooN::SO3<float>(), makeVector(2.0f, 0.0f, 0.0f)));
    std::vector<MapPoint> points(static_cast<std::size_t>(4 + c.extraFirst + c.extraLater));
    std::vector<Observation> observations;
    for (std::size_t i = 0; i < points.size(); ++i) {
      points[i].setWorldPos(makeVector(0.1f * static_cast<float>(i), 0.0f, 3.0f));
      // The points after the shared four are split in two runs. For {2, 1}, points 4 and 5 go to
      // the first key frame and point 6 to the later one.
      const bool inFirst = i < 4 || i < static_cast<std::size_t>(4 + c.extraFirst);
      const bool inLater = i < 4 || i >= static_cast<std::size_t>(4 + c.extraFirst);
      if (inFirst) observations.emplace_back(first, points[i], Measurement());
      if (inLater) observations.emplace_back(later, points[i], Measurement());
    }
    Map map;
    {
      MapWriter writer(map);
      writer.addKeyFrame(first);
      writer.addKeyFrame(later);
      writer.addMapPoints(points);
      writer.addObservations(observations);
      writer.setEnabled(true);
    }
    // Indexes past the point list are skipped.
    std::vector<ForestMatch> matches{{0, 0, 0.0f, 0.0f},    {1, 1, 0.0f, 0.0f},
                                     {2, 2, 0.0f, 0.0f},    {3, 3, 0.0f, 0.0f},
                                     {1000, 4, 0.0f, 0.0f}, {-1, 5, 0.0f, 0.0f}};
    Localizer localizer(false);
    TooN::SE3<float> pose;
    const MapReader reader(map);
    const std::vector<KeyFrame> candidates = localizer.candidateKeyFrames(reader, matches, pose);
    const KeyFrame& expected = c.laterWins ? later : first;
    EXPECT_EQ(pose.get_translation(), expected.camFromWorld().get_translation());
    ASSERT_FALSE(candidates.empty());
    // The chosen key frame stands last, behind its covisible ones, so code that looks for it must
    // not take the front.
    EXPECT_TRUE(candidates.back() == expected);
    EXPECT_EQ(candidates.size(), 2u);  // the other key frame is covisible
  }
}

// --- Pose attempts ---

// Points spread over a wall 2-3 m in front of a camera at `truth`, and their pixels as features.
struct PoseScene {
  KeyFrame frame;
  std::vector<std::shared_ptr<FeaturePoint>> features;
  std::vector<MapPoint> points;
  std::vector<PointMatch> matches;
  TooN::SE3<float> truth;

  // Draws points until `count` of them project into the image at the true pose, so the matches are
  // exact and free of outliers. Tests can then lay the blame for a bad pose on the estimator and
  // not on the data.
  explicit PoseScene(int count, unsigned seed = 9) {
    CameraModel_<float> camera;
    camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
    truth = TooN::SE3<float>(TooN::SO3<float>(makeVector(0.05f, -0.1f, 0.02f)),
                             makeVector(0.1f, -0.05f, 0.2f));
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    frame = frameWith(640, 480, {});
    frame.setCameraModel(camera);
    // Rejection sampling: a point outside the image is dropped before anything is stored, so the
    // three lists keep equal lengths and the loop ends at exactly `count` points.
    while (static_cast<int>(points.size()) < count) {
      const TooN::Vector<3, float> world =
          makeVector(1.2f * unit(random), 0.9f * unit(random), 2.5f + 0.5f * unit(random));
      // The world depth is 2-3 m and the rotation small, so the camera depth stays well above zero
      // and the division below needs no check.
      const TooN::Vector<3, float> inCamera = truth * world;
      float u = 0.0f, v = 0.0f;
      camera.project(inCamera[0] / inCamera[2], inCamera[1] / inCamera[2], u, v);
      if (u < 0.0f || v < 0.0f || u > 639.0f || v > 479.0f) continue;
      MapPoint point;
      point.setWorldPos(world);
      // Both indexes are taken before the lists grow, so they name the point and the feature
      // appended next. Reversing the order would shift each match by one.
      matches.push_back(PointMatch{static_cast<int32_t>(points.size()),
                                   static_cast<int32_t>(features.size()), 0.0f, 0.0f});
      points.push_back(point);
      // The descriptors are blank because these tests hand over finished matches and never compare
      // descriptors.
      features.push_back(featureWith(std::vector<unsigned char>(32, 0), u, v));
    }
    frame->featurePoints = features;
  }
};

// The matches are exact, so the inlier count equals the match count and 9 and 10 fall on the two
// sides of the limit.
TEST(LocalizerTest, PnpAddsACandidateFromTenInliersOnly) {
  for (const int count : {9, 10, 30}) {
    SCOPED_TRACE(count);
    PoseScene scene(count);
    Localizer localizer(false);
    KeyFrame existing;
    std::vector<KeyFrame> candidates{existing};
    localizer.pnpCandidate(scene.frame, scene.features, scene.matches, scene.points, candidates);
    if (count < 10) {
      EXPECT_EQ(candidates.size(), 1u);
      continue;
    }
    ASSERT_EQ(candidates.size(), 2u);
    // The RANSAC pose goes in front and the candidate that was there keeps its place behind it, so
    // the new pose is found first by a loop from the front.
    EXPECT_TRUE(candidates.back() == existing);
    EXPECT_LT(
        rendered_scene_test::rotationAngleDeg(candidates.front().camFromWorld().get_rotation() *
                                              scene.truth.get_rotation().inverse()),
        0.1);
    EXPECT_LT(TooN::norm(candidates.front().camFromWorld().get_translation() -
                         scene.truth.get_translation()),
              1e-3f);
  }
}

TEST(LocalizerTest, RefinementKeepsTheAttemptUnlessTheSecondCostsStrictlyLess) {
  PoseScene scene(40);
  Localizer localizer(false);
  // The true pose turned by 0.03 radians, about 1.7 degrees, around the camera's own y axis: the
  // factor on the left acts in camera coordinates. It is close enough for the nonlinear refinement
  // to converge without outlier handling.
  TooN::SE3<float> start = TooN::SE3<float>(TooN::SO3<float>(makeVector(0.0f, 0.03f, 0.0f)),
                                            makeVector(0.0f, 0.0f, 0.0f)) *
                           scene.truth;
  // `start` is refined in place as well; the checks use the returned estimate, whose inliers and
  // cost refinePose needs.
  const EstimationResult attempt =
      localizer.estimatePose(scene.frame, scene.features, scene.matches, scene.points, start);
  EXPECT_EQ(attempt.inlierCount, 40);
  EXPECT_LT(TooN::norm((attempt.pose * scene.truth.inverse()).ln()), 1e-3f);

  // Fewer than 3 inliers: no plane, the attempt unchanged.
  EstimationResult few = attempt;
  // Two inliers cannot span a plane. With the attempt's cost set to the largest float, a second
  // estimate would have won, so getting that cost back shows that none was taken.
  few.inliers.resize(2);
  few.finalCost = FLT_MAX;
  EXPECT_EQ(
      localizer.refinePose(few, scene.frame, scene.features, scene.matches, scene.points).finalCost,
      FLT_MAX);
  // A second estimate cannot cost less than 0.
  EstimationResult perfect = attempt;
  // A cost of 0 can at best be equalled, and a tie goes to the attempt, so the marker count must
  // come back.
  perfect.finalCost = 0.0f;
  perfect.inlierCount = -7;  // marks the attempt
  EXPECT_EQ(localizer.refinePose(perfect, scene.frame, scene.features, scene.matches, scene.points)
                .inlierCount,
            -7);
  // An attempt that reports the largest cost is replaced by the second estimate.
  EstimationResult costly = attempt;
  costly.finalCost = FLT_MAX;
  costly.inlierCount = -7;
  const EstimationResult replaced =
      localizer.refinePose(costly, scene.frame, scene.features, scene.matches, scene.points);
  // The impossible count -7 has gone, so the returned result is the second estimate as a whole and
  // not the attempt with a new cost.
  EXPECT_NE(replaced.inlierCount, -7);
  EXPECT_LT(replaced.finalCost, FLT_MAX);
}

// The pose gates through localize with the first pass on. A map of one key frame at the true
// pose whose points all carry their own descriptors and show in the view at their true pixels,
// except `behind` points placed behind the camera (matched, but never inliers). An attempt with
// more than 15 inliers is accepted at once, straight from the forest matches (the histogram
// stage never runs, so no match ratio); exactly 15 joins the attempt list, and the refined best
// attempt then succeeds only with more than 10 inliers.
TEST(LocalizerTest, FirstPassAcceptsMoreThanFifteenInliersAndTheLastPassMoreThanTen) {
  // 16 inliers exceed 15 and end the search at once. With 15 the search goes on and 15 > 10
  // succeeds; 4 of 15 behind leave 11, still enough; 5 behind leave 10, which is not.
  struct Case {
    int points;
    int behind;
    bool found;
    bool acceptedAtOnce;
  };
  for (const Case& c : {Case{16, 0, true, true}, Case{15, 0, true, false},
                        Case{15, 4, true, false}, Case{15, 5, false, false}}) {
    SCOPED_TRACE(std::to_string(c.points) + " points, " + std::to_string(c.behind) + " behind");
    const PoseScene scene(c.points, 41);
    // A pose maps x to R x + t, so the point sent to zero, the camera centre, is -R^-1 t.
    const TooN::Vector<3, float> cameraCentre =
        -(scene.truth.get_rotation().inverse() * scene.truth.get_translation());
    std::mt19937 random(43);
    auto collection = std::make_shared<MapCollection>();
    Map& map = collection->mapAt(static_cast<std::size_t>(collection->addMap()));
    KeyFrame keyFrame;
    keyFrame.setCamFromWorld(scene.truth);
    std::vector<MapPoint> points;
    std::vector<Observation> observations;
    std::vector<std::shared_ptr<FeaturePoint>> features;
    for (int i = 0; i < c.points; ++i) {
      const std::vector<unsigned char> descriptor = randomDescriptor(random);
      MapPoint point;
      point.setDescriptor(descriptor.data(), 0.0f, 32);
      TooN::Vector<3, float> world = scene.points[static_cast<std::size_t>(i)]->worldPos;
      // Mirrored through the camera centre: in front of it no more.
      if (i < c.behind) world = 2.0f * cameraCentre - world;
      // A mirrored point 2c - w has the negated camera coordinates of w. Dividing by the depth
      // gives the same pixel again, so its reprojection error alone looks perfect and just the
      // negative depth makes it an outlier.
      point.setWorldPos(world);
      points.push_back(point);
      Measurement measurement;
      measurement.desc = descriptor;
      observations.emplace_back(keyFrame, point, measurement);
      // The pixel comes from the unmirrored point, so the points behind the camera are matched by
      // descriptor just like the others.
      const FeaturePoint& truePixel = *scene.features[static_cast<std::size_t>(i)];
      features.push_back(
          featureWith(descriptor, truePixel.coordsPixel[0], truePixel.coordsPixel[1]));
    }
    {
      MapWriter writer(map);
      writer.addKeyFrame(keyFrame);
      writer.addMapPoints(points);
      writer.addObservations(observations);
      writer.setMapVersion(80);
      writer.setEnabled(true);
      // The forest is built last, once the points are in the map, and still under the writer, so
      // localize sees either no map data in progress or the finished map.
      writer.buildForest(writer.mapPoints(), Map::kForestTrees, -1);
    }
    KeyFrame frame = frameWith(640, 480, features);
    frame.setCameraModel(scene.frame->cameraModel);
    Localizer localizer(false);
    const Result3D result = localizer.localize(frame, collection, ScaledSubImage<unsigned char>(),
                                               true, LocalizationPrior());
    EXPECT_EQ(result.found, c.found);
    // Points behind the camera count here too, because matching looks at descriptors and not at
    // geometry. The count is the same whether it comes from the forest or from the histogram
    // stage.
    EXPECT_EQ(result.matches, c.points);
    // The histogram stage ran (ratio 1: every feature matched) unless the first pass accepted.
    EXPECT_EQ(result.matchesRatio, c.acceptedAtOnce ? 0.0f : 1.0f);
    // The inlier ratio is taken over the matches: with 15 points and 4 behind it is 11 / 15, about
    // 0.73.
    if (c.found) {
      EXPECT_LT(TooN::norm((result.pose * scene.truth.inverse()).ln()), 1e-3f);
      EXPECT_FLOAT_EQ(result.inlierRatio, static_cast<float>(c.points - c.behind) /
                                              static_cast<float>(c.points));
    }
  }
}

// --- Restriction to matched regions ---

TEST(LocalizerTest, RestrictionPaintsHalfOpenWindowsClippedToTheImage) {
  Localizer localizer(false);
  // Set on the localizer's own configuration after construction, so it affects this instance and
  // needs no cleanup.
  localizer.configuration.HALF_WINDOW_SIZE_CROP = 3;
  const int width = 20, height = 10;
  std::mt19937 random(2);
  std::vector<std::shared_ptr<FeaturePoint>> features;
  // One feature for each pixel, stored row by row, so the feature at (x, y) has index y * width +
  // x; the matches below rely on this. The offset of 0.7 would move a feature to the next column
  // if coordinates were rounded and not truncated.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      features.push_back(featureWith(randomDescriptor(random), static_cast<float>(x) + 0.7f,
                                     static_cast<float>(y) + 0.2f));
    }
  }
  const KeyFrame frame = frameWith(width, height, features);
  // Matched features at (1, 1) and (18, 8).
  const std::vector<ForestMatch> matches{{0, 1 * width + 1, 0.0f, 0.0f},
                                         {0, 8 * width + 18, 0.0f, 0.0f}};
  const auto kept = localizer.restrictToMatchedRegions(frame, matches, features);
  std::vector<std::shared_ptr<FeaturePoint>> expected;
  for (const auto& feature : features) {
    const int x = static_cast<int>(feature->coordsPixel[0]);
    const int y = static_cast<int>(feature->coordsPixel[1]);
    // Around (1, 1) the window starts at 1 - 3 = -2, clipped to 0, and ends before 1 + 3 = 4.
    // Around (18, 8) it covers columns 15-18 and rows 5-8, so the last column and the last row
    // stay out. Each window holds 16 features.
    const bool first = x >= 0 && x < 4 && y >= 0 && y < 4;
    const bool second = x >= 15 && x < 19 && y >= 5 && y < 9;  // min(x + h, W - 1) = 19
    if (first || second) expected.push_back(feature);
  }
  // Compares pointers in order, so the result must hold the frame's own feature objects, each once
  // and in their original sequence.
  EXPECT_EQ(kept, expected);
}

// --- The second start of the refinement ---

TEST(LocalizerTest, MirroredStartIsRigidAndKeepsThePlaneCentreInView) {
  const TooN::SE3<float> camera(TooN::SO3<float>(makeVector(0.1f, -0.3f, 0.2f)),
                                makeVector(0.2f, -0.1f, 2.5f));
  const TooN::SE3<float> plane(TooN::SO3<float>(makeVector(0.4f, 0.1f, -0.2f)),
                               makeVector(-0.3f, 0.5f, 0.1f));
  const TooN::SE3<float> start = Localizer::mirroredStart(camera, plane);
  const TooN::Matrix<3, 3, float> r = start.get_rotation().get_matrix();
  // A plain reflection has determinant -1 and is not a camera pose. The value 1 shows that the
  // mirrored start is a proper rotation which the estimator can begin from.
  EXPECT_NEAR(TooN::determinant(r), 1.0f, 1e-5f);
  // The plane's origin is seen where it was seen before.
  const TooN::Vector<3, float> origin = plane.inverse().get_translation();
  EXPECT_LT(TooN::norm(start * origin - camera * origin), 1e-4f);
  // And the plane's normal mirrored: the camera sees the plane from the other side of the line.
  EXPECT_GT(TooN::norm((start.get_rotation() * camera.get_rotation().inverse()).ln()), 0.1f);
}

// --- End to end on a rendered room ---

CameraModel_<float> vgaCamera() {
  // The principal point is the centre of the pixel grid, (640 - 1) / 2 and (480 - 1) / 2. The
  // focal length of 500 pixels is repeated in the field of view that the recogniser test computes,
  // so the two must change together.
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  return camera;
}

// The camera path, with i from 0 to 29 running from x = -1.45 to 1.45 on a gentle curve. `i` is a
// double, so a fractional value gives a place between two key frames.
Vector3d keyFrameCentre(double i) {
  const double s = i / 29.0;
  return makeVector(-1.45 + 2.9 * s, -0.1 + 0.1 * std::sin(6.0 * s),
                    -0.6 + 0.15 * std::cos(5.0 * s));
}

// The target lies at depth 3 and at 0.6 times the camera's x, so cameras at the ends of the path
// turn inwards: from x = 1.45 the view goes to x = 0.87. The up vector is -y because y points down
// in this world.
TooN::SE3<float> lookingFrom(const Vector3d& centre, const Vector3d& targetShift = TooN::Zeros,
                             double roll = 0.0) {
  return rendered_scene_test::lookAtPose(centre,
                                         makeVector(0.6 * centre[0], 0.3, 3.0) + targetShift, roll,
                                         makeVector(0.0, -1.0, 0.0));
}

TooN::Vector<3, float> centreOf(const TooN::SE3<float>& pose) {
  return -(pose.get_rotation().inverse() * pose.get_translation());
}

// The angle of the rotation that takes one pose to the other, independent of its axis and of both
// translations.
double rotationErrorDeg(const TooN::SE3<float>& a, const TooN::SE3<float>& b) {
  return rendered_scene_test::rotationAngleDeg(a.get_rotation() * b.get_rotation().inverse());
}

// The room, its map and the query views are expensive, so they are static and shared by the
// suite's tests. Tests must leave them unchanged, since a change would reach the tests that
// follow.
class LocalizerRenderedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    Scene scene;
    // On failure the message is stored and the remaining pointers stay null; SetUp then makes each
    // test fail with that message.
    if (!rendered_scene_test::addRoom(scene, error)) {
      error_ = new std::string(error);
      return;
    }
    std::vector<TooN::SE3<float>> poses;
    for (int i = 0; i < 30; ++i) poses.push_back(lookingFrom(keyFrameCentre(i)));
    auto built = std::make_shared<MapCollection>();
    Map& map = built->mapAt(static_cast<std::size_t>(built->addMap()));
    std::vector<PreparedFrame> frames;
    rendered_scene_test::buildGroundTruthMap(scene, vgaCamera(), poses, map, frames);
    {
      MapWriter writer(map);
      writer.buildForest(writer.mapPoints(), Map::kForestTrees, -1);
    }
    // The map comes from a file, as the recogniser gets it.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("localizer_test_" + std::to_string(getpid()));
    // The process id in the folder name keeps test processes that run at the same time from
    // overwriting or deleting each other's file.
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "room.zto").string();
    std::shared_ptr<DatasetBase> loaded;
    // Loading is tried only after a successful save. If either fails, `loaded` may be null and so
    // may the cast below, but the stored error stops the tests before they use it.
    if (!DovrelIrResourceLoader::saveDataset(built, path) ||
        !DovrelIrResourceLoader::loadBlocking(path, loaded, 0)) {
      error_ = new std::string("the room's map did not round-trip through a file");
    }
    std::filesystem::remove_all(folder);
    collection_ =
        new std::shared_ptr<MapCollection>(std::dynamic_pointer_cast<MapCollection>(loaded));
    // Reading moves a map into the unified coordinate system: U with map poses = truth U^-1.
    if (*collection_ != nullptr && !(*collection_)->isEmpty()) {
      const MapReader reader((*collection_)->mapAt(0));
      if (!reader.keyFrames().empty()) {
        // For a map pose M = T U^-1, the product M^-1 T equals U, so one key frame is enough to
        // recover the change of coordinates. This relies on the first key frame read back being
        // the one made from the first pose.
        truthFromMap_ = new TooN::SE3<float>(reader.keyFrames().front().camFromWorld().inverse() *
                                             poses.front());
      }
    }
    // Moved to the heap after the map was built from it, since the query views are rendered later
    // from the same scene.
    scene_ = new Scene(std::move(scene));

    // Views between the key frames, moved and turned off their path; rendered when a test
    // first asks for one.
    std::mt19937 random(17);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    queryPoses_ = new std::vector<TooN::SE3<float>>;
    queries_ = new std::vector<std::unique_ptr<PreparedFrame>>(kQueries);
    for (int q = 0; q < kQueries; ++q) {
      // Runs from 1.5 for the first query to 28.5 for the last, so the views stay within the
      // mapped path. The 19 is kQueries - 1 and has to follow it.
      const double along = 1.0 + 27.0 * q / 19.0 + 0.5;
      const Vector3d centre =
          keyFrameCentre(along) +
          makeVector(0.15 * unit(random), 0.1 * unit(random), 0.3 * unit(random));
      const Vector3d shift = makeVector(0.8 * unit(random), 0.5 * unit(random), 0.0);
      queryPoses_->push_back(lookingFrom(centre, shift, 0.15 * unit(random)));
    }
  }
  // Renders and prepares a view on first request and keeps it, so tests that share a view pay for
  // it once. The reference stays valid until the suite is torn down, because the vector holds
  // pointers and does not grow.
  static const PreparedFrame& query(int q) {
    std::unique_ptr<PreparedFrame>& frame = (*queries_)[static_cast<std::size_t>(q)];
    if (frame == nullptr) {
      const TooN::SE3<float>& pose = (*queryPoses_)[static_cast<std::size_t>(q)];
      Layer<float> depth;
      Layer<unsigned char> image = rendered_scene_test::render(*scene_, vgaCamera(), pose, &depth);
      frame = std::make_unique<PreparedFrame>(
          rendered_scene_test::prepareFrame(image, vgaCamera(), pose, std::move(depth)));
    }
    return *frame;
  }
  // After a failed setup some of these are still null, which delete accepts.
  static void TearDownTestSuite() {
    delete queries_;
    delete queryPoses_;
    delete truthFromMap_;
    delete collection_;
    delete scene_;
    delete error_;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use the
    // shared pointers without checking them.
    if (error_ != nullptr) GTEST_FAIL() << *error_;
    ASSERT_TRUE(collection_ != nullptr && *collection_ != nullptr && truthFromMap_ != nullptr);
  }

  // A pose of the map's frame in the frame of the truth, and back.
  static TooN::SE3<float> inTruth(const TooN::SE3<float>& pose) { return pose * *truthFromMap_; }
  // The inverse of inTruth. Poses given to the localizer need this conversion and poses it returns
  // need the other, as the saved map has its own coordinate system.
  static TooN::SE3<float> inMap(const TooN::SE3<float>& pose) {
    return pose * truthFromMap_->inverse();
  }

  // The success limits of 18 and 19 views in the relocalisation test are counts out of these 20.
  static constexpr int kQueries = 20;
  static Scene* scene_;
  static std::shared_ptr<MapCollection>* collection_;
  static std::vector<TooN::SE3<float>>* queryPoses_;
  static std::vector<std::unique_ptr<PreparedFrame>>* queries_;
  static TooN::SE3<float>* truthFromMap_;
  static std::string* error_;
};

// Null marks what has not been set up; SetUp and query depend on that to detect a failed setup and
// a view not yet rendered.
Scene* LocalizerRenderedTest::scene_ = nullptr;
std::shared_ptr<MapCollection>* LocalizerRenderedTest::collection_ = nullptr;
std::vector<TooN::SE3<float>>* LocalizerRenderedTest::queryPoses_ = nullptr;
std::vector<std::unique_ptr<PreparedFrame>>* LocalizerRenderedTest::queries_ = nullptr;
TooN::SE3<float>* LocalizerRenderedTest::truthFromMap_ = nullptr;
std::string* LocalizerRenderedTest::error_ = nullptr;

// Scene depth of the query: the median rendered depth.
double sceneDepth(const PreparedFrame& frame) {
  // Samples each eighth pixel in both directions, 80 x 60 for these views, and leaves out
  // non-finite depths. The median is not pulled by a few very near or far surfaces.
  std::vector<float> depths;
  for (int y = 0; y < frame.depth.height; y += 8) {
    for (int x = 0; x < frame.depth.width; x += 8) {
      if (std::isfinite(frame.depth.row(y)[x])) depths.push_back(frame.depth.row(y)[x]);
    }
  }
  // With no finite depth at all both iterators are the end of the vector, which nth_element
  // accepts, and the function falls back to 1.
  std::nth_element(depths.begin(), depths.begin() + static_cast<std::ptrdiff_t>(depths.size() / 2),
                   depths.end());
  return depths.empty() ? 1.0 : depths[depths.size() / 2];
}

TEST_F(LocalizerRenderedTest, RelocalisesNewViewsOfTheMappedRoom) {
  {
    // The inner scope releases the read hold before the localizer takes its own.
    const MapReader reader((*collection_)->mapAt(0));
    EXPECT_EQ(reader.keyFrames().size(), 30u);
    EXPECT_GT(reader.mapPoints().size(), 2000u);
  }
  for (const bool withPrior : {false, true}) {
    SCOPED_TRACE(withPrior ? "with a prior" : "without a prior");
    Localizer localizer(false);
    int successes = 0;
    std::mt19937 random(23);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int q = 0; q < kQueries; ++q) {
      // The class name is needed: the plain name would mean the variable being declared here.
      const PreparedFrame& query = LocalizerRenderedTest::query(q);
      LocalizationPrior prior;
      if (withPrior) {
        // The truth disturbed by 5 degrees and 10 cm.
        TooN::Vector<3, float> axis = makeVector(unit(random), unit(random), unit(random));
        // The vector's direction is the rotation axis and its length the angle in radians, so
        // scaling a unit vector to 0.087 gives 5 degrees about a random axis.
        axis = TooN::unit(axis) * static_cast<float>(5.0 * M_PI / 180.0);
        TooN::Vector<3, float> move =
            TooN::unit(makeVector(unit(random), unit(random), unit(random))) * 0.1f;
        // The disturbance multiplies from the left, so it acts in camera coordinates and shifts
        // the camera centre by exactly the 10 cm of `move`. The product is then converted to the
        // map's coordinates, which the prior must be in.
        prior.pose = inMap(TooN::SE3<float>(TooN::SO3<float>(axis), move) * query.truePose);
        prior.valid = 1;
      }
      const Result3D result = localizer.localize(query.keyFrame, *collection_,
                                                 ScaledSubImage<unsigned char>(), true, prior);
      EXPECT_EQ(result.recoRunTime, 0.0);
      // A view that is not found is just left out of the count, whereas a found one must be
      // accurate: a wrong pose fails the test even when enough others succeed.
      if (!result.found) continue;
      ++successes;
      EXPECT_EQ(result.mapIndex, 0);
      const TooN::SE3<float> estimate = inTruth(result.pose);
      EXPECT_LE(rotationErrorDeg(estimate, query.truePose), 1.0);
      // The allowed position error grows with the distance to the scene; at a median depth of 3 m
      // it is 6 cm.
      EXPECT_LE(TooN::norm(centreOf(estimate) - centreOf(query.truePose)),
                0.02 * sceneDepth(query));
      EXPECT_GT(result.matches, 0);
      EXPECT_GT(result.inlierRatio, 0.0f);
    }
    // The prior narrows the search to nearby key frames, so one more view is expected to succeed
    // with it than without.
    EXPECT_GE(successes, withPrior ? 19 : 18) << successes << " of 20";
  }
}

// The recogniser of the engine service with the room's collection as an active dataset: a
// camera frame of a new view is localised, recorded and handed to the 3D callback.
TEST_F(LocalizerRenderedTest, RecogniserHandsTheLocalisedPoseOn) {
  auto manager = std::make_shared<recognition_test::FakeMapManager>();
  // The key 3 is an arbitrary dataset number; the callback checks that the same number comes back
  // with the result.
  manager->active[3] = *collection_;
  auto recognizer =
      std::make_shared<RecognizerService>(manager, std::make_unique<Localizer>(false));
  std::vector<Result3D> handedOn;
  recognizer->onRecognized3D = [&](const RecognizerService::DatasetRef& ref,
                                   const Result3D& result) {
    EXPECT_EQ(ref.first, 3);
    handedOn.push_back(result);
  };
  const PreparedFrame& query = LocalizerRenderedTest::query(10);
  const Layer<unsigned char>& image = query.keyFrame->levels[0].im;
  std::vector<unsigned char> bytes;
  // Copies the image row by row, width bytes each, so the buffer is tightly packed whatever the
  // spacing of the rows in the layer.
  for (int y = 0; y < image.height; ++y)
    bytes.insert(bytes.end(), image.row(y), image.row(y) + image.width);
  // The horizontal field of view in degrees that belongs to 500 pixels of focal length at a width
  // of 640, about 65.2. Another value would describe a camera that did not take this image and
  // would shift the pose.
  const float fieldOfView = static_cast<float>(2.0 * std::atan(320.0 / 500.0) * 180.0 / M_PI);
  const zentavio::sdk::CameraFrameMetadata metadata(fieldOfView, {image.width, image.height},
                                                    zentavio::sdk::CameraPosition::Back, 2, 0);
  // The plane is given a pointer to `bytes`, which stays alive and unchanged until the end of the
  // test.
  zentavio::sdk::ManagedCameraFrame frame(zentavio::sdk::CameraFrame(
      1, 0, metadata,
      {zentavio::sdk::CameraFramePlane(bytes.data(), static_cast<int32_t>(bytes.size()), 1, -1)}));
  frame.retainData();
  recognizer->setCameraFrame(frame);
  RecognizerService::runRecognition(recognizer);

  // Checked directly after runRecognition, so the callback has to have run by the time that call
  // returns, and exactly once for the one frame.
  ASSERT_EQ(handedOn.size(), 1u);
  EXPECT_TRUE(handedOn[0].found);
  EXPECT_EQ(handedOn[0].mapIndex, 0);
  EXPECT_LE(rotationErrorDeg(inTruth(handedOn[0].pose), query.truePose), 2.0);
  EXPECT_LE(TooN::norm(centreOf(inTruth(handedOn[0].pose)) - centreOf(query.truePose)), 0.1f);
  InternalStats::StatsCollection statistics;
  recognizer->collectStatistics(statistics);
  ASSERT_EQ(statistics.frameData.size(), 1u);
  ASSERT_EQ(statistics.frameData[0].recoStats.size(), 1u);
  EXPECT_EQ(statistics.frameData[0].recoStats[0].valid, 1);
  // The recorded statistics and the callback must describe the same localisation, so the match
  // counts are compared with each other and not with a fixed number.
  EXPECT_EQ(statistics.frameData[0].recoStats[0].matches, handedOn[0].matches);
}

// Measurements with 16-byte descriptors in a saved map are read without running past them.
TEST(LocalizerTest, ShortMeasurementDescriptorsAreReadSafely) {
  // The map points keep 32-byte descriptors while the measurements hold 16 bytes, so each row
  // takes its length from the points and fills the second half with zeros.
  HandMap hand(30, {0}, 0.0f, 0.0f, 80, 31, 16);
  Localizer localizer(false);
  const MapReader reader(hand.map);
  std::vector<std::shared_ptr<FeaturePoint>> features;
  for (const auto& descriptor : hand.descriptors) {
    features.push_back(
        featureWith(std::vector<unsigned char>(descriptor.begin(), descriptor.begin() + 16)));
  }
  std::vector<MapPoint> points;
  localizer.calculateMatchesWithHistogram(reader, {hand.keyFrames[1]}, features, points);
  // A short descriptor is padded and not skipped, so each of the 30 observations still has its
  // entry. The number of matches is left open.
  EXPECT_EQ(points.size(), 30u);
}

TEST_F(LocalizerRenderedTest, ViewsOfAnotherSceneAreNotLocalised) {
  Scene other;
  std::string error;
  // The walls are joined with &&, so adding stops at the first that fails and `error` holds the
  // message for that one.
  ASSERT_TRUE(other.add("gravel.png", makeVector(-4.0, -3.0, 4.0), makeVector(4.0, 0.0, 0.0),
                        makeVector(0.0, 6.0, 0.0), error) &&
              other.add("rocket.jpg", makeVector(0.0, -3.0, 4.0), makeVector(4.0, 0.0, 0.0),
                        makeVector(0.0, 6.0, 0.0), error) &&
              other.add("camera.png", makeVector(-1.0, -0.5, 2.5), makeVector(1.5, 0.0, 0.0),
                        makeVector(0.0, 1.5, 0.0), error))
      << error;
  Localizer localizer(false);
  for (int q = 0; q < 6; ++q) {
    // The cameras stand on the mapped path, at key frames 0, 5 and so on up to 25, so what differs
    // from the map is the scene and not the viewpoint.
    const TooN::SE3<float> pose = lookingFrom(keyFrameCentre(5.0 * q));
    Layer<unsigned char> image = rendered_scene_test::render(other, vgaCamera(), pose, nullptr);
    const PreparedFrame frame = rendered_scene_test::prepareFrame(image, vgaCamera(), pose);
    // Guards the test's meaning: with few features localize would fail for lack of input, and the
    // expectation below would pass without showing that a foreign scene is rejected.
    ASSERT_GT(frame.keyFrame->featurePoints.size(), 300u);
    const Result3D result =
        localizer.localize(frame.keyFrame, *collection_, ScaledSubImage<unsigned char>(), true, {});
    EXPECT_FALSE(result.found) << "view " << q;
  }
}

}  // namespace
}  // namespace velmar
