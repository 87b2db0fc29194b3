/*
 * Wires a real CameraService to a fake platform, so that a test can drive the service and check
 * what reached the camera module, the plugins and the observers. The rig's worker holds the plugin
 * manager and camera interface, and builds the service from them when the service manager asks for
 * the camera name. Frames can be supplied through a plugin's input module, and the recording
 * observer keeps what the service delivers. Tear-down starts with the services, while the objects
 * they use still exist.
 */
#pragma once

// The camera service's test harness: a recording camera module and a plugin manager, worker
// and service manager to run the service with.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/camera_service.h"
#include "sdk/core/platform_runtime_interface.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/plugin_test_support.h"
#include "sdk/core/service_manager.h"
#include "sdk/core/service_names.h"
#include "sdk/core/universal_camera_interface.h"

namespace zentavio::universal_sdk::camera_service_test {

using sdk::CameraFrame;
using sdk::ManagedCameraFrame;
using sdk::Size;
using sdk::testing::CallLog;
using sdk::testing::Completion;
using sdk::testing::FakePlatformComponent;
using sdk::testing::makeTestFrame;
using sdk::testing::RecordingPlugin;
using sdk::testing::TestPluginDelegate;

// Creates the camera service over the rig's plugin manager and camera interface.
class CameraServiceWorker : public ServiceManagerWorker {
 public:
  CameraServiceWorker(PluginManagerInternal* plugins,
                      std::shared_ptr<UniversalCameraInterface> camera)
      : plugins_(plugins), camera_(std::move(camera)) {}
  Service* createService(const std::string& name, ServiceManager& owner) override {
    // A null result refuses any other name, so the camera service is the one service this worker
    // can build.
    if (name != kCameraServiceName) return nullptr;
    return new CameraService(&owner, plugins_, camera_);
  }

 private:
  // Borrowed: the rig declares its plugin manager before the worker, so it is destroyed after it.
  PluginManagerInternal* plugins_;
  std::shared_ptr<UniversalCameraInterface> camera_;
};

// Records each delivery as a list of frame kinds and keeps a copy of each frame past the callback.
// The retain flag decides whether retainData is called on a frame before it is copied.
class RecordingCameraObserver : public CameraServiceObserver {
 public:
  explicit RecordingCameraObserver(bool retain) : retain_(retain) {}
  void cameraFramesAvailable(std::vector<ManagedCameraFrame>& frames) override {
    std::vector<int32_t> kinds;
    for (ManagedCameraFrame& frame : frames) {
      kinds.push_back(frame.getFrameKind());
      if (retain_) frame.retainData();
      kept.push_back(frame);
    }
    // An empty delivery still adds an empty list, so deliveries.size() counts the callbacks.
    deliveries.push_back(kinds);
  }
  std::vector<std::vector<int32_t>> deliveries;  // frame kinds of each delivery
  // Flat across deliveries: one of two frames and one of a single frame leave three entries.
  std::vector<ManagedCameraFrame> kept;

 private:
  bool retain_;
};

class TestInputModule : public sdk::CameraFrameInputPluginModule {
 public:
  // Only counts the request; the test itself decides when frames arrive, through notifyService.
  void startFrameInput() override { ++started; }
  void frameInputFailed(const sdk::Error& error) override { failures.push_back(error.getCode()); }
  using sdk::CameraFrameInputPluginModule::notifyService;

  // Atomic, so a test may read the count while another thread calls startFrameInput.
  std::atomic<int> started{0};
  std::vector<int32_t> failures;
};

// The SDK object's camera wiring over the fake platform: the runtime and camera interfaces
// attached to the platform's modules, the plugin manager watching the service manager, the
// "camera" service registered through the service manager.
struct CameraRig {
  CameraRig() {
    platform.runtime().attachInterface(&runtime);
    *platform.runtime().getRuntimeParameters() =
        sdk::RuntimeParameters(&runtime.getRuntimeParameters());
    platform.camera().attachInterface(camera.get());
    *platform.camera().getCameraParameters() =
        sdk::CameraParameters(camera->getCameraParametersInternal());
    // Both interfaces are attached and their parameters filled in before the platform connects.
    platform.connect(runtime, *camera);
    services.addObserver(&plugins);
  }
  ~CameraRig() {
    // Member destructors run only after this body, so the plugin manager is still observing and
    // the platform is still connected while the services go.
    services.deleteAllServices();
    services.removeObserver(&plugins);
    platform.disconnect(runtime);
  }

  CameraService& registerCamera() {
    EXPECT_TRUE(services.registerService(kCameraServiceName));
    return *service();
  }
  CameraService* service() {
    // Null when no such service is registered, since dynamic_cast passes a null pointer through.
    return dynamic_cast<CameraService*>(services.getService(kCameraServiceName));
  }
  sdk::testing::FakeCameraModule& cameraModule() { return platform.camera(); }
  std::vector<std::string> cameraEvents() {
    std::vector<std::string> events;
    for (const std::string& e : platform.log().events()) {
      // Searching backwards from position 0 can match only there, so this is a prefix test.
      if (e.rfind("camera.", 0) == 0 && e != "camera.connect" && e != "camera.disconnect") {
        events.push_back(e);
      }
    }
    return events;
  }
  // A registered plugin that supplies frames through `module`.
  std::shared_ptr<RecordingPlugin> registerInputPlugin(TestInputModule*& module) {
    auto plugin = std::make_shared<RecordingPlugin>("input", log);
    auto input = std::make_unique<TestInputModule>();
    // Taken before the move empties `input`; the pointer is valid only while the plugin keeps the
    // module.
    module = input.get();
    plugin->setCameraFrameInputPluginModule(std::move(input));
    EXPECT_TRUE(plugins.registerPlugin(plugin).succeeded());
    return plugin;
  }

  // Members are built in this order and destroyed in reverse. Each is handed pointers to earlier
  // ones (platform to runtime and camera, plugins to worker, worker to services), so reordering
  // them would pass on objects not yet built.
  FakePlatformComponent platform;
  PlatformRuntimeInterface runtime{&platform, nullptr};
  std::shared_ptr<UniversalCameraInterface> camera =
      std::make_shared<UniversalCameraInterface>(&platform);
  CallLog log;
  TestPluginDelegate delegate;
  PluginManagerInternal plugins{&delegate, 0};
  CameraServiceWorker worker{&plugins, camera};
  ServiceManager services{&worker};
};

}  // namespace zentavio::universal_sdk::camera_service_test
