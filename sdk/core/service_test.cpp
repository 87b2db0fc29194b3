/*
 * Exercises a service on its own, without a manager: the state it reaches through set-up, enable
 * and disable, and its flag. Two small neighbours are covered as well, the version number and the
 * worker that supplies the cache directory.
 */
#include "sdk/core/service.h"

#include <gtest/gtest.h>

#include "sdk/core/platform_test_support.h"
#include "sdk/core/service_test_support.h"
#include "sdk/core/universal_sdk_resource_manager_worker.h"
#include "sdk/core/version_number.h"

namespace zentavio::universal_sdk {
namespace {

using testing::ServiceLog;
using testing::TestService;

TEST(ServiceTest, SetupEndsInTheStateTheServiceStartsIn) {
  struct Case {
    bool startDisabled;
    int32_t afterSetup;
  };
  for (const Case& c : {Case{true, Service::kStateDisabled}, Case{false, Service::kStateEnabled}}) {
    TestService service(nullptr, "s", c.startDisabled, nullptr);
    EXPECT_EQ(service.getState(), Service::kStateCreated);
    service.setup();
    EXPECT_EQ(service.getState(), c.afterSetup) << c.startDisabled;
    // For the second case the service is enabled already, and a repeated enable still succeeds.
    EXPECT_TRUE(service.enable());
    EXPECT_EQ(service.getState(), Service::kStateEnabled);
    EXPECT_TRUE(service.disable());
    EXPECT_EQ(service.getState(), Service::kStateDisabled);
  }
}

TEST(ServiceTest, RefusedEnableOrDisableLeavesTheState) {
  ServiceLog log;
  TestService service(nullptr, "s", true, &log);
  service.setup();
  service.enableSucceeds = false;
  EXPECT_FALSE(service.enable());
  EXPECT_EQ(service.getState(), Service::kStateDisabled);
  service.enableSucceeds = true;
  ASSERT_TRUE(service.enable());
  service.disableSucceeds = false;
  EXPECT_FALSE(service.disable());
  EXPECT_EQ(service.getState(), Service::kStateEnabled);
  // enable and disable do not check the state: the service decides what a repeat means.
  EXPECT_TRUE(service.enable());
  // Three calls reached the hook: the refused one, the successful one and the repeat. A refusal is
  // thus the hook's own answer, after which the state is left alone.
  EXPECT_EQ(log.count("s.enable"), 3);
}

TEST(ServiceTest, FlagStartsFalseAndKeepsItsValue) {
  TestService service(nullptr, "s", true, nullptr);
  EXPECT_FALSE(service.getFlag());
  service.setFlag(true);
  EXPECT_TRUE(service.getFlag());
}

TEST(VersionNumberTest, IsTheProjectVersion) {
  const VersionNumberInternal& version = versionNumber();
  EXPECT_EQ(version.getMajor(), 9u);
  EXPECT_EQ(version.getMinor(), 12u);
  EXPECT_EQ(version.getPatch(), 0u);
  EXPECT_EQ(version.toString(), "9.12.0");
  // Each call returns the same object, so callers may keep the reference.
  EXPECT_EQ(&version, &versionNumber());
}

TEST(UniversalSDKResourceManagerWorkerTest, CacheDirectoryIsTheTemporaryFolder) {
  sdk::testing::FakeMetadataModule metadata;
  metadata.setDirectories("/data/app/temp", "/data/app/documents");
  sdk::UniversalSDKResourceManagerWorker worker(&metadata);
  // Of the two directories the first, the temporary one, is used; the documents folder plays no
  // part.
  EXPECT_EQ(worker.cacheDirectory(), "/data/app/temp");
  // Shutting down does not take the directory away: later callers get the same answer.
  worker.willShutDown();
  EXPECT_EQ(worker.cacheDirectory(), "/data/app/temp");

  // The metadata module is optional, and without it the directory is empty text.
  sdk::UniversalSDKResourceManagerWorker withoutModule(nullptr);
  EXPECT_EQ(withoutModule.cacheDirectory(), "");
}

}  // namespace
}  // namespace zentavio::universal_sdk
