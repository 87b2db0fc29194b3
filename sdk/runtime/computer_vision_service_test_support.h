/*
 * Lets a test run the computer-vision, camera and device-motion services against fake engine
 * modules. The fixture's start() registers an optional plugin and then the service, the service
 * manager is given a worker that builds services by name, and deliver() pushes one frame into the
 * camera service. The fakes write the calls they receive to a log passed in by reference, so one
 * log can show the order of calls across modules. Results and poses flow the other way, from
 * public fields that a test fills in.
 */
#pragma once

// The computer-vision service's test harness: an engine plugin and a tracker that log what they
// are asked, a worker and a service manager to start the service with.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/core/call_log_test_support.h"
#include "sdk/core/camera_service.h"
#include "sdk/core/device_motion_service.h"
#include "sdk/core/platform_device_motion_module.h"
#include "sdk/core/platform_tracking_interface.h"
#include "sdk/core/plugin.h"
#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/service_manager.h"
#include "sdk/core/service_names.h"
#include "sdk/core/types/camera_frame_metadata.h"
#include "sdk/core/universal_device_motion_interface.h"
#include "sdk/runtime/computer_vision_service.h"
#include "sdk/trackers/base_tracker.h"
#include "sdk/trackers/image_tracker_internal.h"
#include "sdk/trackers/image_tracker_observer.h"
#include "sdk/trackers/tracking_module_common.h"

namespace zentavio::universal_sdk::computer_vision_service_test {

using sdk::testing::CallLog;
using ImageResults = ConvertedFrameResult<ImageTargetRecord>;

// The part after the last dot becomes the prefix of the module's log entries, so it has to differ
// between the three modules.
inline constexpr const char* kImageId = "com.zentavio.dovrelir_image_tracking_module";
inline constexpr const char* kObjectId = "com.zentavio.dovrelir_object_tracking_module";
inline constexpr const char* kInstantId = "com.zentavio.dovrelir_instant_tracking_module";

// Adds no behaviour of its own: an enabled change leaves a trace only when a module's
// trackerEnabled() or trackerDisabled() is called.
class TestTracker : public BaseTracker {
 public:
  explicit TestTracker(const std::string& identifier, bool enabled = true)
      : BaseTracker(identifier, BaseTrackerConfiguration(enabled)) {}
  std::string getName() override { return "TestTracker"; }
  void onEnabledChanged(bool) override {}
};

// Records registrations and enabled changes; serves per-tracker results.
template <typename Kind>
class TestModule : public Kind, public TrackerResultsSource<ImageTargetRecord> {
 public:
  // The log is kept by reference and must outlive the module.
  TestModule(std::string identifier, CallLog& log)
      : identifier_(std::move(identifier)), log_(log) {}
  std::string getIdentifier() const override { return identifier_; }
  void registerTracker(BaseTracker* tracker) override { log_.add(name(tracker) + ".register"); }
  // Only logs: an entry in results stays until the test removes it, so a later tracker at the same
  // address would find it.
  void unregisterTracker(BaseTracker* tracker) override { log_.add(name(tracker) + ".unregister"); }
  void trackerEnabled(BaseTracker* tracker) override { log_.add(name(tracker) + ".enabled"); }
  void trackerDisabled(BaseTracker* tracker) override { log_.add(name(tracker) + ".disabled"); }
  ImageResults getTrackerResults(BaseTracker* tracker) override {
    // The hook runs before the lookup, so it can add or change the results that this same call
    // returns.
    if (onResults) onResults(tracker);
    const auto entry = results.find(tracker);
    // A tracker without an entry gets a default-constructed result rather than an error.
    return entry == results.end() ? ImageResults() : entry->second;
  }
  sdk::Matrix4 getLastCameraPose() override { return lastPose; }

  std::map<BaseTracker*, ImageResults> results;
  sdk::Matrix4 lastPose;
  std::function<void(BaseTracker*)> onResults;

