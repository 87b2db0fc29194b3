#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "api/camera_manager.h"
#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "api/external_rendering_system.h"
#include "api/internal_rendering_parameters.h"
#include "api/native_sdk_interface.h"
#include "api/plugin_manager.h"
#include "api/tracker_manager.h"
#include "platform/native_component_internal.h"
#include "platform/system/display_information.h"
#include "sdk/runtime/zentavio_universal_sdk.h"

namespace zentavio::sdk::api {

// The object an application brings the SDK up with: it makes the platform component, the core
// SDK object over it and the public camera and plugin managers, starts and stops the SDK and
// tells the core how the display is turned. Nothing is drawn: frames make the SDK's ticks.
//
// Start, Stop and Close run on any thread, one at a time (a recursive lock, so a start
// handler may call Stop). Close (also run by the final release) stops a running SDK, waits
// until the camera has stopped and no frame or tick is in flight, and only then releases the
// managers, the component and the core. The display's orientation is followed on the main
// view's dispatcher: the registration queued by the constructor, and every change, do
// nothing once the object is closed.
class ZentavioNativeSDK final
    : public component::RuntimeClass<ZentavioNativeSDK, IZentavioNativeSDKPublicNonVirtuals,
                                     component::IClosable> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kZentavioNativeSDKClassName;

  // A new SDK object; the metadata options choose where the platform's settings live, the
  // configure callable makes the rendering system (none: nothing is drawn).
  static component::Ref<ZentavioNativeSDK> create(
      platform::NativeMetadataOptions options = {},
      platform::NativeComponentInternal::ConfigureCallable configure = nullptr);
  // The application draws with its own context, which must be current on the calling thread;
  // when it is not, the SDK object has no platform and no core: Start reports the failure to
  // its handler, the managers are null.
  static component::Ref<ZentavioNativeSDK> createWithExternalRendering(
      const component::Ref<ExternalRenderingSystem>& system,
      platform::NativeMetadataOptions options = {});
  // The SDK draws on the parameters' surface and calls the application back. Throws
  // InvalidArgumentError for an unusable surface and RenderingUnavailableError without EGL.
  static component::Ref<ZentavioNativeSDK> createWithInternalRendering(
      const InternalRenderingParameters& parameters, platform::NativeMetadataOptions options = {});

  // Use create. Without a platform, nothing of the core is made.
  ZentavioNativeSDK(platform::NativeMetadataOptions options,
                    platform::NativeComponentInternal::ConfigureCallable configure,
                    bool withPlatform = true);

  HResult Start() override;
  HResult StartWithHandler(StartHandler* handler) override;
  HResult StartWithConfiguration(StartHandler* handler,
                                 IStartupConfigurationPublicNonVirtuals* configuration) override;
  HResult Stop() override;
  HResult get_IsRunning(bool* running) override;
  HResult get_TrackerManager(ITrackerManagerPublicNonVirtuals** manager) override;
  HResult get_CameraManager(ICameraManagerPublicNonVirtuals** manager) override;
  HResult get_PluginManager(IPluginManagerPublicNonVirtuals** manager) override;
  HResult Close() override { return closeEntry(); }
  void close();

  // The display's orientation changed (main view's dispatcher).
  void onOrientationChanged(platform::host::DisplayInformation& display);

  // The rotation of a display's current orientation against the camera, in degrees.
  static int orientationAngle(platform::host::DisplayOrientation current,
                              platform::host::DisplayOrientation native);

  // Waits until every tear-down that a Close inside a frame's tick handed to a thread of its
  // own has finished (tests; also run at process exit).
  static void waitForDeferredTeardowns();

  // For tests: the platform component (null once closed).
  std::shared_ptr<platform::NativeComponentInternal> component() const;

 private:
  void start(StartHandler* handler, IStartupConfigurationPublicNonVirtuals* configuration);
  // Close from inside a frame's tick: the tear-down moves to a thread that waits for its end.
  void closeAfterTick();
  // The core's stop with the frames' ticks held off.
  void stopCore();
  // Stop on a frame's tick: the trackers fall silent and no tick starts; the core's stop runs
  // on a thread of its own once the tick has ended.
  void stopAfterTick(const std::shared_ptr<platform::NativeComponentInternal>& component);
  void finishStopAfterTick(const std::shared_ptr<platform::NativeComponentInternal>& component);
  // Returns once no stop made on a tick is pending (at once on a tick: it would wait for itself).
  void waitForPendingStop();
  // On the main view's dispatcher: takes the display and follows its orientation.
  void registerOrientation();

  std::recursive_mutex lifecycleMutex_;  // serialises Start, Stop and Close
  std::unique_ptr<universal_sdk::ZentavioUniversalSDK> sdk_;
  std::shared_ptr<platform::NativeComponentInternal> component_;
  component::Ref<CameraManager> cameraManager_;
  component::Ref<TrackerManager> trackerManager_;
  component::Ref<PluginManager> pluginManager_;

  std::mutex stopMutex_;
  std::condition_variable stopFinished_;
  bool stopPending_ = false;  // guarded by stopMutex_

  mutable std::mutex orientationMutex_;  // guards the display, its token and component_ reads
  std::shared_ptr<platform::host::DisplayInformation> display_;
  platform::host::EventToken orientationToken_ = 0;
};

class ZentavioNativeSDKActivationFactory final
    : public component::ActivationFactory<ZentavioNativeSDKActivationFactory,
                                          IZentavioNativeSDKFactory, IZentavioNativeSDKStatics> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__ZentavioNativeSDKActivationFactory";

  // A new SDK object that draws nothing.
  component::Ref<IInspectable> activate();
  // E_INVALIDARG for a system or parameters that are not this component's objects.
  HResult CreateWithExternalRenderingSystem(IExternalRenderingSystemPublicNonVirtuals* system,
                                            IZentavioNativeSDKPublicNonVirtuals** sdk) override;
  HResult CreateWithInternalRenderingParameters(
      IInternalRenderingParametersPublicNonVirtuals* parameters,
      IZentavioNativeSDKPublicNonVirtuals** sdk) override;

  HResult get_BuildInformation(IBuildInformationPublicNonVirtuals** information) override;
  HResult QueryDeviceSupport(uint32_t features, DeviceSupportingFeatureHandler* handler) override;
};

}  // namespace zentavio::sdk::api
