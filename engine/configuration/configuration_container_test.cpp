/*
 * Exercises the save, load and reset paths of the configuration sets and the container's hook
 * lists. Tests put overrides into the sets' static parameters, directly or by loading a hand-built
 * dictionary, then read back the effective value, the stored override value and the override flag.
 * Those parameters are shared by the whole process, so the fixture resets the container around
 * each test. Hook order and the rejection of empty hooks are checked through
 * registerConfiguration.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/configuration/configuration_test_support.h"

namespace velmar {
namespace {

using configuration_test::countOverrides;

class ConfigurationContainerTest : public ::testing::Test {
 protected:
  // Resetting lowers the override flags but keeps the stored override values, so a test must not
  // assume that overrideValue() starts at zero.
  void SetUp() override { ConfigurationContainer::resetAll(); }
  void TearDown() override { ConfigurationContainer::resetAll(); }

  // A dictionary holding one set compound with the given members.
  static VariantMap dictionaryWith(const std::string& setName, const VariantMap& members) {
    VariantMap dictionary;
    dictionary[setName].setCompound(members);
    return dictionary;
  }
};

TEST_F(ConfigurationContainerTest, SaveWritesEveryKeyInNameOrderWithItsEffectiveValue) {
  ConfigurationStore::Defaults<ImageTrackerConfiguration>::FINEPOINTS.setOverride(120);
  VariantMap dictionary;
  // A member of another kind already sits under the set's name, and setCompound has to replace it
  // as a whole.
  dictionary["ImageTrackerConfiguration"] = Variant(5);  // replaced, not merged
  SerializerCache cache;
  ConfigurationStore::Defaults<ImageTrackerConfiguration>::ConfigurationHook{}.save(dictionary,
                                                                                    cache);

  ASSERT_TRUE(dictionary.at("ImageTrackerConfiguration").isKind(Variant::Kind::Compound));
  const VariantMap& keys = dictionary.at("ImageTrackerConfiguration").members();
  EXPECT_EQ(keys.size(), 36u);
  // Name order, not key order: USE_DYNAMIC_CONFIG is the first key but not the first member.
  EXPECT_EQ(keys.begin()->first, "CALC_SECOND_POSE");
  // Save writes value(), so FINEPOINTS appears as the override 120 instead of its default 90,
  // while COARSEPOINTS, which has no override, appears as its default 40.
  EXPECT_EQ(keys.at("FINEPOINTS").asInt(), 120);
  EXPECT_EQ(keys.at("COARSEPOINTS").asInt(), 40);
  EXPECT_TRUE(keys.at("MATCHING_ALGO_FINE").isKind(Variant::Kind::Unsigned));
}

TEST_F(ConfigurationContainerTest, LoadOverridesNamedKeysOnly) {
  using Keys = ConfigurationStore::Defaults<ModelBasedTrackerConfiguration>;
  VariantMap members;
  members["MATCHING_RADIUS"] = Variant(12);
  members["MATCHING_FIXED_RANGE"] = Variant(false);
  // Load walks the set's own keys and looks each one up, so a name outside the key table is never
  // visited and raises no error.
  members["NOT_A_KEY"] = Variant(3);
  VariantMap dictionary = dictionaryWith("ModelBasedTrackerConfiguration", members);
  dictionary["NotASet"].setCompound(members);
  SerializerCache cache;
  Keys::ConfigurationHook{}.load(dictionary, cache);

  EXPECT_TRUE(Keys::MATCHING_RADIUS.hasOverride());
  EXPECT_EQ(Keys::MATCHING_RADIUS.value(), 12);
  EXPECT_FALSE(Keys::MATCHING_FIXED_RANGE.value());
  EXPECT_FALSE(Keys::MATCHING_THRESHOLD.hasOverride());
  // The two are MATCHING_RADIUS and MATCHING_FIXED_RANGE; neither NOT_A_KEY nor the members under
  // NotASet add to the count.
  EXPECT_EQ(countOverrides().overridden, 2);
}

TEST_F(ConfigurationContainerTest, LoadWithoutTheSetOrWithANonCompoundChangesNothing) {
  using Keys = ConfigurationStore::Defaults<LocalizerConfiguration>;
  Keys::POSE_LOSS_FUNC.setOverride(4);
  Keys::POSE_LOSS_FUNC.clearOverride();  // override value 4, not in force
  SerializerCache cache;

  VariantMap empty;
  Keys::ConfigurationHook{}.load(empty, cache);
  VariantMap notCompound;
  notCompound["LocalizerConfiguration"] = Variant(7);
  Keys::ConfigurationHook{}.load(notCompound, cache);

  EXPECT_FALSE(Keys::POSE_LOSS_FUNC.hasOverride());
  // The default is 2, so a surviving 4 shows that load returned before storing anything, not
  // merely that the flag stayed down.
  EXPECT_EQ(Keys::POSE_LOSS_FUNC.overrideValue(), 4);
  EXPECT_EQ(countOverrides().overridden, 0);
}

// A value of another kind than the key's reads as 0 (false) and still counts as an override.
TEST_F(ConfigurationContainerTest, ValueOfTheWrongKindLoadsAsZero) {
  SerializerCache cache;
  {
    using Keys = ConfigurationStore::Defaults<ImageTrackerConfiguration>;
    // Both keys have non-zero defaults (1 and true), so reading 0 and false can only come from the
    // override. The int 1 is not converted to unsigned or bool.
    VariantMap dictionary = dictionaryWith(
        "ImageTrackerConfiguration",
        {{"MATCHING_ALGO_COARSE", Variant(1)}, {"WHITE_AS_TRANSPARENT", Variant(1)}});
    Keys::ConfigurationHook{}.load(dictionary, cache);
    EXPECT_TRUE(Keys::MATCHING_ALGO_COARSE.hasOverride());
    EXPECT_EQ(Keys::MATCHING_ALGO_COARSE.value(), 0u);
    EXPECT_FALSE(Keys::WHITE_AS_TRANSPARENT.value());
  }
  {
    using Keys = ConfigurationStore::Defaults<SlamDescriptorTrackerConfiguration>;
    VariantMap dictionary =
        dictionaryWith("SlamDescriptorTrackerConfiguration", {{"KLT_RADIUS", Variant(20.0f)}});
    Keys::ConfigurationHook{}.load(dictionary, cache);
    EXPECT_EQ(Keys::KLT_RADIUS.value(), 0);
  }
  {
    using Keys = ConfigurationStore::Defaults<LocalizerConfiguration>;
    // Even float to double is not widened: the result is 0.0, neither 0.7 nor an approximation of
    // it.
    VariantMap dictionary =
        dictionaryWith("LocalizerConfiguration", {{"RATIO_MATCHING_FOREST", Variant(0.7f)}});
    Keys::ConfigurationHook{}.load(dictionary, cache);
    EXPECT_EQ(Keys::RATIO_MATCHING_FOREST.value(), 0.0);
  }
  {
    using Keys = ConfigurationStore::Defaults<ModelBasedTrackerConfiguration>;
    VariantMap dictionary =
        dictionaryWith("ModelBasedTrackerConfiguration", {{"EDGE_LAMBDA", Variant(480.0)}});
    Keys::ConfigurationHook{}.load(dictionary, cache);
    EXPECT_EQ(Keys::EDGE_LAMBDA.value(), 0.0f);
  }
}

TEST_F(ConfigurationContainerTest, ResetAllRestoresDefaultsButKeepsOverrideValues) {
  using Keys = ConfigurationStore::Defaults<ImageRecognitionConfiguration>;
  Keys::FIX_SIZE.setOverride(480);
  // An override in a second set shows that one resetAll call reaches more than a single set.
  ConfigurationStore::Defaults<TrevalonConfiguration>::MEAS_MATCHING_FIXED.setOverride(false);
  ConfigurationContainer::setLoadedFlag();

  ConfigurationContainer::resetAll();
  EXPECT_FALSE(ConfigurationContainer::loadedFlag());
  EXPECT_EQ(countOverrides().overridden, 0);
  EXPECT_EQ(Keys::FIX_SIZE.value(), Keys::FIX_SIZE.defaultValue());
  EXPECT_EQ(Keys::FIX_SIZE.overrideValue(), 480);
}

TEST_F(ConfigurationContainerTest, RegisteredHooksRunInRegistrationOrder) {
  // Lists only grow, so the hooks registered here stay for the whole process: they only record.
  static std::vector<std::string> calls;
  calls.clear();
  for (const char* name : {"first", "second"}) {
    const std::string tag(name);
    ConfigurationContainer::registerConfiguration(
        [tag](VariantMap&, SerializerCache&) { calls.push_back("save " + tag); },
        [tag](VariantMap&, SerializerCache&) { calls.push_back("load " + tag); },
        [tag] { calls.push_back("reset " + tag); });
  }
  calls.clear();
  VariantMap dictionary;
  SerializerCache cache;
  // Each container call runs its own list from front to back, so the expected record is grouped by
  // phase and not by registration.
  ConfigurationContainer::instance().serialize(dictionary, cache);
  ConfigurationContainer::instance().deserialize(dictionary, cache);
  ConfigurationContainer::resetAll();
  EXPECT_EQ(calls, (std::vector<std::string>{"save first", "save second", "load first",
                                             "load second", "reset first", "reset second"}));
  // The engine's sets are registered as well.
  EXPECT_EQ(dictionary.size(), 8u);
}

TEST_F(ConfigurationContainerTest, EmptyHooksAreRejected) {
  // A usable hook fills the other positions, so each call below has exactly one empty function to
  // reject.
  const ConfigurationHookFunction hook = [](VariantMap&, SerializerCache&) {};
  EXPECT_THROW(ConfigurationContainer::registerConfiguration(nullptr, hook, [] {}),
               std::invalid_argument);
  EXPECT_THROW(ConfigurationContainer::registerConfiguration(hook, nullptr, [] {}),
               std::invalid_argument);
  EXPECT_THROW(ConfigurationContainer::registerConfiguration(hook, hook, nullptr),
               std::invalid_argument);
  VariantMap dictionary;
  SerializerCache cache;
  // A rejected registration must leave no partial entry: an empty hook kept in a list would be
  // reached by these calls.
  EXPECT_NO_THROW(ConfigurationContainer::instance().serialize(dictionary, cache));
  EXPECT_NO_THROW(ConfigurationContainer::resetAll());
}

}  // namespace
}  // namespace velmar
