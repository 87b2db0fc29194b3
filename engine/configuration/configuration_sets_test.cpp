/*
 * Checks the engine's configuration sets against a written-out copy of their key tables, then
 * checks how records are built from them. The table test serializes the container once and walks
 * each set's key visitor, comparing key, kind, default, field order and saved value row by row.
 * The remaining tests set overrides and construct records with different flags, to show which
 * fields follow the configuration and which are pinned by an alternative column. A record copies
 * values when it is constructed, so overrides have to be set before the record that should see
 * them. Parameters and the process reconstruction record are shared by the whole process.
 */
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/configuration/configuration_test_support.h"

namespace velmar {
namespace {

using configuration_test::forEachEngineSet;
using configuration_test::recordWithFlagsOff;

// The documented key tables: kind letter (the Variant kind the key is saved as), key, built-in
// default, in key order.
const std::map<std::string, std::vector<const char*>>& documentedKeyTables() {
  // Built on the first call and kept for the life of the process, so references to its rows stay
  // valid. The outer key must equal the set's setName, and the order of rows matters because the
  // table test pairs them with keys by position. A key added to a set, moved or given a new
  // default needs the same change here.
  static const std::map<std::string, std::vector<const char*>> tables = {
      {"ImageRecognitionConfiguration",
       {"I NUM_INLIERS 6", "F INLIER_FACTOR 1.0", "I ZTC_RECO_THRES 100", "I ZIP_RECO_THRES 70",
        "F MATCHING_RATIO 1.0", "F POSE_ACCURACY 2.5", "I NUM_POINTS 384", "F POINTS_FACTOR 1.0",
        "I MAX_KPS 1024", "I MAX_KPS_CYLINDER 1792", "I NUM_LEVELS 7", "I FIX_SIZE 640",
        "I MAX_TRK_POINTS 304", "F KPTS_FACTOR 1.0"}},
      {"CVConfig", {"U MASKING_SCALE_EXP 0"}},
      {"ReconstructionConfiguration",
       {"I nPointsValidMin 90",
        "D horizontalPointDistInit 0.0",
        "D horizontalPointDist 0.0",
        "D verticalPointDist 0.0",
        "F binSize 0.0",
        "B filterPointsByGrid true",
        "I pointsKeyframesMin 2",
        "F pointsParallaxMin 3.0",
        "F planeParallelOverlapMin 0.5",
        "D pointClusteringDistThresh 0.005",
        "D pointDensityEstimationkNNScaleKNNBegin 0.01",
        "D pointDensityEstimationkNNScaleKNNEnd 0.1",
        "D pointDensityEstimationkNNScaleBegin 1.0",
        "D pointDensityEstimationkNNScaleEnd 4.0",
        "D existingPlanesRegionGrowingDistVertScaleQualityBegin 0.5",
        "D existingPlanesRegionGrowingDistVertScaleQualityEnd 0.8",
        "D existingPlanesRegionGrowingDistVertScaleScaleBegin 1.05",
        "D existingPlanesRegionGrowingDistVertScaleScaleEnd 3.0",
        "D regionGrowingPointsDistMaxRelativeToPlanePointsDistMeanInit 3.0",
        "D regionGrowingPointsDistMaxRelativeToPlanePointsDistMean 8.0",
        "D regionGrowingPointsDistMaxRelativeToPlanePointsDistMax 2.0",
        "D ransacHypothesisFindingIterationsMaxRelativeToPoints 5.0",
        "D ransacHypothesisFindingIterationsTotalMaxRelativeToPoints 1.5",
        "D planePointsInlierDistMaxVertRelativeToKNN 0.1",
        "D ransacHypothesisDistMaxRelativeToKNN 2.0",
        "D ransacPointsDistMaxHorizRelativeToDistMaxVert 10.0",
        "D planeMergingConfidenceMinOfMaxThresh 0.95",
        "D planeMergingConfidenceMinOfAvgThresh 1.01",
        "D planeMergingExtensionGrowthMin 1.05",
        "D planePointsOutlierDistMaxVertRelativeToDistMaxVert 3.0",
        "D planePointsOutlierExtendedDistMaxVertRelativeToDistMaxVert 4.0",
        "I planePointsInliersMin 8",
        "D planeConfidenceQualityBegin 0.5",
        "D planeConfidenceQualityEnd 0.8",
        "D planeConfidenceFlatnessNeutral 5.0",
        "D planeConfidenceFlatnessMax 10.0",
        "D planeConfidenceFlatnessScale 0.026",
        "D planeConfidencePointsSizeScale 1.0",
        "D planeConfidenceThreshIntermediate 0.98",
        "D planeConfidenceThreshFinal 1.08",
        "D planeConfidenceThreshFinalHysteresis 1.08"}},
      {"ImageTrackerConfiguration",
       {"B USE_DYNAMIC_CONFIG false",
        "I COARSEPOINTS 40",
        "I COARSERADIUS 5",
        "I COARSE_MIN_INLIERS 8",
        "F COARSE_MAX_REPR_ERROR 1.5",
        "I FINEPOINTS 90",
        "I FINERADIUS 5",
        "I FINE_MIN_INLIERS 6",
        "F FINE_INLIER_RATIO 0.4",
        "I MAX_NUM_PATCHES 256",
        "I PATCH_SIZE_COARSE 8",
        "I PATCH_SIZE_FINE 8",
        "I MIN_INLIERS 6",
        "I MAX_TRACKING_COUNT 40",
        "I POSE_LOSS_FUNC_2D 3",
        "I POSE_ESTIMATOR_2D 0",
        "D POSE_LOSS_SIGMA_2D 1.4826",
        "D POSE_OUTLIER_THRESHOLD_2D 1.4826",
        "I POSE_ITERATIONS_2D 10",
        "I NUM_INIT_POINTS 256",
        "I INIT_POSE_ITERATIONS 50",
        "F INIT_POSE_REPR_ERROR 3.0",
        "F INIT_POSE_REPR_ERROR_FACTOR 1.0",
        "D INIT_POSE_SIGMA 1.4826",
        "D NCC_THRESHOLD_COARSE 0.75",
        "D NCC_THRESHOLD_FINE 0.85",
        "B WHITE_AS_TRANSPARENT true",
        "B CALC_SECOND_POSE true",
        "B TARGET_POS_OFFSET_CALC true",
        "U MATCHING_ALGO_COARSE 1",
        "U MATCHING_ALGO_FINE 3",
        "D RESPONSE_FACTOR 0.0",
        "D TRACKING_COUNT_FACTOR 0.65",
        "D CLOSE_TO_BOUNDARY_FACTOR 0.05",
        "D LEVEL_FACTOR 0.0",
        "D DISTRIBUTION_FACTOR 0.3"}},
      {"SlamDescriptorTrackerConfiguration",
       {"I FIXED_MAP_POSE_LOSS_FUNC 3",
        "D FIXED_MAP_POSE_LOSS_SIGMA 4.4478",
        "D FIXED_MAP_POSE_OUTLIER_THRESHOLD 5.991",
        "B FIXED_MAP_VERIFY_KLT_POINTS true",
        "I FIXED_MAP_MATCHING_THRESHOLD 80",
        "F FIXED_MAP_MATCHING_RATIO 0.82",
        "I FIXED_MAP_MATCHING_RADIUS 8",
        "B FIXED_MAP_MATCHING_FIXED_RANGE true",
        "I FIXED_MAP_MATCHING_SNAP_BACK_THRESHOLD 75",
        "F FIXED_MAP_MATCHING_SNAP_BACK_RATIO 0.8",
        "I FIXED_MAP_MATCHING_SNAP_BACK_RADIUS 15",
        "B FIXED_MAP_ORIENTATION_OUTLIER_REMOVAL true",
        "I EXTEND_MAP_POSE_LOSS_FUNC 3",
        "D EXTEND_MAP_POSE_LOSS_SIGMA 1.4826",
        "D EXTEND_MAP_POSE_OUTLIER_THRESHOLD 5.991",
        "B EXTEND_MAP_POSE_LOSS_SCALE_DESC false",
        "B EXTEND_MAP_POSE_ADAPTIVE_SIGMA true",
        "B EXTEND_MAP_VERIFY_KLT_POINTS false",
        "I EXTEND_MAP_MATCHING_THRESHOLD 60",
        "F EXTEND_MAP_MATCHING_RATIO 0.82",
        "I EXTEND_MAP_MATCHING_RADIUS 20",
        "B EXTEND_MAP_MATCHING_FIXED_RANGE true",
        "I INSTANT_MATCHING_THRESHOLD 60",
        "F INSTANT_MATCHING_RATIO 0.82",
        "I INSTANT_MATCHING_RADIUS 16",
        "B INSTANT_MATCHING_FIXED_RANGE false",
        "B INSTANT_SELECT_VIEW_ANGLE_FILTER false",
        "B OBJECT_POSE_FILTER true",
        "B CALC_TARGET_OFFSET false",
        "I KLT_MAX_ITERATIONS 17",
        "F KLT_EPSILON 0.0463576",
        "F KLT_STEP_SIZE 1.32305",
        "F KLT_MIN_EIG_EXP -8.29387",
        "I KLT_RADIUS 20",
        "F KLT_MIN_DET_EXP -7.71895"}},
      {"TrevalonConfiguration",
       {"I INITIALIZED_BA_LOSS_FUNC 2",
        "D INITIALIZED_BA_LOSS_SIGMA 9.0",
        "D INITIALIZED_BA_OUTLIER_THRESHOLD 5.991",
        "I UNINITIALIZED_BA_LOSS_FUNC 2",
        "D UNINITIALIZED_BA_LOSS_SIGMA 2.44",
        "D UNINITIALIZED_BA_OUTLIER_THRESHOLD 2.44",
        "I MEAS_MATCHING_RANGE 16",
        "I MEAS_MATCHING_THRESHOLD 60",
        "F MEAS_MATCHING_RATIO 0.82",
        "B MEAS_MATCHING_FIXED true",
        "D MAPPING_AVOID_POINTS_RADIUS 5.3333333333",
        "D MAPPING_MIN_BASELINE_RATIO 0.02",
        "D MAPPING_CHECK_KF_MIN_BASELINE_RATIO 0.07",
        "D MAPPING_ROTPT_DECISION_BASELINE_DIST 0.05",
        "D MAPPING_ROTPT_DECISION_PARALLAX 5.0",
        "I MAPPING_MATCHING_THRESHOLD 60",
        "F MAPPING_MATCHING_RATIO 0.8",
        "D MAPPING_TRIANG_REPROJ_THRESHOLD 36.0",
        "D JACOBIAN_THRESHOLD_ROTPT 4.55091",
        "D JACOBIAN_THRESHOLD_INITPT 7.38456",
        "D JACOBIAN_ROBUSTNESS_FACTOR_INITIALIZED 0.95",
        "D JACOBIAN_POSE_INFO_ROTPT_EXP -2.0",
        "D JACOBIAN_POINT_INFO_ROTPT_EXP -8.0",
        "D JACOBIAN_POSE_INFO_INITPT_EXP -7.3979400087",
        "D JACOBIAN_POINT_INFO_INITPT_EXP -8.0"}},
      {"LocalizerConfiguration",
       {"D RATIO_MATCHING_FOREST 0.7", "I THRESHOLD_MATCHING_FOREST 60",
        "I NUMBER_OF_COVISIBLE_KFS 5", "D RATIO_MATCHING_HISTOGRAM 0.9",
        "I THRESHOLD_MATCHING_HISTOGRAM 80", "I MIN_MATCHES_POSE 15",
        "I MIN_INLIERS_POSE_FIRST_PASS 15", "I MIN_INLIERS_POSE_SECOND_PASS 10",
        "I POSE_LOSS_FUNC 2", "D POSE_LOSS_SIGMA 1.0", "D POSE_OUTLIER_THRESHOLD 4.0",
        "I HALF_WINDOW_SIZE_CROP 20"}},
      {"ModelBasedTrackerConfiguration",
       {"F EDGE_TERM_WEIGHT 40.0",
        "F EDGE_LAMBDA 480.0",
        "F CHI_ADAPTIVE 5.991",
        "F FEATURE_SIGMA_FIXED 5.991",
        "F EDGE_SIGMA_FIXED 6.1",
        "F REFINE_SIGMA 2.0",
        "F SLIDING_EDGE_DIST 4.4477997",
        "I KLT_MAX_ITERATIONS 18",
        "F KLT_EPSILON 0.03445189",
        "F KLT_STEP_SIZE 0.73061",
        "F KLT_MIN_EIG_EXP -8.519534",
        "F KLT_MIN_DET_EXP -9.98927",
        "F KLT_VERI_THRES 0.8",
        "I MATCHING_THRESHOLD 80",
        "F MATCHING_RATIO 0.82",
        "I MATCHING_RADIUS 8",
        "B MATCHING_FIXED_RANGE true",
        "I FEATURE_ONLY_POSE 0",
        "F MODEL_BASED_ABORT_STRICTNESS 1.0",
        "F MODEL_BASED_MAX_TRACKING_DISTANCE -1.0"}},
  };
  return tables;
}

// The value stays as text because its type is known only when the key visitor supplies the
// matching field.
struct DocumentedKey {
  char kind;
  std::string key;
  std::string value;
};

// Splits a row on whitespace: "I FIX_SIZE 640" gives kind 'I', key "FIX_SIZE" and value "640".
// Neither a key nor a value may therefore contain a space.
DocumentedKey parseRow(const char* row) {
  DocumentedKey parsed;
  std::istringstream(row) >> parsed.kind >> parsed.key >> parsed.value;
  return parsed;
}

// Maps a field's C++ type to the letter used in the rows. The same letters are expected as the
// numeric values of Variant::Kind, which the table test relies on when it casts a saved kind to
// char. A type outside the four tested ones falls through to 'D'.
template <class T>
char kindLetter() {
  if constexpr (std::is_same_v<T, bool>) return 'B';
  if constexpr (std::is_same_v<T, int>) return 'I';
  if constexpr (std::is_same_v<T, unsigned int>) return 'U';
  if constexpr (std::is_same_v<T, float>) return 'F';
  return 'D';
}

// The decimal text as the nearest value of T.
template <class T>
T parseValue(const std::string& text) {
  // Any text other than "true" counts as false, so a misspelt bool in a row is not reported as a
  // parse error.
  if constexpr (std::is_same_v<T, bool>) return text == "true";
  if constexpr (std::is_same_v<T, int>) return std::stoi(text);
  if constexpr (std::is_same_v<T, unsigned int>) return static_cast<unsigned int>(std::stoul(text));
  // Rounds the decimal text straight to float. The results are compared with ==, so going through
  // double first could add a second rounding and miss the last bit.
  if constexpr (std::is_same_v<T, float>) return std::strtof(text.c_str(), nullptr);
  return std::strtod(text.c_str(), nullptr);
}

// Reads with the getter of the field's own type. A value of another kind would read as 0, which
// equals the default of keys such as RESPONSE_FACTOR, so callers have to check the kind
// separately.
template <class T>
T savedValue(const Variant& value) {
  if constexpr (std::is_same_v<T, bool>) return value.asBool();
  if constexpr (std::is_same_v<T, int>) return value.asInt();
  if constexpr (std::is_same_v<T, unsigned int>) return value.asUnsigned();
  if constexpr (std::is_same_v<T, float>) return value.asFloat();
  return value.asDouble();
}

// Records read the effective values at construction, so an override left by an earlier test would
// change the defaults expected here.
class ConfigurationSetsTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigurationContainer::resetAll(); }
  void TearDown() override { ConfigurationContainer::resetAll(); }
};

