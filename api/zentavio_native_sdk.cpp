#include "api/zentavio_native_sdk.h"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "api/build_information.h"
#include "api/error.h"
#include "api/value_conversions.h"
#include "engine/foundation/logging/logging.h"
#include "platform/device_support.h"
#include "platform/system/main_view.h"

namespace zentavio::sdk::api {

using component::makeObject;
using component::Ref;
using platform::host::DisplayOrientation;

namespace {

// Tear-downs that cannot run where Close was called run on threads of their own; they are
// counted so that tests and the process's exit can wait for them.
class DeferredTeardowns {
 public:
  // Never destroyed: the exit hook below waits for the tear-downs instead.
  static DeferredTeardowns& instance() {
    static DeferredTeardowns* const teardowns = new DeferredTeardowns;
    return *teardowns;
  }

  template <typename Work>
  void run(Work work) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    std::thread([this, work = std::move(work)]() mutable {
      try {
        work();
      } catch (const std::exception& failure) {
        velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                           "Closing the SDK failed: %s", failure.what());
      }
      std::lock_guard lock(mutex_);
      --running_;
      changed_.notify_all();
    }).detach();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;  // guarded by mutex_
};

// The SDK objects of the process, by weak reference. When the process exits (return from main
// or exit()) while some still run, one hook closes them before the process-wide objects and
// the application's globals go: their camera and tick threads are joined while everything they
// use still exists, and the application's own final release later finds them closed.
class LiveSdkObjects {
 public:
  // Never destroyed: the exit hook reads it.
  static LiveSdkObjects& instance() {
    static LiveSdkObjects* const objects = new LiveSdkObjects;
    return *objects;
  }

  void add(ZentavioNativeSDK& sdk) {
    Ref<component::IWeakReference> weak;
    if (component::failed(sdk.GetWeakReference(weak.put()))) return;
    std::call_once(hookInstalled_, [] { std::atexit(closeAtExit); });
    std::lock_guard lock(mutex_);
    // Objects already gone leave their entries here.
    std::erase_if(objects_,
                  [](const Ref<component::IWeakReference>& entry) { return !resolve(entry); });
    objects_.push_back(std::move(weak));
  }

 private:
  static Ref<IZentavioNativeSDKPublicNonVirtuals> resolve(
      const Ref<component::IWeakReference>& weak) {
    Ref<IZentavioNativeSDKPublicNonVirtuals> sdk;
    if (component::failed(
            weak->Resolve(IZentavioNativeSDKPublicNonVirtuals::kIid, sdk.putVoid()))) {
      return nullptr;
    }
    return sdk;
  }

  static void closeAtExit() {
    std::vector<Ref<component::IWeakReference>> objects;
    {
      std::lock_guard lock(instance().mutex_);
      objects.swap(instance().objects_);
    }
    for (const Ref<component::IWeakReference>& weak : objects) {
      Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = resolve(weak);
      if (!sdk) continue;
      if (Ref<component::IClosable> closable = sdk.tryAs<component::IClosable>()) closable->Close();
    }
    DeferredTeardowns::instance().wait();
  }

  std::once_flag hookInstalled_;
  std::mutex mutex_;
  std::vector<Ref<component::IWeakReference>> objects_;  // guarded by mutex_
};

}  // namespace

Ref<ZentavioNativeSDK> ZentavioNativeSDK::create(
    platform::NativeMetadataOptions options,
    platform::NativeComponentInternal::ConfigureCallable configure) {
  Ref<ZentavioNativeSDK> sdk =
      makeObject<ZentavioNativeSDK>(std::move(options), std::move(configure));
  LiveSdkObjects::instance().add(*sdk.get());
  // The registration holds the object until it has run on the user-interface thread.
  if (std::shared_ptr<platform::host::MainView> view = platform::host::MainView::current()) {
    view->dispatcher()->runAsync([sdk] { sdk->registerOrientation(); });
  }
  return sdk;
}

