#include "sdk/runtime/zentavio_universal_sdk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file_system.h"
#include "engine/foundation/logging/logging.h"
#include "sdk/core/camera_service.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/plugin_test_support.h"
#include "sdk/core/scheduling_service.h"
#include "sdk/core/service_names.h"
#include "sdk/core/version_number.h"
#include "sdk/network/network_session.h"
#include "sdk/network/resource_manager_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using sdk::testing::CallLog;
using sdk::testing::FakePlatformComponent;
using sdk::testing::RecordingPlugin;

// Restores the process-wide logging switch and level a test changes.
class LoggingRestorer {
 public:
  ~LoggingRestorer() {
    velmar::logOptions.store(options_);
    velmar::minimumLogLevel.store(level_);
  }

 private:
  uint32_t options_ = velmar::logOptions.load();
  uint32_t level_ = velmar::minimumLogLevel.load();
};

// An SDK object over the fake platform, its storage folder in a fresh temporary directory.
struct SdkFixture : ::testing::Test {
  SdkFixture() {
    char pattern[] = "/tmp/velmar_sdk_XXXXXX";
    storage = mkdtemp(pattern);
    platform->metadata().setDirectories(storage, storage + "/");
    sdk = std::make_unique<ZentavioUniversalSDKInternal>(platform, 0);
  }
  ~SdkFixture() override {
    sdk.reset();
    common_code::removePath(storage + "/plugins");
    common_code::removePath(storage);
  }

  void startSdk(bool camera = false) {
    sdk->start([camera](sdk::StartupConfiguration& c) { c.setCameraServiceEnabled(camera); },
               nullptr);
    ASSERT_TRUE(sdk->isRunning());
  }
  std::shared_ptr<RecordingPlugin> registerPlugin(const std::string& id) {
    auto plugin = std::make_shared<RecordingPlugin>(id, log);
    EXPECT_TRUE(sdk->getPluginManager().registerPlugin(plugin).succeeded());
    return plugin;
  }

  LoggingRestorer loggingRestorer;
  std::string storage;
  CallLog log;
  std::shared_ptr<FakePlatformComponent> platform = std::make_shared<FakePlatformComponent>();
  std::unique_ptr<ZentavioUniversalSDKInternal> sdk;
};

using SdkLockConcurrency = SdkFixture;

TEST_F(SdkLockConcurrency, LockWaitsOnOtherThreadsAndRefusesARecursiveLock) {
  EXPECT_FALSE(sdk->unlock());
  sdk->lock();
  try {
    sdk->lock();
    ADD_FAILURE() << "a second lock on the same thread returned";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    EXPECT_FALSE(sdk->unlock());  // not its lock
    sdk->lock();
    acquired = true;
    EXPECT_TRUE(sdk->unlock());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(acquired.load());
  EXPECT_TRUE(sdk->unlock());
  other.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_FALSE(sdk->unlock());
}

// A plugin that writes its stop into the platform's event log, so one log shows the order.
class PlatformLoggingPlugin : public sdk::Plugin {
 public:
  PlatformLoggingPlugin(std::string id, sdk::testing::EventLog& log)
      : Plugin(std::move(id)), log_(log) {}
  void stop() override { log_.add(getIdentifier() + ":stop"); }

 private:
  sdk::testing::EventLog& log_;
};

}  // namespace
}  // namespace zentavio::universal_sdk

namespace zentavio::universal_sdk {
namespace {

}  // namespace
}  // namespace zentavio::universal_sdk

namespace zentavio::universal_sdk {
namespace {

}  // namespace
}  // namespace zentavio::universal_sdk