 private:
  // Builds the log name from the identifier's last segment and the last five decimal digits of the
  // address: identifier "a.b.c" with a tracker at 1234567 gives "c:34567". Without a dot, rfind()
  // returns npos, npos + 1 wraps to 0 and the whole identifier is kept. Leading zeros are dropped,
  // so an address ending in 00042 gives "c:42".
  std::string name(BaseTracker* tracker) const {
    return identifier_.substr(identifier_.rfind('.') + 1) + ":" +
           std::to_string(reinterpret_cast<std::uintptr_t>(tracker) % 100000);
  }
  std::string identifier_;
  CallLog& log_;
};

// The instant module accepts no tracker beside its active one.
class TestInstantModule : public TestModule<sdk::InstantTrackingPluginModule> {
 public:
  using TestModule::TestModule;
  // Depends on the active tracker alone: a tracker registered while disabled leaves the place free
  // for another.
  bool canRegisterTracker() override { return active_ == nullptr; }
  void registerTracker(BaseTracker* tracker) override {
    TestModule::registerTracker(tracker);
    // The tracker is dereferenced here, so unlike in the base module it must not be null.
    if (tracker->isBaseEnabled()) active_ = tracker;
  }
  void unregisterTracker(BaseTracker* tracker) override {
    TestModule::unregisterTracker(tracker);
    // Removing a tracker that is not the active one must not free the place the active one holds.
    if (active_ == tracker) active_ = nullptr;
  }
  void trackerEnabled(BaseTracker* tracker) override {
    TestModule::trackerEnabled(tracker);
    // Takes the place unconditionally, even from another active tracker; keeping to one is left to
    // callers that ask canRegisterTracker() first.
    active_ = tracker;
  }
  void trackerDisabled(BaseTracker* tracker) override {
    TestModule::trackerDisabled(tracker);
    if (active_ == tracker) active_ = nullptr;
  }

 private:
  BaseTracker* active_ = nullptr;
};

class EnginePlugin : public sdk::Plugin {
 public:
  EnginePlugin(CallLog& log, bool withInstant = true, std::string id = "com.example.engine")
      : sdk::Plugin(std::move(id)) {
    auto image = std::make_unique<TestModule<sdk::ImageTrackingPluginModule>>(kImageId, log);
    // The bare pointer is taken before the move empties the unique_ptr. It lets a test reach the
    // module's results and hook, and is valid only while the module lives.
    imageModule = image.get();
    setImageTrackingPluginModule(std::move(image));
    auto object = std::make_unique<TestModule<sdk::ObjectTrackingPluginModule>>(kObjectId, log);
    setObjectTrackingPluginModule(std::move(object));
    // Without the instant module no setter is called for it and instantModule stays null, so such
    // tests must not dereference it.
    if (withInstant) {
      auto instant = std::make_unique<TestInstantModule>(kInstantId, log);
      instantModule = instant.get();
      setInstantTrackingPluginModule(std::move(instant));
    }
  }
  TestModule<sdk::ImageTrackingPluginModule>* imageModule = nullptr;
  TestInstantModule* instantModule = nullptr;
};

class MotionModule : public sdk::PlatformDeviceMotionModule {
 public:
  explicit MotionModule(CallLog& log) : log_(log) {}
  void connect() override { doConnect(); }
  void disconnect() override { doDisconnect(); }
  void setupRotation() override { log_.add("sensor.setup"); }
  // The callback is dropped without being called, here and in stopRotation(); the log entry is the
  // only effect.
  void startRotation(std::function<void(bool)>) override { log_.add("sensor.start"); }
  void stopRotation(std::function<void(bool)>) override { log_.add("sensor.stop"); }
  void teardownRotation() override { log_.add("sensor.teardown"); }

 private:
  CallLog& log_;
};

// The services the computer-vision service works with, over a plugin manager without SDK.
class Worker : public ServiceManagerWorker {
 public:
  Worker(PluginManagerInternal& plugins, std::shared_ptr<PlatformTrackingInterface> tracking,
         std::shared_ptr<UniversalDeviceMotionInterface> motion)
      : plugins_(plugins), tracking_(std::move(tracking)), motion_(std::move(motion)) {}
  Service* createService(const std::string& name, ServiceManager& owner) override {
    if (name == kCameraServiceName) return new CameraService(&owner, &plugins_, nullptr);
    if (name == kDeviceMotionServiceName)
      return new DeviceMotionService(&owner, &plugins_, motion_);
    if (name == kComputerVisionServiceName) {
      return new ComputerVisionService(&owner, &plugins_, tracking_, nullptr, nullptr);
    }
    // Any other name yields null, so a service that asks for a further dependency needs a new
    // branch above.
    return nullptr;
  }