Ref<ZentavioNativeSDK> ZentavioNativeSDK::createWithExternalRendering(
    const Ref<ExternalRenderingSystem>& system, platform::NativeMetadataOptions options) {
  if (!system) throw component::NullReferenceError();
  if (!system->deviceIsCurrent()) {
    velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                       "The external rendering system's device is not the current EGL context; "
                       "the SDK has no platform");
    return makeObject<ZentavioNativeSDK>(std::move(options), nullptr, false);
  }
  Ref<ZentavioNativeSDK> sdk =
      create(std::move(options), [system](platform::NativeComponentConfiguration& configuration) {
        system->setCoreSystem(configuration.createExternalRenderingSystem());
      });
  system->setComponent(sdk->component());
  return sdk;
}

Ref<ZentavioNativeSDK> ZentavioNativeSDK::createWithInternalRendering(
    const InternalRenderingParameters& parameters, platform::NativeMetadataOptions options) {
  const platform::NativeRenderingSurface surface = parameters.makeSurface();
  std::shared_ptr<InternalRenderingDataSource> dataSource = parameters.makeDataSource();
  return create(std::move(options),
                [surface, dataSource](platform::NativeComponentConfiguration& configuration) {
                  // The component keeps the system; this reference goes at once.
                  configuration.createInternalRenderingSystem(surface, dataSource);
                });
}

ZentavioNativeSDK::ZentavioNativeSDK(platform::NativeMetadataOptions options,
                                     platform::NativeComponentInternal::ConfigureCallable configure,
                                     bool withPlatform) {
  if (!withPlatform) return;
  component_ =
      std::make_shared<platform::NativeComponentInternal>(std::move(configure), std::move(options));
  sdk_ = std::make_unique<universal_sdk::ZentavioUniversalSDK>(component_, 0);
  cameraManager_ = CameraManager::create(component_->getCameraModule());
  trackerManager_ = makeObject<TrackerManager>(sdk_->getTrackerManager());
  pluginManager_ = makeObject<PluginManager>(&sdk_->getPluginManager());
}

int ZentavioNativeSDK::orientationAngle(DisplayOrientation current, DisplayOrientation native) {
  int angle = 0;
  switch (current) {
    case DisplayOrientation::Portrait:
      angle = 90;
      break;
    case DisplayOrientation::LandscapeFlipped:
      angle = 180;
      break;
    case DisplayOrientation::PortraitFlipped:
      angle = 270;
      break;
    default:
      break;
  }
  if (native == DisplayOrientation::Portrait) angle = (angle + 90) % 360;
  return angle;
}

void ZentavioNativeSDK::registerOrientation() {
  std::shared_ptr<platform::host::DisplayInformation> display =
      platform::host::DisplayInformation::getForCurrentView();
  if (!display) return;  // the SDK works without orientation notifications
  Ref<component::IWeakReference> weak;
  if (component::failed(GetWeakReference(weak.put()))) return;
  {
    std::lock_guard lock(orientationMutex_);
    if (isClosed()) return;
    display_ = display;
    orientationToken_ = display->addOrientationChanged(
        [weak](platform::host::DisplayInformation& changed) {
          Ref<IZentavioNativeSDKPublicNonVirtuals> self;
          if (component::failed(
                  weak->Resolve(IZentavioNativeSDKPublicNonVirtuals::kIid, self.putVoid())) ||
              !self) {
            return;
          }
          static_cast<ZentavioNativeSDK*>(self.get())->onOrientationChanged(changed);
        });
  }
  onOrientationChanged(*display);
}

void ZentavioNativeSDK::onOrientationChanged(platform::host::DisplayInformation& display) {
  std::shared_ptr<platform::NativeComponentInternal> component;
  {
    std::lock_guard lock(orientationMutex_);
    if (isClosed() || !component_) return;
    component = component_;
  }
  const int angle = orientationAngle(display.currentOrientation(), display.nativeOrientation());
  velmar::logMessage(velmar::LogLevel::Debug, velmar::LogCategory::Runtime,
                     "SDK::onOrientationChanged : %d", angle);
  component->getRuntimeModule()->cameraToSurfaceAngleChanged(static_cast<float>(angle));
}

HResult ZentavioNativeSDK::Start() {
  return invoke([&] { start(nullptr, nullptr); });
}

HResult ZentavioNativeSDK::StartWithHandler(StartHandler* handler) {
  return invoke([&] { start(handler, nullptr); });
}

