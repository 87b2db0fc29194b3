// Uses the installed SDK the way an application does: only its public headers and
// velmar::api. Prints the build configuration, the device-support answer's code, starts the
// SDK object, creates an instant tracker with a configuration and an object tracker over a
// resource with a configuration activated by its class name, and stops the SDK object (no
// camera is installed, nothing is rendered), then starts one that draws off-screen and counts
// its render callbacks.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>

#include "api/component/delegate.h"
#include "api/component/module.h"
#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "api/component/runtime_string.h"
#include "api/error_interface.h"
#include "api/instant_tracking_interface.h"
#include "api/native_sdk_interface.h"
#include "api/rendering_interface.h"
#include "api/object_tracking_interface.h"

using namespace zentavio;
using component::Ref;
using component::S_OK;

namespace {

// Gives the general factory for a class name. Callers either call ActivateInstance on it, which
// takes no arguments, or ask it through as<> for a statics or creation interface of the same
// class. The temporary String lives until the whole statement ends, so its handle stays valid
// during the lookup.
Ref<component::IActivationFactory> factoryOf(std::u16string_view className) {
  Ref<component::IActivationFactory> factory;
  component::check(DllGetActivationFactory(component::String(className).get(), factory.put()));
  return factory;
}

std::string text(component::StringHandle handle) { return component::toStdString(handle); }

// The application's rendering callbacks: counts the SDK's render calls.
class CountingCallbacks final
    : public component::RuntimeClass<CountingCallbacks, sdk::api::IInternalRenderingCallbacks> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = u"consumer.CountingCallbacks";
  // main waits on the same mutex and condition variable, so the count changes under the lock and
  // each call wakes the waiter to test it again.
  component::HResult Render() override {
    std::lock_guard lock(mutex);
    ++renders;
    changed.notify_all();
    return S_OK;
  }
  component::HResult ReservedFirst() override { return S_OK; }
  component::HResult ReservedSecond() override { return S_OK; }
  // Keeps the state of the latest call only: a later call with null turns hasDevice back to false.
  component::HResult SetDevice(void* device) override {
    std::lock_guard lock(mutex);
    hasDevice = device != nullptr;
    return S_OK;
  }
  component::HResult SurfaceSizeChanged(int32_t, int32_t) override { return S_OK; }
  component::HResult ReservedThird() override { return S_OK; }
  component::HResult Update() override { return S_OK; }

  std::mutex mutex;
  std::condition_variable changed;
  int renders = 0;
  bool hasDevice = false;
};

}  // namespace

