/*
 * Drives the manager through a fixture whose worker logs adds and removes and can be told to
 * refuse. The tests check when the computer vision service appears and goes, that the counts
 * follow the live trackers, and that trackers and resources can outlive the manager. The order of
 * the log entries matters, as it shows which calls reached the worker and when.
 */
#include "sdk/trackers/tracker_manager_internal.h"

#include <gtest/gtest.h>

#include "sdk/trackers/object_tracker_internal.h"
#include "sdk/trackers/tracker_manager_internal_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace tracker_manager_internal_test;

TEST_F(TrackerManagerTest, TrackersBringTheServiceAndThePluginAndTheLastOneTakesTheService) {
  // Starts at 0 so that the 4 expected below proves configure was called; the value is not read
  // back from the tracker.
  int maximum = 0;
  auto [first, status] = manager_->createImageTracker(
      nullptr, nullptr, [&](sdk::ImageTrackerConfiguration& c) {
        c.setMaxTrackedTargets(4);
        maximum = 4;
      });
  ASSERT_TRUE(status.succeeded());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(maximum, 4);
  EXPECT_TRUE(hasComputerVision());
  auto plugin = sdk_->getPluginManager().getPlugin("com.zentavio.dovrelir");
  ASSERT_NE(plugin, nullptr);
  auto [second, secondStatus] = manager_->createImageTracker(nullptr, nullptr, nullptr);
  ASSERT_TRUE(secondStatus.succeeded());
  // The same pointer as before shows that the second creation kept the plugin instead of
  // registering another.
  EXPECT_EQ(sdk_->getPluginManager().getPlugin("com.zentavio.dovrelir"), plugin);
  EXPECT_EQ(manager_->imageTrackerCount(), 2);

  first.reset();
  // The image count went from 2 to 1, so noTrackers is still false; the next reset brings it to 0
  // and the service goes.
  EXPECT_TRUE(hasComputerVision());
  EXPECT_EQ(sdk_->worker.log, (std::vector<std::string>{"add", "add", "remove"}));
  second.reset();
  EXPECT_FALSE(hasComputerVision());
  EXPECT_EQ(manager_->imageTrackerCount(), 0);
}

// Object trackers share the service with image trackers: it goes with the last of either kind.
TEST_F(TrackerManagerTest, ObjectTrackersKeepTheServiceBesideImageTrackers) {
  int mode = -1;
  auto [object, status] = manager_->createObjectTracker(
      nullptr, nullptr, [&](sdk::ObjectTrackerConfiguration& c) {
        c.setTrackerMode(1);
        mode = 1;
      });
  ASSERT_TRUE(status.succeeded());
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(mode, 1);
  // Read back from the tracker itself, which shows that the configured mode reached it and not
  // just that the callback ran.
  EXPECT_EQ(static_cast<ObjectTrackerInternal*>(object.get())->getTrackerMode(), 1);
  EXPECT_NE(sdk_->getPluginManager().getPlugin("com.zentavio.dovrelir"), nullptr);
  auto [image, imageStatus] = manager_->createImageTracker(nullptr, nullptr, nullptr);
  ASSERT_TRUE(imageStatus.succeeded());
  EXPECT_EQ(manager_->objectTrackerCount(), 1);
  image.reset();
  // No image tracker is left, but the object count is still 1 and that alone holds the service.
  EXPECT_TRUE(hasComputerVision());
  object.reset();
  EXPECT_FALSE(hasComputerVision());
  EXPECT_EQ(manager_->objectTrackerCount(), 0);
  // Each kind has its own removal call; the plain remove belongs to the image tracker, which was
  // released first.
  EXPECT_EQ(sdk_->worker.log,
            (std::vector<std::string>{"add object", "add", "remove", "remove object"}));

  // All counts are 0 at this point, so the next creation registers the service afresh and its
  // refusal has to take it away again.
  sdk_->worker.refuses = true;
  auto [refused, refusedStatus] = manager_->createObjectTracker(nullptr, nullptr, nullptr);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(refusedStatus.error.getMessage(), "refused");
  EXPECT_EQ(manager_->objectTrackerCount(), 0);
  EXPECT_FALSE(hasComputerVision());
}