HResult ZentavioNativeSDK::StartWithConfiguration(
    StartHandler* handler, IStartupConfigurationPublicNonVirtuals* configuration) {
  return invoke([&] { start(handler, configuration); });
}

void ZentavioNativeSDK::start(StartHandler* handler,
                              IStartupConfigurationPublicNonVirtuals* configuration) {
  waitForPendingStop();
  std::lock_guard lock(lifecycleMutex_);
  if (isClosed()) throw component::ObjectDisposedError();
  if (!sdk_) {
    // Made without a platform: nothing can start.
    if (handler != nullptr) {
      Ref<IErrorPublicNonVirtuals> error = makeError(sdk::Error(
          1, "com.zentavio.sdk", "The SDK has no platform: its rendering device was not usable"));
      component::check(handler->Invoke(false, error.get()));
    }
    return;
  }
  bool cameraServiceEnabled = false;
  if (configuration != nullptr) {
    CameraPosition position = CameraPosition::Unspecified;
    CameraResolution resolution = CameraResolution::Resolution640x480;
    component::check(configuration->get_CameraPosition(&position));
    component::check(configuration->get_CameraResolution(&resolution));
    component::check(configuration->get_CameraServiceEnabled(&cameraServiceEnabled));
    const platform::CameraResolution coreResolution = toCoreCameraResolution(resolution);
    platform::NativeCameraModuleInternal* camera = component_->getCameraModule();
    camera->setCameraPosition(toCoreCameraPosition(position));
    camera->setCameraResolution(coreResolution);
  }
  Ref<StartHandler> held(handler);
  HResult handlerResult = component::S_OK;
  sdk_->start(
      [configuration, cameraServiceEnabled](sdk::StartupConfiguration& core) {
        if (configuration != nullptr) core.setCameraServiceEnabled(cameraServiceEnabled);
      },
      [&held, &handlerResult](bool success, std::unique_ptr<sdk::Error> error) {
        if (!held) return;
        Ref<IErrorPublicNonVirtuals> wrapped = error ? makeError(*error) : Ref<IErrorPublicNonVirtuals>();
        handlerResult = held->Invoke(success, wrapped.get());
      });
  // The handler's failure becomes this call's, once the core is done with its start.
  component::check(handlerResult);
}

HResult ZentavioNativeSDK::Stop() {
  return invoke([&] {
    const std::shared_ptr<platform::NativeComponentInternal> current = component();
    if (current && current->isInsideTick()) {
      stopAfterTick(current);
      return;
    }
    waitForPendingStop();
    std::lock_guard lock(lifecycleMutex_);
    stopCore();
  });
}

void ZentavioNativeSDK::stopAfterTick(
    const std::shared_ptr<platform::NativeComponentInternal>& component) {
  // The core cannot stop under its own update, and the camera's stop would wait for this very
  // frame. The lifecycle lock is not taken here: a tick holds locks that Start takes under it.
  {
    std::lock_guard lock(stopMutex_);
    if (stopPending_) return;
    stopPending_ = true;
  }
  component->suspendTicks();
  // Written only by Close, which on another thread waits for this tick to end first.
  if (trackerManager_) trackerManager_->holdEvents();
  DeferredTeardowns::instance().run([self = Ref<ZentavioNativeSDK>(this), component]() mutable {
    self->finishStopAfterTick(component);
    self = nullptr;  // a final release happens here, before the tear-down counts as done
  });
}

void ZentavioNativeSDK::finishStopAfterTick(
    const std::shared_ptr<platform::NativeComponentInternal>& component) {
  component->suspendTicks();  // returns once the stopping tick has ended
  {
    std::lock_guard lock(lifecycleMutex_);
    // A Close meanwhile has stopped the core and taken it.
    if (sdk_ && component_ == component) {
      sdk_->stop();
      if (trackerManager_) trackerManager_->releaseEvents();
      component->resumeTicks();
    }
  }
  std::lock_guard lock(stopMutex_);
  stopPending_ = false;
  stopFinished_.notify_all();
}

void ZentavioNativeSDK::waitForPendingStop() {
  const std::shared_ptr<platform::NativeComponentInternal> current = component();
  if (current && current->isInsideTick()) return;
  std::unique_lock lock(stopMutex_);
  stopFinished_.wait(lock, [this] { return !stopPending_; });
}

