#include "api/zentavio_native_sdk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "api/api_test_support.h"
#include "api/component/delegate.h"
#include "api/component/module.h"
#include "api/image_target.h"
#include "api/image_tracker.h"
#include "api/startup_configuration.h"
#include "engine/foundation/logging/logging.h"
#include "platform/device_support.h"
#include "platform/system/display_information.h"
#include "platform/system/main_view.h"
#include "platform/system/operation_gates.h"
#include "sdk/core/build_information.h"
#include "sdk/core/plugin.h"
#include "sdk/runtime/zentavio_universal_sdk.h"
#include "sdk/trackers/image_target_internal.h"

namespace zentavio::sdk::api {
namespace {

using component::IActivationFactory;
using component::makeDelegate;
using component::makeObject;
using component::Ref;
using component::RO_E_CLOSED;
using component::S_OK;
using component::String;
using platform::host::DisplayInformation;
using platform::host::DisplayOrientation;
using platform::host::nv12Format;
using testing::install;
using testing::lockStepDevice;
using testing::Waitable;

const bool kEnvironment = testing::installApplicationDataEnvironment();

Ref<IActivationFactory> sdkFactory() {
  Ref<IActivationFactory> factory;
  EXPECT_EQ(component::Module::getActivationFactory(kZentavioNativeSDKClassName, factory.put()),
            S_OK);
  return factory;
}

// A new SDK object through its activation factory, as an application makes it.
Ref<IZentavioNativeSDKPublicNonVirtuals> activate() {
  Ref<component::IInspectable> instance;
  EXPECT_EQ(sdkFactory()->ActivateInstance(instance.put()), S_OK);
  return instance.as<IZentavioNativeSDKPublicNonVirtuals>();
}

ZentavioNativeSDK* implementation(const Ref<IZentavioNativeSDKPublicNonVirtuals>& sdk) {
  return static_cast<ZentavioNativeSDK*>(sdk.get());
}

Ref<IStartupConfigurationPublicNonVirtuals> newConfiguration() {
  Ref<IActivationFactory> factory;
  EXPECT_EQ(component::Module::getActivationFactory(kStartupConfigurationClassName, factory.put()),
            S_OK);
  Ref<component::IInspectable> instance;
  EXPECT_EQ(factory->ActivateInstance(instance.put()), S_OK);
  return instance.as<IStartupConfigurationPublicNonVirtuals>();
}

void drainDispatcher() {
  if (auto view = platform::host::MainView::current()) view->dispatcher()->runAsync([] {}).wait();
}

// A plugin that counts its per-frame calls and notes any that come after the test said stop.
class CountingPlugin : public sdk::Plugin {
 public:
  explicit CountingPlugin(std::atomic<bool>* closed) : Plugin("counting"), closed_(closed) {}
  void update() override { record(); }
  void cameraFramesAvailable(std::vector<ManagedCameraFrame>&) override { record(); }
  std::atomic<int> calls{0};
  std::atomic<int> late{0};

 private:
  void record() {
    calls.fetch_add(1);
    if (closed_->load()) late.fetch_add(1);
  }
  std::atomic<bool>* closed_;
};

class ApplicationPlugin final : public component::RuntimeClass<ApplicationPlugin, IApplicationPlugin> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = u"zentavio.test.ApplicationPlugin";
  explicit ApplicationPlugin(std::shared_ptr<sdk::Plugin> core) : core_(std::move(core)) {}
  HResult get_Identifier(StringHandle* identifier) override {
    return get(identifier, [] { return String(u"counting"); });
  }
  HResult get_CorePlugin(std::shared_ptr<sdk::Plugin>* plugin) override {
    return get(plugin, [this] { return core_; });
  }

 private:
  std::shared_ptr<sdk::Plugin> core_;
};

TEST(ZentavioNativeSDKConcurrency, CloseWhileFramesArriveLeavesNothingRunning) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    install(lockStepDevice("back", {nv12Format(640, 480)}));
    std::atomic<bool> closed{false};
    auto plugin = std::make_shared<CountingPlugin>(&closed);
    Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = activate();
    Ref<IPluginManagerPublicNonVirtuals> plugins;
    ASSERT_EQ(sdk->get_PluginManager(plugins.put()), S_OK);
    bool registered = false;
    Ref<IApplicationPlugin> application(makeObject<ApplicationPlugin>(plugin));
    ASSERT_EQ(plugins->RegisterPlugin(application.get(), &registered), S_OK);
    ASSERT_TRUE(registered);
    Ref<IStartupConfigurationPublicNonVirtuals> configuration = newConfiguration();
    ASSERT_EQ(configuration->put_CameraResolution(CameraResolution::Resolution640x480), S_OK);
    ASSERT_EQ(sdk->StartWithConfiguration(nullptr, configuration.get()), S_OK);
    std::shared_ptr<platform::NativeComponentInternal> component =
        implementation(sdk)->component();
    // A few frames into the run, or at once on odd rounds.
    while (round % 2 == 0 && component->tickCount() < 3) std::this_thread::yield();
    component.reset();
    ASSERT_EQ(sdk.tryAs<component::IClosable>()->Close(), S_OK);
    closed.store(true);
    plugins = nullptr;
    application = nullptr;
    sdk = nullptr;
    drainDispatcher();
    EXPECT_EQ(plugin->late.load(), 0);
    platform::host::CaptureDevices::removeAll();
  }
}