TEST_F(TrackerManagerTest, ARefusedTrackerIsNotHandedOut) {
  sdk_->worker.refuses = true;
  auto [tracker, status] = manager_->createImageTracker(nullptr, nullptr, nullptr);
  EXPECT_EQ(tracker, nullptr);
  EXPECT_FALSE(status.succeeded());
  EXPECT_EQ(status.error.getMessage(), "refused");
  EXPECT_EQ(manager_->imageTrackerCount(), 0);
  EXPECT_FALSE(hasComputerVision());
  // No remove follows the add: a refused tracker is deleted inside registerTracker and never goes
  // through removeTracker.
  EXPECT_EQ(sdk_->worker.log, (std::vector<std::string>{"add"}));
}

TEST_F(TrackerManagerTest, ATrackerReleasedAfterTheManagerIsOnlyDeleted) {
  auto [tracker, status] = manager_->createImageTracker(nullptr, nullptr, nullptr);
  ASSERT_TRUE(status.succeeded());
  // The destructor marks the shared state as ended. The old tracker's deleter keeps that state,
  // while the new manager gets one of its own.
  manager_.reset();
  // A new manager over the same SDK must not revive the old tracker's deleter.
  manager_ = std::make_unique<TrackerManagerInternal>(sdk_.get(), nullptr);
  ::testing::internal::CaptureStdout();
  tracker.reset();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // A search backwards from position 0 can only match at the start, so 0 means the output begins
  // with this text. The address after it varies and is left out of both checks.
  EXPECT_EQ(out.rfind("Zentavio SDK detected that tracker '", 0), 0u) << out;
  EXPECT_NE(out.find("' was deleted after the Zentavio SDK itself was destructed. This is ok but "
                     "the situation might be unintentionally.\n"),
            std::string::npos);
  EXPECT_EQ(sdk_->worker.log, (std::vector<std::string>{"add"}));
  // The late release leaves the service alone, so the one registered through the first manager is
  // still there.
  EXPECT_TRUE(hasComputerVision());
}

TEST_F(TrackerManagerTest, AResourceReleasedAfterTheManagersIsOnlyDeleted) {
  auto worker = std::make_unique<testing::TestResourceWorker>(directory_);
  auto resources = std::make_unique<ResourceManager>(worker.get());
  manager_ = std::make_unique<TrackerManagerInternal>(sdk_.get(), resources.get());
  auto [resource, status] =
      manager_->createTargetCollectionResource("file://" + directory_ + "/missing.zip");
  ASSERT_TRUE(status.succeeded());
  std::promise<bool> answered;
  resource->load([&](bool success, std::unique_ptr<sdk::Error>) { answered.set_value(success); });
  // Blocks until the load has answered, so the answer is in before the managers are destroyed.
  EXPECT_FALSE(answered.get_future().get());
  // The SDK object destroys its tracker manager, then its resource manager.
  manager_.reset();
  resources.reset();
  // The manager's destructor detached the link, so this call and the resource's own destruction
  // have to work without a resource manager.
  resource->cancelLoading();
  resource.reset();
}

TEST_F(TrackerManagerTest, SimpleQueriesAnswerFromTheSdkParts) {
  int availability = -1;
  manager_->queryPlatformTrackingAvailability([&](int a) { availability = a; });
  EXPECT_EQ(availability, 2);
  EXPECT_EQ(manager_->getRecognizedTargetsBucket(),
            &sdk_->getPlatformTrackingInterface()->getBucket());
  // Bad input comes back as a failed status rather than an exception, and its domain is the
  // configuration interface's own, not kErrorDomain.
  const sdk::CallStatus bad = manager_->applyEngineConfiguration("not json");
  EXPECT_FALSE(bad.succeeded());
  EXPECT_EQ(bad.error.getCode(), 1);
  EXPECT_EQ(bad.error.getMessage(), "invalid json file given");
  EXPECT_EQ(bad.error.getDomain(), "ConfigurationInterface");
  auto [resource, status] = manager_->createTargetCollectionResource("file:///tmp/a.wtc");
  ASSERT_TRUE(status.succeeded());
  EXPECT_EQ(resource->getUrl(), "file:///tmp/a.wtc");
}

}  // namespace
}  // namespace zentavio::universal_sdk