void ZentavioNativeSDK::stopCore() {
  // Also inside a start's handler: the core runs that stop once its start has finished.
  if (!sdk_) return;
  // The core's stop waits for the camera's frame in progress while holding locks the frame's
  // tick would need: no tick starts meanwhile.
  component_->suspendTicks();
  sdk_->stop();
  component_->resumeTicks();
}

HResult ZentavioNativeSDK::get_IsRunning(bool* running) {
  return get(running, [this] {
    {
      std::lock_guard lock(stopMutex_);
      if (stopPending_) return false;
    }
    std::lock_guard lock(lifecycleMutex_);
    return sdk_ && sdk_->isRunning();
  });
}

HResult ZentavioNativeSDK::get_TrackerManager(ITrackerManagerPublicNonVirtuals** manager) {
  return get(manager, [this] {
    std::lock_guard lock(lifecycleMutex_);
    return Ref<ITrackerManagerPublicNonVirtuals>(trackerManager_);
  });
}

HResult ZentavioNativeSDK::get_CameraManager(ICameraManagerPublicNonVirtuals** manager) {
  return get(manager, [this] {
    std::lock_guard lock(lifecycleMutex_);
    return Ref<ICameraManagerPublicNonVirtuals>(cameraManager_);
  });
}

HResult ZentavioNativeSDK::get_PluginManager(IPluginManagerPublicNonVirtuals** manager) {
  return get(manager, [this] {
    std::lock_guard lock(lifecycleMutex_);
    return Ref<IPluginManagerPublicNonVirtuals>(pluginManager_);
  });
}

std::shared_ptr<platform::NativeComponentInternal> ZentavioNativeSDK::component() const {
  std::lock_guard lock(orientationMutex_);
  return component_;
}

void ZentavioNativeSDK::close() {
  // A tick holds the plugin manager's lock, which Start takes under the lifecycle lock: on the
  // tick's thread the lifecycle lock is only tried. When another thread holds it, the close
  // runs again once this tick has ended.
  std::unique_lock lock(lifecycleMutex_, std::defer_lock);
  const std::shared_ptr<platform::NativeComponentInternal> current = component();
  if (current && current->isInsideTick()) {
    if (!lock.try_lock()) {
      current->suspendTicks();
      DeferredTeardowns::instance().run([self = Ref<ZentavioNativeSDK>(this)] { self->close(); });
      return;
    }
  } else {
    lock.lock();
  }
  std::shared_ptr<platform::host::DisplayInformation> display;
  platform::host::EventToken token = 0;
  {
    std::lock_guard orientation(orientationMutex_);
    display = display_;
    token = std::exchange(orientationToken_, 0);
  }
  // Waits for a change in progress (which sees the object closed), unless called from it.
  if (display && token != 0) display->removeOrientationChanged(token);
  if (component_ && component_->isInsideTick()) {
    closeAfterTick();
    return;
  }
  stopCore();
  if (component_) component_->suspendTicks();
  // The camera's stop completes on the dispatcher; a camera the application opened without
  // starting the SDK is stopped here. Nothing of the core may run once it goes.
  if (component_) component_->stopCameraAndWaitUntilQuiet();
  {
    std::lock_guard orientation(orientationMutex_);
    display_.reset();
  }
  // The application may still hold the managers; they must not reach the core once it goes.
  if (pluginManager_) pluginManager_->close();
  pluginManager_ = nullptr;
  if (trackerManager_) trackerManager_->close();
  trackerManager_ = nullptr;
  cameraManager_ = nullptr;
  std::shared_ptr<platform::NativeComponentInternal> component;
  {
    std::lock_guard orientation(orientationMutex_);
    component = std::move(component_);
  }
  component.reset();
  sdk_.reset();
}

