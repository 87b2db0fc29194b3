/*
 * Feeds JSON text to the loader and checks the outcome from several sides: the returned status,
 * the logged errors, the overrides counted across the sets, and the fields of records. Records are
 * snapshots, so each one is built after the load it is meant to observe. Most tests use small
 * handwritten documents, while the last one generates its document from the sets' own key lists
 * and so picks up new keys without being edited.
 */
#include "engine/configuration/load_engine_configuration.h"

#include <gtest/gtest.h>

#include "engine/configuration/load_engine_configuration_test_support.h"

namespace velmar {
namespace {

using namespace load_engine_configuration_test;

TEST_F(LoadEngineConfigurationTest, FailuresReturnTheirErrorClearEveryOverrideAndLog) {
  struct Case {
    const char* text;
    int code;
  };
  // Code 1 also covers values of the wrong range: 1e20 exceeds even a 64-bit integer, and -1
  // cannot become unsigned. Code 2 needs a root that is null or an object without the exact name,
  // so lower-case "version" does not count. The last case is well formed apart from that and must
  // still not apply its 480.
  const Case cases[] = {
      {"{\"Version\": 1,", 1},
      {"", 1},
      {"not json", 1},
      {"[1, 2]", 1},
      {"5", 1},
      {"\"Version\"", 1},
      {"{\"Version\": 1, \"ImageTrackerConfiguration\": 5}", 1},
      {"{\"Version\": 1, \"ImageTrackerConfiguration\": [1]}", 1},
      {"{\"Version\": 1, \"ImageTrackerConfiguration\": {\"FINEPOINTS\": \"many\"}}", 1},
      {"{\"Version\": 1, \"ImageTrackerConfiguration\": {\"USE_DYNAMIC_CONFIG\": [true]}}", 1},
      {"{\"Version\": 1, \"LocalizerConfiguration\": {\"NUMBER_OF_COVISIBLE_KFS\": 1e20}}", 1},
      {"{\"Version\": 1, \"CVConfig\": {\"MASKING_SCALE_EXP\": -1}}", 1},
      {"null", 2},
      {"{}", 2},
      {"{\"version\": 1}", 2},
      {"{\"ImageRecognitionConfiguration\": {\"FIX_SIZE\": 480}}", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Puts a real override in force before each case, so the checks below show that the failing
    // load cleared it.
    ASSERT_TRUE(load("{\"Version\": 1, \"ImageRecognitionConfiguration\": {\"FIX_SIZE\": 480}}")
                    .succeeded());
    ASSERT_EQ(ImageRecognitionConfiguration().FIX_SIZE, 480);

    // Created after the good load and destroyed with each iteration, so it holds the lines of this
    // one failing load.
    ErrorLogCapture log;
    const zentavio::sdk::CallStatus status = load(c.text);
    EXPECT_EQ(status.success, 0);
    EXPECT_EQ(status.error.getCode(), c.code);
    EXPECT_EQ(status.error.getDomain(), "ConfigurationInterface");
    const std::string message =
        c.code == 1 ? "invalid json file given" : "no file version number was given";
    EXPECT_EQ(status.error.getMessage(), message);

    // With a wrong value type the loader has already set the loaded flag when reading throws, so
    // these checks depend on the second reset in its exception handler.
    EXPECT_EQ(countOverrides().overridden, 0);
    EXPECT_FALSE(ConfigurationContainer::loadedFlag());
    EXPECT_EQ(ImageRecognitionConfiguration().FIX_SIZE, 640);

    const std::vector<std::string> lines = log.lines();
    // Stops the test on a wrong count, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(message + " (code " + std::to_string(c.code) + ")"), std::string::npos)
        << lines[0];
  }
}

// The loader asks only whether "Version" is present, so a string serves as well as a number.
TEST_F(LoadEngineConfigurationTest, VersionOnlyOverridesEveryKeyWithItsDefault) {
  ErrorLogCapture log;
  const zentavio::sdk::CallStatus status = load("{\"Version\": \"any value\"}");
  EXPECT_EQ(status.success, 1);
  EXPECT_EQ(status.error.getCode(), 0);
  EXPECT_TRUE(status.error.getMessage().empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(ConfigurationContainer::loadedFlag());

  const configuration_test::OverrideCount count = countOverrides();
  // One term per set in the order of forEachEngineSet, 184 in all. Adding or removing a key means
  // changing its set's term.
  EXPECT_EQ(count.keys, 14 + 1 + 41 + 36 + 35 + 25 + 12 + 20);
  EXPECT_EQ(count.overridden, count.keys);
  // Equal counts mean that no override differs from its built-in default.
  EXPECT_EQ(count.overriddenAtDefault, count.keys);
}

TEST_F(LoadEngineConfigurationTest, EachDocumentReplacesThePreviousOne) {
  using Slam = ConfigurationStore::Defaults<SlamDescriptorTrackerConfiguration>;
  ASSERT_TRUE(load(R"({"Version": 1,
      "ImageRecognitionConfiguration": {"FIX_SIZE": 480},
      "SlamDescriptorTrackerConfiguration": {"KLT_EPSILON": 0.5, "FIXED_MAP_POSE_LOSS_FUNC": 2}})")
                  .succeeded());
  EXPECT_EQ(ImageRecognitionConfiguration().FIX_SIZE, 480);
  EXPECT_EQ(SlamDescriptorTrackerConfiguration(false).FIXED_MAP_POSE_LOSS_FUNC, 2);

  ASSERT_TRUE(load(R"({"Version": 2,
      "SlamDescriptorTrackerConfiguration": {"KLT_RADIUS": 25}})")
                  .succeeded());
  // The second document does not mention this set, so the field goes back to 640 instead of
  // keeping 480.
  EXPECT_EQ(ImageRecognitionConfiguration().FIX_SIZE, 640);
  const SlamDescriptorTrackerConfiguration slam(false);
  EXPECT_EQ(slam.KLT_RADIUS, 25);
  EXPECT_EQ(slam.KLT_EPSILON, 0.0463576f);
  EXPECT_EQ(slam.FIXED_MAP_POSE_LOSS_FUNC, 3);
  // The default is in force as an override, not because the override is absent.
  EXPECT_TRUE(Slam::KLT_EPSILON.hasOverride());
}

// Names must match exactly: one key has an extra H and one set name a lower-case r, so neither 5
// nor 6 reaches ZTC_RECO_THRES. The correctly spelled key beside the first still takes its 50, and
// nothing is logged.
TEST_F(LoadEngineConfigurationTest, UnknownNamesAndNullSetsAreIgnored) {
  ErrorLogCapture log;
  ASSERT_TRUE(load(R"({"Version": 1,
      "ImageRecognitionConfiguration": {"ZTC_RECO_THRESH": 5, "ZIP_RECO_THRES": 50},
      "ImagerecognitionConfiguration": {"ZTC_RECO_THRES": 6},
      "CVConfig": null,
      "SomeOtherSection": {"FIX_SIZE": 1}})")
                  .succeeded());
  const ImageRecognitionConfiguration record;
  EXPECT_EQ(record.ZTC_RECO_THRES, 100);
  EXPECT_EQ(record.ZIP_RECO_THRES, 50);
  EXPECT_EQ(record.FIX_SIZE, 640);
  EXPECT_EQ(CVConfig().MASKING_SCALE_EXP, 0u);
  EXPECT_TRUE(log.lines().empty());
}

// Document values replace the defaults, but the values tied to a record's constructor flags are
// applied afterwards and win over both.
TEST_F(LoadEngineConfigurationTest, DocumentValuesMeetTheRecordFlags) {
  ASSERT_TRUE(load(R"({"Version": 1,
      "LocalizerConfiguration": {"NUMBER_OF_COVISIBLE_KFS": 8},
      "SlamDescriptorTrackerConfiguration": {"KLT_EPSILON": 0.25},
      "ReconstructionConfiguration": {"filterPointsByGrid": true,
                                      "planeConfidenceThreshFinalHysteresis": 1.5,
                                      "planePointsInliersMin": 20},
      "ImageTrackerConfiguration": {"COARSEPOINTS": 60, "FINEPOINTS": 100},
      "TrevalonConfiguration": {"MAPPING_MATCHING_RATIO": 0.1}})")
                  .succeeded());
  EXPECT_EQ(LocalizerConfiguration(false).NUMBER_OF_COVISIBLE_KFS, 8);
  // The flag yields 5 even though the document says 8.
  EXPECT_EQ(LocalizerConfiguration(true).NUMBER_OF_COVISIBLE_KFS, 5);

