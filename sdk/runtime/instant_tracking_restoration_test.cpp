// Restoring an instant target from a file that is no saved map, through the SDK object: the
// tracker manager's instant tracker, a target-collection resource over the file, the resource
// manager's loader and the instant module's reader.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sdk/runtime/instant_tracking_test_support.h"
#include "sdk/trackers/target_collection_resource_internal.h"

namespace zentavio::universal_sdk {
namespace {

using instant_tracking_test::RecordingObserver;
using instant_tracking_test::RenderedSdk;

TEST(InstantTrackingRestorationTest, ADamagedFileIsRefusedAndNothingIsTracked) {
  RenderedSdk rendered;
  const std::string path = rendered.storage + "/damaged.zto";
  // A zip archive's signature followed by garbage: neither a map nor anything else readable.
  std::ofstream(path, std::ios::binary) << "PK\x03\x04 this archive was cut off";
  auto observer = std::make_shared<RecordingObserver>();
  auto [tracker, status] = rendered.trackers().createInstantTracker(observer, nullptr);
  ASSERT_TRUE(status.succeeded());
  auto [resource, created] = rendered.trackers().createTargetCollectionResource("file://" + path);
  ASSERT_TRUE(created.succeeded());
  std::mutex mutex;
  std::optional<sdk::Error> failure;
  bool succeeded = false;
  tracker->loadExistingInstantTarget(
      std::dynamic_pointer_cast<TargetCollectionResourceInternal>(resource),
      [](sdk::InstantTargetRestorationConfiguration&) {},
      [&](const std::string&) {
        std::lock_guard lock(mutex);
        succeeded = true;
      },
      [&](const sdk::Error& error) {
        std::lock_guard lock(mutex);
        failure = error;
      });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    {
      std::lock_guard lock(mutex);
      if (failure) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < 5; ++i) rendered.step(i);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(failure->getCode(), 1004);
  EXPECT_EQ(failure->getDomain(), "com.zentavio.computer_vision_interface");
  EXPECT_EQ(failure->getMessage(), "Unable to load instant target from path '" + path + "'.");
  ASSERT_NE(failure->getUnderlyingError(), nullptr);
  EXPECT_FALSE(failure->getUnderlyingError()->getMessage().empty());
  std::lock_guard observed(observer->mutex);
  EXPECT_EQ(observer->starts, 0);
}

}  // namespace
}  // namespace zentavio::universal_sdk
