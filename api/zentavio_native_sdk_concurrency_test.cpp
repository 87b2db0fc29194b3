/*
 * Races the tear-down of an SDK object against work still in flight: frames arriving, a plugin
 * that stops, closes or releases the SDK during a frame's tick, and trackers let go on a second
 * thread. The first two tests start a lock-step camera and hand the SDK a plugin whose count of
 * late calls has to stay zero; the last needs no camera and passes if it ends without a crash or a
 * hang. Thread timing decides which interleaving a run meets, so two of the tests repeat in
 * rounds. Capture devices are process-wide, so the tests that install one also remove it.
 */
#include "api/zentavio_native_sdk.h"

#include <gtest/gtest.h>

#include "api/zentavio_native_sdk_test_support.h"

namespace zentavio::sdk::api {
namespace {

using namespace zentavio_native_sdk_test;

// Even rounds close after at least three ticks, odd rounds right after the start, when the camera
// may still be opening. The flag handed to the plugin is set only once Close has returned, so it
// marks the moment after which no call may come.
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
    // The local reference goes before Close, so the test does not keep the component alive past
    // the SDK's own release of it.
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

TEST(ZentavioNativeSDKConcurrency, CloseFromAHandlerInsideTheFramesTick) {
  using Action = ClosingPlugin::Action;
  struct Case {
    Action action;
    bool handlerHoldsTheLastReference;
  };
  // A final release is paired only with true: the handler's release can be the last one only if
  // the test has given up its own reference.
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
      // The plugin's members are also used on the frames' thread, so the reference is stored under
      // its mutex and before the start that brings the first frame.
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
        // Calls are legitimate again after the restart, so the mark is cleared before it. The call
        // count is read before the start too: with 5 calls so far, the loop below waits for 8.
        plugin->closeReturned.store(false);
        const int calls = plugin->calls.load();
        EXPECT_EQ(sdk->StartWithConfiguration(nullptr, configuration.get()), S_OK);
        EXPECT_EQ(sdk->get_IsRunning(&running), S_OK);
        EXPECT_TRUE(running);
        while (plugin->calls.load() < calls + 3) std::this_thread::yield();
      } else {
        EXPECT_EQ(sdk->get_IsRunning(&running), RO_E_CLOSED);
      }
      // After a handler's Close this is a second Close and still answers S_OK; after a handler's
      // Stop it is the first one.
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
    // The thread spins on this flag, so the time it takes to create the thread does not add to the
    // delay below. That delay runs from 0 to 900 microseconds and each value comes three times:
    // rounds 3, 13 and 23 wait 300.
    std::atomic<bool> go{false};
    std::thread releasing([&] {
      while (!go.load()) std::this_thread::yield();
      for (auto& tracker : trackers) tracker = nullptr;
    });
    go.store(true);
    // The releases begin before, with or after the close's own work.
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 10)));
    EXPECT_EQ(sdk.tryAs<component::IClosable>()->Close(), S_OK);
    // The thread uses the flag and the trackers by reference, so it has to end before they leave
    // scope.
    releasing.join();
    sdk = nullptr;
  }
}

}  // namespace
}  // namespace zentavio::sdk::api