  // Same key name, other set: untouched.
  EXPECT_EQ(SlamDescriptorTrackerConfiguration(false).KLT_EPSILON, 0.25f);
  EXPECT_EQ(ModelBasedTrackerConfiguration().KLT_EPSILON, 0.03445189f);

  const ReconstructionConfiguration alternative(true);
  EXPECT_FALSE(alternative.filterPointsByGrid);
  EXPECT_EQ(alternative.planeConfidenceThreshFinalHysteresis, 0.95);
  EXPECT_EQ(ReconstructionConfiguration(false).planePointsInliersMin, 20);
  // The process-wide record follows documents only through a rebuild.
  EXPECT_EQ(processReconstructionConfiguration().planePointsInliersMin, 8);

  // The document's 60 replaces the default 40, and low-power mode then replaces it with 35.
  EXPECT_EQ(ImageTrackerConfiguration(false, false).COARSEPOINTS, 60);
  EXPECT_EQ(ImageTrackerConfiguration(true, false).COARSEPOINTS, 35);
  EXPECT_EQ(ImageTrackerConfiguration(false, true).FINEPOINTS, 150);
  // The document's 100 becomes 150 for the cylinder and then 53 for low power, which is applied
  // last.
  EXPECT_EQ(ImageTrackerConfiguration(true, true).FINEPOINTS, 53);