void ZentavioNativeSDK::closeAfterTick() {
  // A handler of the frame's events closes the SDK: the core cannot stop or go under its own
  // update, and the camera's stop would wait for this very frame. No tick starts from here
  // and the trackers raise nothing more; the rest waits on its own thread for this tick's end.
  component_->suspendTicks();
  // A call in progress on the managers may wait for the core's locks this tick holds: the
  // managers are closed here only when free, and again once the tick has ended.
  if (trackerManager_) trackerManager_->tryClose();
  if (pluginManager_) pluginManager_->tryClose();
  std::shared_ptr<platform::NativeComponentInternal> component;
  {
    std::lock_guard orientation(orientationMutex_);
    display_.reset();
    component = std::move(component_);
  }
  DeferredTeardowns::instance().run(
      [sdk = std::move(sdk_), component = std::move(component),
       cameraManager = std::move(cameraManager_), trackerManager = std::move(trackerManager_),
       pluginManager = std::move(pluginManager_)]() mutable {
        component->suspendTicks();  // returns once the closing tick has ended
        if (trackerManager) trackerManager->close();
        if (pluginManager) pluginManager->close();
        sdk->stop();
        component->stopCameraAndWaitUntilQuiet();
        pluginManager = nullptr;
        trackerManager = nullptr;
        cameraManager = nullptr;
        component.reset();
        sdk.reset();
      });
}

void ZentavioNativeSDK::waitForDeferredTeardowns() { DeferredTeardowns::instance().wait(); }

Ref<IInspectable> ZentavioNativeSDKActivationFactory::activate() {
  Ref<ZentavioNativeSDK> sdk = ZentavioNativeSDK::create();
  return Ref<IInspectable>(sdk->inspectable());
}

HResult ZentavioNativeSDKActivationFactory::CreateWithExternalRenderingSystem(
    IExternalRenderingSystemPublicNonVirtuals* system, IZentavioNativeSDKPublicNonVirtuals** sdk) {
  return get(sdk, [&] {
    auto* ours = dynamic_cast<ExternalRenderingSystem*>(system);
    if (ours == nullptr) throw component::InvalidArgumentError();
    return Ref<IZentavioNativeSDKPublicNonVirtuals>(
        ZentavioNativeSDK::createWithExternalRendering(Ref<ExternalRenderingSystem>(ours)));
  });
}

HResult ZentavioNativeSDKActivationFactory::CreateWithInternalRenderingParameters(
    IInternalRenderingParametersPublicNonVirtuals* parameters,
    IZentavioNativeSDKPublicNonVirtuals** sdk) {
  return get(sdk, [&] {
    auto* ours = dynamic_cast<InternalRenderingParameters*>(parameters);
    if (ours == nullptr) throw component::InvalidArgumentError();
    return Ref<IZentavioNativeSDKPublicNonVirtuals>(
        ZentavioNativeSDK::createWithInternalRendering(*ours));
  });
}

HResult ZentavioNativeSDKActivationFactory::get_BuildInformation(
    IBuildInformationPublicNonVirtuals** information) {
  return get(information, [] {
    const sdk::BuildInformation& core = universal_sdk::ZentavioUniversalSDK::getBuildInformation();
    using component::toRuntimeString;
    return Ref<IBuildInformationPublicNonVirtuals>(makeObject<BuildInformation>(
        toRuntimeString(core.getBuildConfiguration()), toRuntimeString(core.getBuildNumber()),
        toRuntimeString(core.getBuildDate()), toRuntimeString(core.toJson())));
  });
}

HResult ZentavioNativeSDKActivationFactory::QueryDeviceSupport(
    uint32_t features, DeviceSupportingFeatureHandler* handler) {
  return invoke([&] {
    if (handler == nullptr) throw component::InvalidArgumentError();
    platform::DeviceSupportFeatures coreFeatures;
    for (const uint32_t bit : {1u, 2u, 4u, 8u}) {
      if ((features & bit) != 0) coreFeatures |= bit;
    }
    Ref<DeviceSupportingFeatureHandler> held(handler);
    platform::queryDeviceSupport(coreFeatures, [held](sdk::CallStatus status) {
      Ref<IErrorPublicNonVirtuals> error = makeError(status.error);
      const HResult result = held->Invoke(status.succeeded(), error.get());
      if (component::failed(result)) {
        velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                           "DeviceSupportingFeatureHandler failed with 0x%08X",
                           static_cast<uint32_t>(result));
      }
    });
  });
}

}  // namespace zentavio::sdk::api