// Everything runs in one try block, so the first failed check that throws ComponentError skips the
// remaining steps, releases the Refs held so far and ends with exit status 1.
int main() {
  try {
    Ref<sdk::api::IZentavioNativeSDKStatics> statics =
        factoryOf(sdk::api::kZentavioNativeSDKClassName).as<sdk::api::IZentavioNativeSDKStatics>();

    Ref<sdk::api::IBuildInformationPublicNonVirtuals> build;
    component::check(statics->get_BuildInformation(build.put()));
    component::String configuration;
    component::String number;
    component::check(build->get_BuildConfiguration(configuration.put()));
    component::check(build->get_BuildNumber(number.put()));
    // The strings made by text() are temporaries that last until printf returns, which keeps their
    // c_str() pointers valid for the call.
    std::printf("build configuration: %s, build number: %s\n", text(configuration.get()).c_str(),
                text(number.get()).c_str());

    // The answer may come on another thread.
    std::mutex mutex;
    std::condition_variable answered;
    // Empty means that no answer has come yet, which no integer could express, since -1 is itself
    // a possible result here.
    std::optional<int32_t> code;
    // The lambda captures the mutex, the condition variable and the code by reference, so these
    // locals have to outlive the answer; the wait below holds main here until it has come.
    auto handler = component::makeDelegate<sdk::api::DeviceSupportingFeatureHandler>(
        [&](bool, sdk::api::IErrorPublicNonVirtuals* error) {
          // Stays -1 when the handler gets no error object, so that case prints "device support
          // code: -1".
          int32_t value = -1;
          if (error != nullptr) component::check(error->get_Code(&value));
          std::lock_guard lock(mutex);
          code = value;
          answered.notify_all();
        });
    component::check(statics->QueryDeviceSupport(0, handler.get()));
    {
      std::unique_lock lock(mutex);
      // The predicate is tested before sleeping, so an answer delivered already during
      // QueryDeviceSupport is not missed. The wait has no time limit.
      answered.wait(lock, [&] { return code.has_value(); });
    }
    std::printf("device support code: %d\n", *code);

    Ref<component::IInspectable> instance;
    component::check(factoryOf(sdk::api::kZentavioNativeSDKClassName)->ActivateInstance(instance.put()));
    Ref<sdk::api::IZentavioNativeSDKPublicNonVirtuals> sdkObject =
        instance.as<sdk::api::IZentavioNativeSDKPublicNonVirtuals>();
    component::check(sdkObject->Start());
    // Starts as the opposite of the expected answer, so "yes" can only come from a value the call
    // wrote.
    bool running = false;
    component::check(sdkObject->get_IsRunning(&running));
    std::printf("running after Start: %s\n", running ? "yes" : "no");

    Ref<sdk::api::ITrackerManagerPublicNonVirtuals> trackers;
    component::check(sdkObject->get_TrackerManager(trackers.put()));
    Ref<component::IInspectable> settings;
    component::check(factoryOf(sdk::api::kInstantTrackerConfigurationClassName)
                         ->ActivateInstance(settings.put()));
    auto instantSettings = settings.as<sdk::api::IInstantTrackerConfigurationPublicNonVirtuals>();
    // Set before CreateInstantTracker, because the configuration is handed over in that call.
    component::check(instantSettings->SetDeviceHeightAboveGround(1.2f));
    Ref<sdk::api::IInstantTrackerPublicNonVirtuals> instant;
    component::check(trackers->CreateInstantTracker(instantSettings.get(), instant.put()));
    component::EventToken token = 0;
    // The handler does nothing and the token is not used again; what counts is that the
    // subscription succeeds.
    component::check(instant->add_ChangedState(
        component::makeDelegate<sdk::api::ChangedStateEventHandler>(
            [](sdk::api::IInstantTrackerPublicNonVirtuals*, sdk::api::InstantTrackingState) {})
            .get(),
        &token));
    // The answer itself is not printed or tested; only a failing call would end the run.
    bool canStart = false;
    component::check(instant->CanStartTracking(&canStart));
    std::printf("instant tracker created\n");
    Ref<sdk::api::ITargetCollectionResourcePublicNonVirtuals> resource;
    // The address names a file that is not meant to exist, so this step and the tracker creation
    // below have to succeed without its content.
    component::check(trackers->CreateTargetCollectionResource(
        component::String(u"file:///nonexistent/box.zto").get(), resource.put()));
    Ref<component::IInspectable> configured;
    component::check(factoryOf(sdk::api::kObjectTrackerConfigurationClassName)
                         ->ActivateInstance(configured.put()));
    auto trackerConfiguration =
        configured.as<sdk::api::IObjectTrackerConfigurationPublicNonVirtuals>();
    component::check(trackerConfiguration->SetTrackerMode(sdk::api::TrackerMode::LowPower));
    Ref<sdk::api::IObjectTrackerPublicNonVirtuals> objectTracker;
    component::check(
        trackers->CreateObjectTracker(resource.get(), trackerConfiguration.get(),
                                      objectTracker.put()));
    // Starts as true, so "extended targets: no" shows that the call really wrote false.
    bool extended = true;
    component::check(objectTracker->get_HasExtendedTargets(&extended));
    std::printf("object tracker created: %s, extended targets: %s\n",
                objectTracker ? "yes" : "no", extended ? "yes" : "no");
    // Closes the tracker explicitly while a reference is still held. The references to both
    // trackers and their manager are then dropped before the SDK object is stopped and closed; the
    // resource and the configurations stay referenced until the try block ends.
    component::check(objectTracker.as<component::IClosable>()->Close());
    instant = nullptr;
    objectTracker = nullptr;
    trackers = nullptr;
    component::check(sdkObject->Stop());
    component::check(sdkObject.as<component::IClosable>()->Close());
    std::printf("closed\n");

    // main keeps its own reference so that it can read the counters directly while the SDK makes
    // its render calls.
    Ref<CountingCallbacks> callbacks = component::makeObject<CountingCallbacks>();
    Ref<sdk::api::IInternalRenderingParametersPublicNonVirtuals> parameters;
    // Goes through the class's own factory interface, since ActivateInstance could not pass the
    // rectangle and the callbacks.
    component::check(factoryOf(sdk::api::kInternalRenderingParametersClassName)
                         .as<sdk::api::IInternalRenderingParametersFactory>()
                         ->CreateInstance({0, 0, 64, 48}, callbacks.get(), parameters.put()));
    Ref<sdk::api::IZentavioNativeSDKPublicNonVirtuals> drawing;
    component::check(factoryOf(sdk::api::kZentavioNativeSDKClassName)
                         .as<sdk::api::IZentavioNativeSDKFactory>()
                         ->CreateWithInternalRenderingParameters(parameters.get(), drawing.put()));
    component::check(drawing->Start());
    bool rendered = false;
    {
      std::unique_lock lock(callbacks->mutex);
      // wait_for returns the predicate's value, so it gives false if 60 seconds pass with fewer
      // than three renders. hasDevice is read with the lock still held. Three renders with a
      // device give "yes"; three without one, or only two renders, give "no".
      rendered = callbacks->changed.wait_for(lock, std::chrono::seconds(60), [&] {
        return callbacks->renders >= 3;
      }) && callbacks->hasDevice;
    }
    // Reached after the inner block has released the mutex. If it were still held, a Render call
    // would block on it, and a Stop that waits for that call could not finish.
    component::check(drawing->Stop());
    component::check(drawing.as<component::IClosable>()->Close());
    // A "no" here leaves the exit status at 0, so a caller has to read the output to notice it.
    std::printf("rendered off-screen: %s\n", rendered ? "yes" : "no");
  } catch (const component::ComponentError& error) {
    // The cast gives %x the unsigned argument it needs; a result of -1 prints as 0xffffffff.
    std::fprintf(stderr, "failed: %s (0x%08x)\n", error.what(),
                 static_cast<unsigned>(error.result()));
    return 1;
  }
  return 0;
}