// Key names are what documents spell, so every set is checked against its documented table:
// key order and record field order, kinds as saved, defaults as held by a fresh record.
TEST_F(ConfigurationSetsTest, EverySetMatchesItsDocumentedKeyTable) {
  VariantMap saved;
  SerializerCache cache;
  // Serialized before any override is set, so the saved values can be compared with the documented
  // defaults.
  ConfigurationContainer::instance().serialize(saved, cache);

  // Counts the sets that reach the end of the lambda. A failed ASSERT returns only from the lambda
  // it stands in, so the walk goes on to the next set and the count falls short.
  int setsChecked = 0;
  // The argument is only a tag that carries the record type in its nested type, which lets one
  // generic lambda run for every set.
  forEachEngineSet([&](auto set) {
    using X = typename decltype(set)::type;
    using Set = ConfigurationStore::Defaults<X>;
    const std::string setName(Set::setName);
    SCOPED_TRACE(setName);
    ASSERT_EQ(documentedKeyTables().count(setName), 1u);
    const std::vector<const char*>& rows = documentedKeyTables().at(setName);
    ASSERT_EQ(saved.count(setName), 1u);
    const VariantMap& savedKeys = saved.at(setName).members();
    // Equal sizes, together with the lookup of each documented key further down, rule out extra
    // saved keys that no row mentions.
    EXPECT_EQ(savedKeys.size(), rows.size());

    const X record = recordWithFlagsOff<X>();
    std::size_t index = 0;
    // Starts below zero so that the first field, which may lie at offset 0, passes the
    // strictly-greater check.
    std::ptrdiff_t previousOffset = -1;
    Set::forEachKey([&](const auto& parameter, auto field, auto...) {
      ASSERT_LT(index, rows.size());
      // Pairs the n-th visited key with the n-th row, so two swapped keys fail even when both
      // names exist in the table.
      const DocumentedKey documented = parseRow(rows[index++]);
      using T = std::remove_cvref_t<decltype(record.*field)>;
      SCOPED_TRACE(documented.key);
      EXPECT_EQ(parameter.key(), documented.key);
      EXPECT_EQ(kindLetter<T>(), documented.kind);
      EXPECT_EQ(record.*field, parseValue<T>(documented.value));

      // Pointers to members cannot be compared for order, so the position is taken as the byte
      // distance from the start of the record. Strictly rising offsets mean that the fields are
      // declared in the order the visitor reports.
      const std::ptrdiff_t offset =
          reinterpret_cast<const char*>(&(record.*field)) - reinterpret_cast<const char*>(&record);
      EXPECT_GT(offset, previousOffset) << "record fields follow the key order";
      previousOffset = offset;

      ASSERT_EQ(savedKeys.count(documented.key), 1u);
      const Variant& savedKey = savedKeys.at(documented.key);
      // Checks the kind apart from the value, since a getter of the wrong kind gives 0 and could
      // match a zero default by chance.
      EXPECT_EQ(static_cast<char>(savedKey.kind()), documented.kind);
      EXPECT_EQ(savedValue<T>(savedKey), parseValue<T>(documented.value));
    });
    // Catches a set with fewer keys than rows; the ASSERT_LT inside the visitor catches the
    // opposite case.
    EXPECT_EQ(index, rows.size());
    ++setsChecked;
  });
  EXPECT_EQ(setsChecked, 8);
}

