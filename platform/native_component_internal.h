#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/camera/native_camera_module_internal.h"
#include "platform/native_device_motion_module_internal.h"
#include "platform/native_metadata_module.h"
#include "platform/native_runtime_module.h"
#include "platform/rendering/native_rendering_module_internal.h"
#include "platform/rendering/rendering_system_internal.h"
#include "sdk/core/platform_component.h"
#include "sdk/core/platform_rendering_module.h"
#include "sdk/core/platform_tracking_module.h"
#include "sdk/core/types/call_status.h"
#include "sdk/core/types/camera_frame.h"

namespace zentavio::platform {

// What the application's configure callable receives while the component is built: it makes
// the rendering system. Each creation replaces the system made before; only the last one
// reaches the rendering module. Without one the SDK runs without rendering (frames make ticks).
class NativeComponentConfiguration {
 public:
  virtual ~NativeComponentConfiguration() = default;
  // Draws into the context current on the calling thread; the application makes the ticks.
  virtual std::shared_ptr<ExternalGlRenderingSystem> createExternalRenderingSystem() = 0;
  // Owns a context on the surface and a render loop that makes the ticks. Throws
  // RenderingUnavailableError (kept system unchanged) when no EGL display or context can be had.
  virtual std::shared_ptr<InternalGlRenderingSystem> createInternalRenderingSystem(
      const NativeRenderingSurface& surface,
      std::shared_ptr<InternalGlRenderingDataSource> dataSource) = 0;
};

// The resource module of this platform: holds nothing, built and destroyed with the component
// and never handed out.
class NativeResourceModule : public sdk::PlatformModule {
 public:
  void connect() override {}
  void disconnect() override {}
};

// The platform component: builds and owns the platform's modules (metadata, runtime, tracking,
// resource, camera, rendering, device motion, in this order), wires them to the core when the
// SDK object connects it, and routes plugins' camera frames into the camera module.
//
// While nothing draws (no rendering system), the component is its own clock: after every frame
// the camera module or a plugin's frame-input module delivered, the delivering thread runs one
// tick (the runtime module's update, then its render). A frame's events are raised on its camera
// thread, after the frame went to the core and before the next one is taken. With a rendering
// system, frames go into the rendering module's frame ring and make no ticks: the internal
// system's render loop or the application (external system) makes them, and they count as the
// component's ticks all the same (suspendTicks, isInsideTick). waitUntilQuiet lets the SDK
// object wait until the camera has stopped and no delivery or tick is in flight.
//
// Threads: built, connected and told of plugins on the application's thread; frames and ticks
// on capture or plugin threads. Made with std::make_shared only (the SDK object and the core
// share it).
class NativeComponentInternal : public sdk::ZentavioPlatformComponent {
 public:
  using ConfigureCallable = std::function<void(NativeComponentConfiguration&)>;

  // Starts the main view when none runs. An empty callable is not called; a callable that
  // throws makes the construction fail with its exception.
  explicit NativeComponentInternal(ConfigureCallable configure,
                                   NativeMetadataOptions metadataOptions = {});
  // Destroys rendering, camera, its share of device motion, resource, then metadata (which
  // records the instantiation).
  ~NativeComponentInternal() override;
  NativeComponentInternal(const NativeComponentInternal&) = delete;
  NativeComponentInternal& operator=(const NativeComponentInternal&) = delete;

  sdk::PlatformMetadataModule* getMetadataModule() override { return &metadataModule_; }
  const sdk::PlatformMetadataModule* getMetadataModule() const { return &metadataModule_; }
  sdk::PlatformRuntimeModule* getRuntimeModule() override { return &runtimeModule_; }
  const sdk::PlatformRuntimeModule* getRuntimeModule() const { return &runtimeModule_; }
  // The camera module itself, so the public layer can use its camera operations.
  NativeCameraModuleInternal* getCameraModule() override { return cameraModule_.get(); }
  const NativeCameraModuleInternal* getCameraModule() const { return cameraModule_.get(); }
  sdk::PlatformTrackingModule* getTrackingModule() override { return &trackingModule_; }
  const sdk::PlatformTrackingModule* getTrackingModule() const { return &trackingModule_; }
  sdk::PlatformRenderingModule* getRenderingModule() override { return renderingModule_.get(); }
  const sdk::PlatformRenderingModule* getRenderingModule() const { return renderingModule_.get(); }
  // Always null on this platform.
  sdk::PlatformModule* getResourceModule() { return nullptr; }
  const sdk::PlatformModule* getResourceModule() const { return nullptr; }
  sdk::PlatformDeviceMotionModule* getDeviceMotionModule() override {
    return deviceMotionModule_.get();
  }
  const sdk::PlatformDeviceMotionModule* getDeviceMotionModule() const {
    return deviceMotionModule_.get();
  }
  // A share of the device-motion module, which lives on while one is held.
  std::shared_ptr<NativeDeviceMotionModuleInternal> shareDeviceMotionModule() const {
    return deviceMotionModule_;
  }