// Runs on the camera thread inside a frame's tick, as the handlers of tracker events do, and
// stops or closes the SDK from there on its first call; the call may also drop the last
// reference.
class ClosingPlugin final : public sdk::Plugin {
 public:
  enum class Action { Stop, Close, FinalRelease };
  ClosingPlugin() : Plugin("counting") {}
  void update() override {
    if (calls.fetch_add(1) > 0) {
      if (closeReturned.load()) late.fetch_add(1);
      return;
    }
    Ref<IZentavioNativeSDKPublicNonVirtuals> held;
    {
      std::lock_guard lock(mutex);
      held = std::move(sdk);
    }
    if (action == Action::FinalRelease) {
      // The last reference goes here: the final release closes the SDK inside the tick.
      held = nullptr;
      closeReturned.store(true);
      closed.set(true);
      return;
    }
    bool running = true;
    const HResult result = action == Action::Stop ? held->Stop()
                                                  : held.tryAs<component::IClosable>()->Close();
    const HResult afterwards = held->get_IsRunning(&running);
    closeReturned.store(true);
    closed.set(result == S_OK &&
               (action == Action::Stop ? afterwards == S_OK && !running
                                       : afterwards == RO_E_CLOSED));
    // The last reference goes here when the test has let go of its own.
  }
  Action action = Action::Close;
  std::mutex mutex;
  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk;  // guarded by mutex
  std::atomic<int> calls{0};
  std::atomic<int> late{0};
  std::atomic<bool> closeReturned{false};
  Waitable<bool> closed;
};

TEST(ZentavioNativeSDKConcurrency, CloseFromAHandlerInsideTheFramesTick) {
  using Action = ClosingPlugin::Action;
  struct Case {
    Action action;
    bool handlerHoldsTheLastReference;
  };
  for (const Case c : {Case{Action::Close, false}, Case{Action::Close, true},
                       Case{Action::FinalRelease, true}, Case{Action::Stop, false},
                       Case{Action::Stop, true}}) {
    const bool handlerHoldsTheLastReference = c.handlerHoldsTheLastReference;
    SCOPED_TRACE(std::string(c.action == Action::Stop    ? "Stop"
                             : c.action == Action::Close ? "Close"
                                                         : "final release") +
                 (handlerHoldsTheLastReference ? ", last reference in the handler" : ""));
    install(lockStepDevice("back", {nv12Format(640, 480)}));
    auto plugin = std::make_shared<ClosingPlugin>();
    plugin->action = c.action;
    Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = activate();
    Ref<IPluginManagerPublicNonVirtuals> plugins;
    ASSERT_EQ(sdk->get_PluginManager(plugins.put()), S_OK);
    bool registered = false;
    Ref<IApplicationPlugin> application(makeObject<ApplicationPlugin>(plugin));
    ASSERT_EQ(plugins->RegisterPlugin(application.get(), &registered), S_OK);
    ASSERT_TRUE(registered);
    {
      std::lock_guard lock(plugin->mutex);
      plugin->sdk = sdk;
    }
    Ref<IStartupConfigurationPublicNonVirtuals> configuration = newConfiguration();
    ASSERT_EQ(configuration->put_CameraResolution(CameraResolution::Resolution640x480), S_OK);
    ASSERT_EQ(sdk->StartWithConfiguration(nullptr, configuration.get()), S_OK);
    if (handlerHoldsTheLastReference) sdk = nullptr;
    EXPECT_EQ(plugin->closed.wait(), std::optional<bool>(true));
    if (sdk) {
      bool running = true;
      if (c.action == Action::Stop) {
        // Stopped for good: no plugin call, not running, and it starts again from here.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(sdk->get_IsRunning(&running), S_OK);
        EXPECT_FALSE(running);
        EXPECT_EQ(plugin->late.load(), 0);
        plugin->closeReturned.store(false);
        const int calls = plugin->calls.load();
        EXPECT_EQ(sdk->StartWithConfiguration(nullptr, configuration.get()), S_OK);
        EXPECT_EQ(sdk->get_IsRunning(&running), S_OK);
        EXPECT_TRUE(running);
        while (plugin->calls.load() < calls + 3) std::this_thread::yield();
      } else {
        EXPECT_EQ(sdk->get_IsRunning(&running), RO_E_CLOSED);
      }
      EXPECT_EQ(sdk.tryAs<component::IClosable>()->Close(), S_OK);
    }
    plugins = nullptr;
    application = nullptr;
    sdk = nullptr;
    // The deferred tear-down has finished once the SDK's parts are gone.
    ZentavioNativeSDK::waitForDeferredTeardowns();
    drainDispatcher();
    EXPECT_EQ(plugin->late.load(), 0);
    platform::host::CaptureDevices::removeAll();
  }
}

// The application lets its image tracker go on one thread while another closes the SDK: the
// release either finishes with the tracker manager or finds it gone, never in between.
TEST(ZentavioNativeSDKConcurrency, ATrackerReleasedWhileTheSdkClosesIsReleasedOnce) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = activate();
    Ref<ITrackerManagerPublicNonVirtuals> manager;
    ASSERT_EQ(sdk->get_TrackerManager(manager.put()), S_OK);
    std::vector<Ref<IImageTrackerPublicNonVirtuals>> trackers(16);
    for (auto& tracker : trackers) {
      ASSERT_EQ(manager->CreateImageTracker(nullptr, nullptr, tracker.put()), S_OK);
    }
    manager = nullptr;
    std::atomic<bool> go{false};
    std::thread releasing([&] {
      while (!go.load()) std::this_thread::yield();
      for (auto& tracker : trackers) tracker = nullptr;
    });
    go.store(true);
    // The releases begin before, with or after the close's own work.
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 10)));
    EXPECT_EQ(sdk.tryAs<component::IClosable>()->Close(), S_OK);
    releasing.join();
    sdk = nullptr;
  }
}

}  // namespace
}  // namespace zentavio::sdk::api
