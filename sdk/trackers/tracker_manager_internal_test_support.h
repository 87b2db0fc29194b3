/*
 * Runs a real TrackerManagerInternal against fake surroundings. The fixture makes a temporary
 * plugin directory, builds a FakeSdk over it and then a manager over that SDK. When its service
 * manager asks for "computer_vision", Worker creates a fake service that writes into Worker's log,
 * so a test reads the order of tracker additions and removals from there. Setting Worker's refusal
 * flag before that service is created makes it reject image and object trackers.
 */
#pragma once

// The tracker manager's test harness: trackers that count their updates over a manager and
// its services.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_system.h"
#include "sdk/core/computer_vision_service_interface.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/platform_tracking_interface.h"
#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/sdk_interface.h"
#include "sdk/core/service_test_support.h"
#include "sdk/core/version_number.h"
#include "sdk/network/network_manager.h"
#include "sdk/network/resource_manager.h"
#include "sdk/network/resource_manager_test_support.h"
#include "sdk/trackers/dovrel_ir_plugin.h"
#include "sdk/trackers/target_collection_resource_internal.h"
#include "sdk/trackers/tracker_manager_internal.h"

namespace zentavio::universal_sdk::tracker_manager_internal_test {

// A "computer_vision" service that records the trackers handed to it and may refuse them.
class FakeComputerVisionService : public testing::TestService,
                                  public ComputerVisionServiceInterface {
 public:
  // The log is shared through a pointer and must outlive the service, while the refusal flag is
  // copied: changing it in Worker later does not affect a service that already exists.
  FakeComputerVisionService(ServiceManager* owner, std::vector<std::string>* log, bool refuses)
      : testing::TestService(owner, "computer_vision", true, nullptr),
        log_(log),
        refuses_(refuses) {}
  sdk::CallStatus addImageTracker(BaseTracker*) override {
    // Logged before the refusal check, so a refused tracker still leaves an "add" entry.
    log_->push_back("add");
    if (refuses_) return sdk::CallStatus(0, sdk::Error(9, "test", "refused", nullptr));
    return sdk::CallStatus::makeSuccess();
  }
  sdk::CallStatus addObjectTracker(BaseTracker*) override {
    log_->push_back("add object");
    if (refuses_) return sdk::CallStatus(0, sdk::Error(9, "test", "refused", nullptr));
    return sdk::CallStatus::makeSuccess();
  }
  // Instant trackers succeed even when refusals are on, and neither their addition nor their
  // removal is logged.
  sdk::CallStatus addInstantTracker(BaseTracker*) override {
    return sdk::CallStatus::makeSuccess();
  }
  void removeImageTracker(BaseTracker*) override { log_->push_back("remove"); }
  void removeObjectTracker(BaseTracker*) override { log_->push_back("remove object"); }
  void removeInstantTracker(BaseTracker*) override {}

 private:
  std::vector<std::string>* log_;
  bool refuses_;
};

class Worker : public ServiceManagerWorker {
 public:
  Service* createService(const std::string& name, ServiceManager& owner) override {
    // Any other service name yields null, so this worker can supply no other service.
    if (name != "computer_vision") return nullptr;
    return new FakeComputerVisionService(&owner, &log, refuses);
  }
  std::vector<std::string> log;
  // Read once per created service, so set it before the manager first needs the service.
  bool refuses = false;
};

class Delegate : public PluginManagerInternalDelegate {
 public:
  explicit Delegate(std::string directory) : directory_(std::move(directory)) {}
  std::string getPluginDirectory() override { return directory_; }
  PluginParameterCollectionInternal createPluginParameterCollection() override {
    return PluginParameterCollectionInternal(nullptr, nullptr, nullptr);
  }
  bool isRunning() override { return false; }

 private:
  std::string directory_;
};

// The SDK object's parts the tracker manager reads.
class FakeSdk : public SDKInterface {
 public:
  explicit FakeSdk(const std::string& directory) : delegate_(directory), plugins_(&delegate_, 0) {}
  PluginManagerInternal& getPluginManager() override { return plugins_; }
  common_code::NetworkManager& getNetworkManager() override { return network_; }
  ServiceManager& getServiceManager() override { return services_; }
  const ServiceManager& getServiceManager() const override { return services_; }
  sdk::ZentavioPlatformComponent* getPlatformComponent() override { return &component_; }
  sdk::testing::FakePlatformComponent& component() { return component_; }
  std::shared_ptr<UniversalCameraInterface> getCameraInterface() override { return nullptr; }
  std::shared_ptr<PlatformTrackingInterface> getPlatformTrackingInterface() override {
    return tracking_;
  }
  std::shared_ptr<UniversalDeviceMotionInterface> getDeviceMotionInterface() override {
    return nullptr;
  }
  const VersionNumberInternal& getVersionNumber() const override { return version_; }
  // Locking does nothing here and unlock() reports success, so the fake gives no mutual exclusion.
  void lock() override {}
  bool unlock() override { return true; }

  // Declared before services_, which is built with its address. Members are destroyed in reverse
  // order, so the worker and its log outlive the service manager.
  Worker worker;

 private:
  // Must stay above plugins_, whose constructor receives its address.
  Delegate delegate_;
  common_code::NetworkManager network_;
  ServiceManager services_{&worker};
  PluginManagerInternal plugins_;
  sdk::testing::FakePlatformComponent component_;
  std::shared_ptr<PlatformTrackingInterface> tracking_ =
      std::make_shared<PlatformTrackingInterface>();
  VersionNumberInternal version_;
};

class TrackerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
    // afterwards it holds the path of a directory unique to this test.
    std::string pattern = ::testing::TempDir() + "tracker_manager_XXXXXX";
    // A failure here returns from SetUp with both pointers still null, and GoogleTest then skips
    // the test body.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    sdk_ = std::make_unique<FakeSdk>(directory_);
    // The manager gets a bare pointer to the SDK, so the SDK must be built first and outlive it.
    manager_ = std::make_unique<TrackerManagerInternal>(sdk_.get(), nullptr);
  }
  void TearDown() override {
    // The manager goes before the SDK it points to, and the files go last, once neither object is
    // left to use them.
    manager_.reset();
    sdk_.reset();
    common_code::removePath(directory_ + "/dovrelir_image_tracking");
    common_code::removePath(directory_);
  }
  bool hasComputerVision() const { return sdk_->getServiceManager().hasService("computer_vision"); }

  std::string directory_;
  std::unique_ptr<FakeSdk> sdk_;
  std::unique_ptr<TrackerManagerInternal> manager_;
};

}  // namespace zentavio::universal_sdk::tracker_manager_internal_test
