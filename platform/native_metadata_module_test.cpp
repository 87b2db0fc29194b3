/*
 * Tests NativeMetadataModule and the host helpers beneath it against temporary folders instead of
 * the machine's own files. The fixture builds options that point the settings, the DMI folder and
 * the machine id into those folders, so a test changes what the module sees by writing a file or
 * replacing a path. Persistence is checked by opening a second module or store over the same
 * folder.
 */
#include "platform/native_metadata_module.h"

#include <gtest/gtest.h>

#include "platform/native_metadata_module_test_support.h"

namespace zentavio::platform {
namespace {

using namespace native_metadata_module_test;

class MetadataModuleTest : public ::testing::Test {
 protected:
  NativeMetadataOptions options(const std::string& application = "metadata_test") const {
    NativeMetadataOptions options;
    options.applicationName = application;
    options.settingsFolder = settings_.path() + "/settings";
    options.deviceSources.dmiFolder = dmi_.path();
    options.deviceSources.machineIdPath = machineId_;
    return options;
  }

  // Declaration order matters: machineId_ is written through dmi_, so dmi_ has to be constructed
  // first. Each test gets fresh folders, so no instantiation flag carries over from another test.
  TemporaryFolder settings_;
  TemporaryFolder dmi_;
  std::string machineId_ = dmi_.file("machine-id", "0123456789abcdef0123456789abcdef\n");
};

TEST_F(MetadataModuleTest, DescribesThePlatformAndWritesTheDirectoriesOnce) {
  ::testing::internal::CaptureStdout();
  // The constructor itself prints the directories, so the capture has to surround it. The getters
  // called later are outside the capture.
  NativeMetadataModule module(options());
  const std::string output = ::testing::internal::GetCapturedStdout();
  const std::string directory = host::temporaryDirectory();
  EXPECT_EQ(output, "TEMP directory : " + directory + "\nDoc directory : " + directory + "\n");
  EXPECT_EQ(module.getDocumentsDirectory(), module.getTemporaryDirectory());
  EXPECT_EQ(module.getOperatingSystemName(), "uwp");
  EXPECT_EQ(module.getPlatformName(), module.getOperatingSystemName());
  EXPECT_EQ(module.getOperatingSystemVersion(), "10.0");
  EXPECT_EQ(module.getSDKExtension(), "UWP_NATIVE");
  EXPECT_EQ(module.getDeviceFamily(), "Desktop");
  module.setSDKExtension("UNITY");
  EXPECT_EQ(module.getSDKExtension(), "UNITY");
}

TEST(TemporaryDirectoryTest, FollowsAnAbsoluteExistingTmpdirElseTmp) {
  TemporaryFolder folder;
  struct Case {
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  // The expected path ends in exactly one slash, whether or not TMPDIR had one. An unset,
  // relative, missing or empty value falls back to /tmp/.
  const Case cases[] = {
      {folder.path(), folder.path() + "/"},
      {folder.path() + "/", folder.path() + "/"},
      {std::nullopt, "/tmp/"},
      {"relative/dir", "/tmp/"},
      {folder.path() + "/missing", "/tmp/"},
      {"", "/tmp/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("<unset>"));
    // Scoped to one iteration, so the earlier value is back before the next case. A null value
    // unsets the variable, which differs from the empty string in the last case.
    ScopedEnvironment environment("TMPDIR", c.tmpdir ? c.tmpdir->c_str() : nullptr);
    EXPECT_EQ(host::temporaryDirectory(), c.expected);
  }
  // No length limit of its own.
  const std::string deep = folder.path() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b');
  fs::create_directories(deep);
  ScopedEnvironment environment("TMPDIR", deep.c_str());
  EXPECT_EQ(host::temporaryDirectory(), deep + "/");
}

TEST_F(MetadataModuleTest, FirstInstantiationHoldsUntilAModuleWasDestroyed) {
  {
    NativeMetadataModule first(options());
    EXPECT_TRUE(first.isFirstInstantiation());
    // The second module still counts as first because the flag is written on destruction, not on
    // construction or by the query.
    NativeMetadataModule second(options());
    EXPECT_TRUE(second.isFirstInstantiation());
  }
  NativeMetadataModule later(options());
  EXPECT_FALSE(later.isFirstInstantiation());
  // A new store over the same folder, as the next run of the application opens it.
  host::LocalSettings store(options().settingsFolder);
  EXPECT_EQ(store.lookup(NativeMetadataModule::kInstantiationKey), true);
  EXPECT_FALSE(store.contains("another key"));
}

TEST_F(MetadataModuleTest, AFailingStoreIsIgnoredByTheDestructorAndThrowsToTheCaller) {
  {
    NativeMetadataModule module(options());
    // With the store failing, the query throws to its caller, while the destructor at the end of
    // this block must swallow the same failure. As nothing was written, the next module is still
    // the first.
    module.localSettings().setFailing(true);
    EXPECT_THROW(module.isFirstInstantiation(), std::runtime_error);
  }  // the write fails and is dropped
  NativeMetadataModule next(options());
  EXPECT_TRUE(next.isFirstInstantiation());
}

TEST_F(MetadataModuleTest, DeviceTextIsKeptAsUtf8AndMissingTextIsEmpty) {
  // The line feed ends the file's text and is not part of the expected value; the multi-byte
  // characters must come back byte for byte.
  dmi_.file("sys_vendor", "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale \xE2\x84\xA2\n");
  dmi_.file("product_name", "Mod\xC3\xA8le 7\n");
  NativeMetadataModule module(options());
  EXPECT_EQ(module.getDeviceManufacturer(), "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale \xE2\x84\xA2");
  EXPECT_EQ(module.getDeviceModel(), "Mod\xC3\xA8le 7");

  NativeMetadataOptions unreadable = options();
  unreadable.deviceSources.dmiFolder = dmi_.path() + "/missing";
  NativeMetadataModule bare(unreadable);
  EXPECT_EQ(bare.getDeviceManufacturer(), "");
  EXPECT_EQ(bare.getDeviceModel(), "");
}

TEST_F(MetadataModuleTest, IdentifierIsStablePerApplicationAndHidesTheMachineId) {
  NativeMetadataModule first(options("app-one"));
  NativeMetadataModule again(options("app-one"));
  NativeMetadataModule other(options("app-two"));
  EXPECT_FALSE(first.getDeviceIdentifier().empty());
  EXPECT_EQ(first.getDeviceIdentifier(), again.getDeviceIdentifier());
  EXPECT_NE(first.getDeviceIdentifier(), other.getDeviceIdentifier());
  // Base64 of 32 bytes.
  EXPECT_EQ(first.getDeviceIdentifier().size(), 44u);
  // The size of 44 follows from 32 bytes: 11 groups of three, the last one padded, at four
  // characters each. Half of the machine id is enough to search for, as the id is that half twice.
  EXPECT_EQ(first.getDeviceIdentifier().find("0123456789abcdef"), std::string::npos);

  NativeMetadataOptions withoutId = options("app-one");
  withoutId.deviceSources.machineIdPath = dmi_.path() + "/no-machine-id";
  NativeMetadataModule anonymous(withoutId);
  EXPECT_EQ(anonymous.getDeviceIdentifier(), "");
}

TEST(LocalSettingsTest, KeysRoundTripThroughTheFileAndNothingIsLeftBehind) {
  TemporaryFolder folder;
  host::LocalSettings store(folder.path() + "/nested/app");
  EXPECT_EQ(store.lookup("a"), std::nullopt);
  // The key holds a tab, a line feed and a backslash, characters that could break a line-based
  // file if written unescaped.
  const std::string odd = "tab\there\nline\\slash";
  store.insert("a", true);
  store.insert(odd, false);
  // A second insert under the same key replaces the value, so the reopened store must answer false
  // for it.
  store.insert("a", false);
  host::LocalSettings reopened(folder.path() + "/nested/app");
  EXPECT_EQ(reopened.lookup("a"), false);
  EXPECT_EQ(reopened.lookup(odd), false);
  for (const auto& entry : fs::directory_iterator(folder.path() + "/nested/app")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
        << entry.path();
  }
  // Failing is a switch of this one object: the reopened store over the same folder still works,
  // and shows that the refused insert left no key behind.
  store.setFailing(true);
  EXPECT_THROW(store.insert("b", true), std::runtime_error);
  EXPECT_THROW(store.lookup("a"), std::runtime_error);
  EXPECT_EQ(reopened.lookup("b"), std::nullopt);
}

TEST(LocalSettingsTest, ApplicationDataFolderFollowsXdgThenHome) {
  {
    ScopedEnvironment xdg("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(host::LocalSettings::applicationDataFolder("app"), "/data/home/app/");
  }
  ScopedEnvironment xdg("XDG_DATA_HOME", nullptr);
  // HOME counts only while XDG_DATA_HOME is unset, hence the null above.
  ScopedEnvironment home("HOME", "/home/someone");
  EXPECT_EQ(host::LocalSettings::applicationDataFolder("app"), "/home/someone/.local/share/app/");
  EXPECT_EQ(host::LocalSettings::applicationName(), "platform_test");
}

}  // namespace
}  // namespace zentavio::platform