 private:
  PluginManagerInternal& plugins_;
  std::shared_ptr<PlatformTrackingInterface> tracking_;
  std::shared_ptr<UniversalDeviceMotionInterface> motion_;
};

class ComputerVisionServiceTest : public ::testing::Test {
 protected:
  ComputerVisionServiceTest() : motionModule_(log_) {
    // The interface is attached before connecting, and is passed as a bare pointer that motion_
    // keeps alive.
    motionModule_.attachInterface(motion_.get());
    motionModule_.connect();
  }
  ~ComputerVisionServiceTest() override {
    // Services go first, while the motion module is still connected and the plugins and worker
    // they were built with still exist.
    services_.deleteAllServices();
    motionModule_.disconnect();
  }

  // Registers the plugin, then the service (the order of the tracker manager).
  ComputerVisionService& start(std::shared_ptr<sdk::Plugin> plugin) {
    // A null plugin starts the service with no engine registered.
    if (plugin) {
      EXPECT_TRUE(plugins_.registerPlugin(plugin).succeeded());
    }
    EXPECT_TRUE(services_.registerService(kComputerVisionServiceName));
    // Drops what startup logged, so a test sees only the calls that follow start().
    log_.clear();
    return cv();
  }
  ComputerVisionService& cv() {
    // The result is dereferenced unchecked, so the service must be registered, normally through
    // start().
    return *dynamic_cast<ComputerVisionService*>(services_.getService(kComputerVisionServiceName));
  }
  CameraService* camera() {
    return dynamic_cast<CameraService*>(services_.getService(kCameraServiceName));
  }
  bool cameraObserves(ComputerVisionService& service) {
    // The cast picks the base that manages camera-service observers. camera() must not be null
    // here.
    return static_cast<common_code::ObserverManager<CameraServiceObserver>*>(camera())->hasObserver(
        &service);
  }
  std::size_t cameraObserverCount() {
    return static_cast<common_code::ObserverManager<CameraServiceObserver>*>(camera())
        ->observerCount();
  }
  DeviceMotionService* motion() {
    return dynamic_cast<DeviceMotionService*>(services_.getService(kDeviceMotionServiceName));
  }
  // With a null transform the frame is built by the constructor call that omits it, which lets a
  // test tell a frame without a transform from one with an identity matrix. The frame carries no
  // planes and its other values are the same on every call.
  void deliver(const sdk::Matrix4* transform) {
    const sdk::CameraFrameMetadata metadata(60.0f, sdk::Size<int>(4, 4), sdk::CameraPosition::Back,
                                            2, 1);
    std::vector<sdk::CameraFrame> frames;
    if (transform != nullptr) {
      frames.emplace_back(1, "test", sdk::CameraPosition::Back, 1, 0, metadata,
                          std::vector<sdk::CameraFramePlane>{}, *transform);
    } else {
      frames.emplace_back(1, "test", sdk::CameraPosition::Back, 1, 0, metadata,
                          std::vector<sdk::CameraFramePlane>{});
    }
    camera()->onCameraFrames(frames);
  }

  // Declared first, and so destroyed last, because the motion module keeps a reference to it.
  CallLog log_;
  std::shared_ptr<PlatformTrackingInterface> tracking_ =
      std::make_shared<PlatformTrackingInterface>();
  std::shared_ptr<UniversalDeviceMotionInterface> motion_ =
      std::make_shared<UniversalDeviceMotionInterface>();
  MotionModule motionModule_;
  PluginManagerInternal plugins_{nullptr, 0};
  Worker worker_{plugins_, tracking_, motion_};
  // Declared last so that it is destroyed before the worker it points to, and the worker before
  // the plugin manager it refers to.
  ServiceManager services_{&worker_};
};

}  // namespace zentavio::universal_sdk::computer_vision_service_test
