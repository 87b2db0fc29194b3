#pragma once

// The universal SDK's test fixture: an SDK over a fake platform component, with the logging
// switch and level restored afterwards.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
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
#include "sdk/runtime/zentavio_universal_sdk.h"

namespace zentavio::universal_sdk::zentavio_universal_sdk_test {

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

}  // namespace zentavio::universal_sdk::zentavio_universal_sdk_test