  // Binds the component's start and teardown on the runtime interface and its frame handlers
  // on the camera interface, then connects metadata, runtime, camera, tracking, rendering and
  // device motion.
  void connect(universal_sdk::PlatformRuntimeInterface& runtimeInterface,
               universal_sdk::UniversalCameraInterface& cameraInterface) override;
  // Disconnects the modules in reverse order and unbinds the component's handlers.
  void disconnect(universal_sdk::PlatformRuntimeInterface& runtimeInterface) override;

  // A plugin's frame-input module delivers into the camera module's frame processing, each
  // frame with one tick, and its camera-to-surface angle reaches the runtime module.
  void pluginAdded(sdk::Plugin& plugin) override;
  // Unbinds the frame-input module's handlers (the plugin may outlive the component).
  void pluginRemoved(sdk::Plugin& plugin) override;
  void pluginEnabled(sdk::Plugin& plugin) override;
  void pluginDisabled(sdk::Plugin& plugin) override;

  // With a rendering system the frame goes into the rendering module's frame ring.
  virtual void onCameraFrame(const sdk::ManagedCameraFrame& frame);
  virtual void onCameraFrames(std::vector<sdk::ManagedCameraFrame>& frames);
  // Always succeeds.
  virtual sdk::CallStatus onRuntimeStart();
  virtual void onRuntimeTeardown();

  // False while nothing draws; frames then make ticks.
  bool hasRenderingSystem() const { return renderingSystem_ != nullptr; }
  const std::shared_ptr<RenderingSystemInternal>& getRenderingSystem() const {
    return renderingSystem_;
  }
  // Stops drawing camera frames; changes nothing while nothing draws.
  void disableCameraFrameRendering();

  // Waits until the camera module is idle and no delivery or tick is in flight. From inside
  // a tick (a handler of the frame's events) it returns at once: the tick itself is in flight.
  void waitUntilQuiet();
  // Frames make no ticks from suspendTicks until resumeTicks. suspendTicks returns once no
  // tick is in flight (at once from inside a tick). The SDK object suspends them around the
  // core's stop: the stop waits for the camera's frame in progress while it holds core locks
  // that a tick needs.
  void suspendTicks();
  void resumeTicks();
  // Stops a camera that still starts or runs (one the application opened without starting
  // the SDK), then waits until quiet.
  void stopCameraAndWaitUntilQuiet();
  // True on the thread of this component's tick in progress (a handler of the frame's events).
  bool isInsideTick() const;
  // Ticks run so far (for tests).
  int64_t tickCount() const { return tickCount_.load(); }

 private:
  // One update and one render of the runtime module on the delivering thread.
  void tick();
  // Runs `body` as one tick of this component (skipped while ticks are suspended).
  void runTick(const std::function<void()>& body);
  void deliverPluginFrame(sdk::CameraFrame& frame);

  // Members in construction order; destroyed as the destructor says.
  NativeMetadataModule metadataModule_;
  NativeRuntimeModule runtimeModule_;
  sdk::PlatformTrackingModule trackingModule_;
  NativeResourceModule resourceModule_;
  std::shared_ptr<NativeDeviceMotionModuleInternal> deviceMotionModule_;
  std::unique_ptr<NativeCameraModuleInternal> cameraModule_;
  std::shared_ptr<RenderingSystemInternal> renderingSystem_;  // empty while nothing draws
  std::unique_ptr<NativeRenderingModuleInternal> renderingModule_;

  universal_sdk::UniversalCameraInterface* cameraInterface_ = nullptr;  // not owned, connected

  std::atomic<int64_t> tickCount_{0};
  std::mutex quietMutex_;
  std::condition_variable quietChanged_;
  int ticksInFlight_ = 0;  // guarded by quietMutex_
  bool ticksSuspended_ = false;  // guarded by quietMutex_
};

}  // namespace zentavio::platform