  // Converted to single precision.
  EXPECT_EQ(TrevalonConfiguration().MAPPING_MATCHING_RATIO, 0.1f);
}

// Writes a document with a non-default value for every key of every set, loads it and checks
// every field of every record.
TEST_F(LoadEngineConfigurationTest, EveryKeyOfEverySetRoundTripsThroughADocument) {
  Json::Value document(Json::objectValue);
  document["Version"] = 1;
  forEachEngineSet([&](auto set) {
    using Set = ConfigurationStore::Defaults<typename decltype(set)::type>;
    Json::Value& keys = document[std::string(Set::setName)];
    keys = Json::Value(Json::objectValue);
    // The trailing pack takes the field pointer and any alternative values, which are not needed
    // for writing.
    Set::forEachKey([&](const auto& parameter, auto...) {
      using T = decltype(parameter.defaultValue());
      const std::string key(parameter.key());
      const T value = parameter.defaultValue();
      if constexpr (std::is_same_v<T, bool>) {
        // Each type gets a change that cannot give back the default: a flag is inverted, and
        // numbers are raised by 7, 2 or 0.25.
        keys[key] = !value;
      } else if constexpr (std::is_same_v<T, int>) {
        keys[key] = value + 7;
      } else if constexpr (std::is_same_v<T, unsigned int>) {
        keys[key] = value + 2u;
      } else {
        keys[key] = static_cast<double>(value) + 0.25;
      }
    });
  });
  // The writer's default precision of 17 significant digits lets a double survive the trip through
  // text unchanged.
  Json::StreamWriterBuilder writer;
  ASSERT_TRUE(load(Json::writeString(writer, document)).succeeded());

  int fieldsChecked = 0;
  forEachEngineSet([&](auto set) {
    using X = typename decltype(set)::type;
    using Set = ConfigurationStore::Defaults<X>;
    const Json::Value& keys = document[std::string(Set::setName)];
    // The flags must be off, as a fixed alternative would otherwise hide the document's value in
    // some fields.
    const X record = recordWithFlagsOff<X>();
    // Here the second argument is used: it is a pointer to the record member that belongs to the
    // parameter.
    Set::forEachKey([&](const auto& parameter, auto field, auto...) {
      using T = decltype(parameter.defaultValue());
      const Json::Value& written = keys[std::string(parameter.key())];
      T expected;
      if constexpr (std::is_same_v<T, bool>) {
        expected = written.asBool();
      } else if constexpr (std::is_same_v<T, int>) {
        expected = written.asInt();
      } else if constexpr (std::is_same_v<T, unsigned int>) {
        expected = written.asUInt();
      } else {
        // Narrows to the key's own type first, so a float field is compared with the rounded float
        // and not with the double.
        expected = static_cast<T>(written.asDouble());
      }
      EXPECT_EQ(record.*field, expected) << Set::setName << " " << parameter.key();
      // Shows that the value came from the document, since a key the loader skipped would still
      // hold its default.
      EXPECT_NE(record.*field, parameter.defaultValue()) << parameter.key();
      ++fieldsChecked;
    });
  });
  EXPECT_EQ(fieldsChecked, countOverrides().keys);
}

}  // namespace
}  // namespace velmar