TEST_F(ConfigurationSetsTest, ImageTrackerFlagsReplaceTheirColumnsWhateverIsConfigured) {
  using Keys = ConfigurationStore::Defaults<ImageTrackerConfiguration>;
  // Overrides on every replaced key and on two untouched ones.
  Keys::COARSEPOINTS.setOverride(41);
  // The overrides differ from both the default and the alternatives, so each result shows its
  // source: for FINEPOINTS, 91 is the override, 90 the default, 150 the cylinder value and 53 the
  // low-power value.
  Keys::FINEPOINTS.setOverride(91);
  Keys::POSE_ESTIMATOR_2D.setOverride(7);
  Keys::POSE_LOSS_SIGMA_2D.setOverride(7.5);
  Keys::POSE_ITERATIONS_2D.setOverride(77);
  Keys::NUM_INIT_POINTS.setOverride(257);
  Keys::MATCHING_ALGO_FINE.setOverride(9u);
  // These last two keys have no alternative column value, so 12 and 0.5 must come through under
  // all four flag pairs.
  Keys::COARSE_MIN_INLIERS.setOverride(12);
  Keys::NCC_THRESHOLD_FINE.setOverride(0.5);

  // One flag pair followed by the values expected in the record built from it.
  struct Case {
    bool lowPower;
    bool cylinder;
    int coarsePoints, finePoints, poseEstimator;
    double poseLossSigma, poseOutlierThreshold;
    int poseIterations, initPoints;
    unsigned int matchingCoarse, matchingFine;
  };
  // The first row shows the plain configuration, with poseOutlierThreshold at its default 1.4826
  // because that key has no override. Low power wins where both flags supply a value: finePoints
  // is 150 for cylinder alone but 53 with both. Fields that only one flag replaces combine, so the
  // last row takes initPoints 128 from low power and poseIterations 30 from cylinder.
  // matchingCoarse is 1 throughout, which is also its default.
  const Case cases[] = {
      {false, false, 41, 91, 7, 7.5, 1.4826, 77, 257, 1u, 9u},
      {false, true, 41, 150, 1, 2.24, 5.991, 30, 257, 1u, 1u},
      {true, false, 35, 53, 7, 7.5, 1.4826, 77, 128, 1u, 9u},
      {true, true, 35, 53, 1, 2.24, 5.991, 30, 128, 1u, 1u},
  };
  for (const Case& c : cases) {
    // The four cases share the same expectation lines, so the flag pair is added to the failure
    // message to tell them apart.
    SCOPED_TRACE(::testing::Message() << c.lowPower << c.cylinder);
    const ImageTrackerConfiguration record(c.lowPower, c.cylinder);
    EXPECT_EQ(record.COARSEPOINTS, c.coarsePoints);
    EXPECT_EQ(record.FINEPOINTS, c.finePoints);
    EXPECT_EQ(record.POSE_ESTIMATOR_2D, c.poseEstimator);
    EXPECT_EQ(record.POSE_LOSS_SIGMA_2D, c.poseLossSigma);
    EXPECT_EQ(record.POSE_OUTLIER_THRESHOLD_2D, c.poseOutlierThreshold);
    EXPECT_EQ(record.POSE_ITERATIONS_2D, c.poseIterations);
    EXPECT_EQ(record.NUM_INIT_POINTS, c.initPoints);
    EXPECT_EQ(record.MATCHING_ALGO_COARSE, c.matchingCoarse);
    EXPECT_EQ(record.MATCHING_ALGO_FINE, c.matchingFine);
    // The radii have no override here and stay at their default 5 under every flag pair.
    EXPECT_EQ(record.COARSERADIUS, 5);
    EXPECT_EQ(record.FINERADIUS, 5);
    // Keys without an alternative follow the configuration under every flag.
    EXPECT_EQ(record.COARSE_MIN_INLIERS, 12);
    EXPECT_EQ(record.NCC_THRESHOLD_FINE, 0.5);
    EXPECT_FALSE(record.USE_DYNAMIC_CONFIG);
  }
}

