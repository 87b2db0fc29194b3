#pragma once

// The native SDK's test harness: a host with a capture device, and engine plugins that count
// their per-frame calls or stop and close the SDK from inside a frame's tick.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_support.h"
#include "api/component/delegate.h"
#include "api/component/module.h"
#include "api/image_target.h"
#include "api/image_tracker.h"
#include "api/startup_configuration.h"
#include "api/zentavio_native_sdk.h"
#include "engine/foundation/logging/logging.h"
#include "platform/device_support.h"
#include "platform/system/display_information.h"
#include "platform/system/main_view.h"
#include "platform/system/operation_gates.h"
#include "sdk/core/build_information.h"
#include "sdk/core/plugin.h"
#include "sdk/runtime/zentavio_universal_sdk.h"
#include "sdk/trackers/image_target_internal.h"

namespace zentavio::sdk::api::zentavio_native_sdk_test {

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

inline Ref<IActivationFactory> sdkFactory() {
  Ref<IActivationFactory> factory;
  EXPECT_EQ(component::Module::getActivationFactory(kZentavioNativeSDKClassName, factory.put()),
            S_OK);
  return factory;
}

// A new SDK object through its activation factory, as an application makes it.
inline Ref<IZentavioNativeSDKPublicNonVirtuals> activate() {
  Ref<component::IInspectable> instance;
  EXPECT_EQ(sdkFactory()->ActivateInstance(instance.put()), S_OK);
  return instance.as<IZentavioNativeSDKPublicNonVirtuals>();
}

inline ZentavioNativeSDK* implementation(const Ref<IZentavioNativeSDKPublicNonVirtuals>& sdk) {
  return static_cast<ZentavioNativeSDK*>(sdk.get());
}

inline Ref<IStartupConfigurationPublicNonVirtuals> newConfiguration() {
  Ref<IActivationFactory> factory;
  EXPECT_EQ(component::Module::getActivationFactory(kStartupConfigurationClassName, factory.put()),
            S_OK);
  Ref<component::IInspectable> instance;
  EXPECT_EQ(factory->ActivateInstance(instance.put()), S_OK);
  return instance.as<IStartupConfigurationPublicNonVirtuals>();
}

inline void drainDispatcher() {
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

class ApplicationPlugin final
    : public component::RuntimeClass<ApplicationPlugin, IApplicationPlugin> {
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
    const HResult result =
        action == Action::Stop ? held->Stop() : held.tryAs<component::IClosable>()->Close();
    const HResult afterwards = held->get_IsRunning(&running);
    closeReturned.store(true);
    closed.set(result == S_OK && (action == Action::Stop ? afterwards == S_OK && !running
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

}  // namespace zentavio::sdk::api::zentavio_native_sdk_test