TEST_F(ConfigurationSetsTest, DynamicConfigRangesFromReducedAndFullRecords) {
  const ImageTrackerConfiguration reduced(true, false);
  const ImageTrackerConfiguration full(false, false);
  // With no overrides the full record holds the defaults and the reduced one the low-power values:
  // 40 - 35 = 5 coarse points and, on the next line, 90 - 53 = 37 fine points. The radii are
  // equal, so their range is empty.
  EXPECT_EQ(full.COARSEPOINTS - reduced.COARSEPOINTS, 5);
  EXPECT_EQ(full.FINEPOINTS - reduced.FINEPOINTS, 37);
  EXPECT_EQ(full.COARSERADIUS - reduced.COARSERADIUS, 0);
  EXPECT_EQ(full.FINERADIUS - reduced.FINERADIUS, 0);
}

TEST_F(ConfigurationSetsTest, ReconstructionAlternativeColumnIgnoresOverrides) {
  using Keys = ConfigurationStore::Defaults<ReconstructionConfiguration>;
  Keys::filterPointsByGrid.setOverride(true);
  Keys::planeConfidenceThreshFinalHysteresis.setOverride(2.0);
  // The alternative for this key, 1.08, equals its built-in default. Without an override of 3.0
  // the check below could not tell the alternative column from the plain configuration.
  Keys::planeConfidenceThreshFinal.setOverride(3.0);
  Keys::planePointsInliersMin.setOverride(99);
  Keys::pointsParallaxMin.setOverride(7.0f);

  // With the flag set, the alternative values win over the five overrides above:
  // planePointsInliersMin is 10 and not 99, and pointsParallaxMin is 1 and not 7.
  const ReconstructionConfiguration alternative(true);
  EXPECT_FALSE(alternative.filterPointsByGrid);
  EXPECT_EQ(alternative.planeConfidenceThreshFinalHysteresis, 0.95);
  EXPECT_EQ(alternative.planeConfidenceThreshFinal, 1.08);
  EXPECT_EQ(alternative.planePointsInliersMin, 10);
  EXPECT_EQ(alternative.pointsParallaxMin, 1.0f);
  // From here on the keys have no override, so these checks show the alternative replacing a
  // built-in default, for instance 40 in place of 90.
  EXPECT_EQ(alternative.nPointsValidMin, 40);
  EXPECT_EQ(alternative.horizontalPointDist, 0.35);
  EXPECT_EQ(alternative.binSize, 1.0f);
  EXPECT_EQ(alternative.planePointsOutlierExtendedDistMaxVertRelativeToDistMaxVert, 5.5);

  // The same overrides take effect once the flag is off, and nPointsValidMin, which has none,
  // returns its default 90.
  const ReconstructionConfiguration configured(false);
  EXPECT_TRUE(configured.filterPointsByGrid);
  EXPECT_EQ(configured.planeConfidenceThreshFinalHysteresis, 2.0);
  EXPECT_EQ(configured.planeConfidenceThreshFinal, 3.0);
  EXPECT_EQ(configured.planePointsInliersMin, 99);
  EXPECT_EQ(configured.nPointsValidMin, 90);
}

TEST_F(ConfigurationSetsTest, SlamHighResolutionPinsThreeFields) {
  const SlamDescriptorTrackerConfiguration standard(false);
  const SlamDescriptorTrackerConfiguration highResolution(true);
  EXPECT_FALSE(standard.CALC_TARGET_OFFSET);
  EXPECT_TRUE(highResolution.CALC_TARGET_OFFSET);
  // With the defaults nothing else differs.
  int differing = 0;
  ConfigurationStore::Defaults<SlamDescriptorTrackerConfiguration>::forEachKey(
      [&](const auto&, auto field, auto...) {
        // The comparison yields a bool that adds 0 or 1, so the sum is the number of fields that
        // differ.
        differing += standard.*field != highResolution.*field;
      });
  // Three fields are pinned, but two of them, FIXED_MAP_POSE_LOSS_FUNC at 3 and OBJECT_POSE_FILTER
  // at true, are pinned to their defaults. Only CALC_TARGET_OFFSET shows a difference until
  // overrides are set.
  EXPECT_EQ(differing, 1);

  using Keys = ConfigurationStore::Defaults<SlamDescriptorTrackerConfiguration>;
  // Moves the two hidden pinned keys away from their defaults so that pinning becomes visible.
  // KLT_RADIUS is not pinned and serves as the control: it must read 33 in the high-resolution
  // record too.
  Keys::FIXED_MAP_POSE_LOSS_FUNC.setOverride(2);
  Keys::OBJECT_POSE_FILTER.setOverride(false);
  Keys::KLT_RADIUS.setOverride(33);
  const SlamDescriptorTrackerConfiguration configured(false);
  const SlamDescriptorTrackerConfiguration pinned(true);
  EXPECT_EQ(configured.FIXED_MAP_POSE_LOSS_FUNC, 2);
  EXPECT_FALSE(configured.OBJECT_POSE_FILTER);
  EXPECT_EQ(pinned.FIXED_MAP_POSE_LOSS_FUNC, 3);
  EXPECT_TRUE(pinned.OBJECT_POSE_FILTER);
  EXPECT_EQ(pinned.KLT_RADIUS, 33);
}

TEST_F(ConfigurationSetsTest, LocalizerLowPowerModePinsCovisibleKeyframes) {
  const LocalizerConfiguration standard(false);
  const LocalizerConfiguration lowPower(true);
  int differing = 0;
  ConfigurationStore::Defaults<LocalizerConfiguration>::forEachKey(
      [&](const auto&, auto field, auto...) { differing += standard.*field != lowPower.*field; });
  // The pinned value 5 is also the default of NUMBER_OF_COVISIBLE_KFS, so the mode makes no
  // difference until that key is overridden.
  EXPECT_EQ(differing, 0);

  ConfigurationStore::Defaults<LocalizerConfiguration>::NUMBER_OF_COVISIBLE_KFS.setOverride(8);
  // The override 8 reaches the standard record, while low-power mode puts back 5.
  EXPECT_EQ(LocalizerConfiguration(false).NUMBER_OF_COVISIBLE_KFS, 8);
  EXPECT_EQ(LocalizerConfiguration(true).NUMBER_OF_COVISIBLE_KFS, 5);
}

TEST_F(ConfigurationSetsTest, RecordsAreSnapshots) {
  using Keys = ConfigurationStore::Defaults<TrevalonConfiguration>;
  const TrevalonConfiguration before;
  // The override lands between the two constructions. The first record keeps 0.8, so code that
  // holds a record has to build a new one to see a later change.
  Keys::MAPPING_MATCHING_RATIO.setOverride(0.3f);
  const TrevalonConfiguration after;
  EXPECT_EQ(before.MAPPING_MATCHING_RATIO, 0.8f);
  EXPECT_EQ(after.MAPPING_MATCHING_RATIO, 0.3f);
}

TEST_F(ConfigurationSetsTest, MaskingScaleExponentFollowsTheWorkingWidth) {
  struct Case {
    int width;
    unsigned int exponent;
  };
  // The exponent is the smallest e for which 640 * 2^e is at least the width, and widths up to
  // 640, including zero and negative ones, give 0. For example 1280 = 640 * 2 gives 1, while 1281
  // needs 640 * 4 and gives 2. The last case guards large widths: 2^30 / 640 is about 1.68
  // million, which lies between 2^20 and 2^21, so the result is 21.
  const Case cases[] = {{-5, 0},   {0, 0},    {1, 0},       {640, 0},  {641, 1},
                        {1280, 1}, {1281, 2}, {1920, 2},    {2560, 2}, {2561, 3},
                        {5120, 3}, {5121, 4}, {1 << 30, 21}};
  for (const Case& c : cases) {
    EXPECT_EQ(maskingScaleExponent(c.width), c.exponent) << c.width;
  }

  using Keys = ConfigurationStore::Defaults<CVConfig>;
  EXPECT_EQ(CVConfig().MASKING_SCALE_EXP, 0u);
  // The widths go up and then down, so each call must replace the previous exponent instead of
  // adding to it or keeping the largest.
  const int widths[] = {1280, 1920, 640};
  const unsigned int exponents[] = {1, 2, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(applyMaskingScaleExponent(widths[i]), exponents[i]);
    // This must also hold for width 640, whose exponent 0 equals the default: the value is still
    // put in force as an override.
    EXPECT_TRUE(Keys::MASKING_SCALE_EXP.hasOverride());
    EXPECT_EQ(CVConfig().MASKING_SCALE_EXP, exponents[i]) << widths[i];
  }
  // Leaves a non-zero exponent, 2, in force so that the return to 0 after the reset is a real
  // change.
  applyMaskingScaleExponent(1920);
  ConfigurationContainer::resetAll();
  EXPECT_EQ(CVConfig().MASKING_SCALE_EXP, 0u);
}

TEST_F(ConfigurationSetsTest, ProcessReconstructionRecordChangesOnlyThroughRebuild) {
  using Keys = ConfigurationStore::Defaults<ReconstructionConfiguration>;
  // The record is shared by the process and may have been built under other settings, so it is
  // brought to a known state first.
  rebuildProcessReconstructionConfiguration(false);
  EXPECT_EQ(processReconstructionConfiguration().planePointsInliersMin, 8);

  Keys::planePointsInliersMin.setOverride(12);
  // The parameter already holds 12, but the shared record is a snapshot and keeps 8 until the next
  // rebuild.
  EXPECT_EQ(processReconstructionConfiguration().planePointsInliersMin, 8);
  rebuildProcessReconstructionConfiguration(false);
  EXPECT_EQ(processReconstructionConfiguration().planePointsInliersMin, 12);
  // The alternative column wins over the override that is still in force, giving 10 instead of 12.
  rebuildProcessReconstructionConfiguration(true);
  EXPECT_EQ(processReconstructionConfiguration().planePointsInliersMin, 10);
  EXPECT_FALSE(processReconstructionConfiguration().filterPointsByGrid);

  ConfigurationContainer::resetAll();
  // The reset acts on the parameters, and this rebuild then reads the default 8 into the shared
  // record, which also keeps the alternative values from reaching later tests.
  rebuildProcessReconstructionConfiguration(false);
  EXPECT_EQ(processReconstructionConfiguration().planePointsInliersMin, 8);
}

}  // namespace
}  // namespace velmar
