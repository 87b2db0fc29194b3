// The public SDK object's lifecycle against its camera thread: a tracker released while frames
// flow, and a process that ends while an SDK still runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_support.h"
#include "api/component/module.h"
#include "api/zentavio_native_sdk.h"
#include "platform/system/main_view.h"

extern char** environ;

namespace zentavio::sdk::api {
namespace {

using namespace std::chrono_literals;
using component::Ref;
using component::S_OK;
using platform::host::nv12Format;
using testing::install;
using testing::lockStepDevice;

const bool kEnvironment = testing::installApplicationDataEnvironment();

Ref<IZentavioNativeSDKPublicNonVirtuals> activate() {
  Ref<component::IActivationFactory> factory;
  EXPECT_EQ(component::Module::getActivationFactory(kZentavioNativeSDKClassName, factory.put()),
            S_OK);
  Ref<component::IInspectable> instance;
  EXPECT_EQ(factory->ActivateInstance(instance.put()), S_OK);
  return instance.as<IZentavioNativeSDKPublicNonVirtuals>();
}

Ref<IStartupConfigurationPublicNonVirtuals> cameraConfiguration() {
  Ref<component::IActivationFactory> factory;
  EXPECT_EQ(component::Module::getActivationFactory(kStartupConfigurationClassName, factory.put()),
            S_OK);
  Ref<component::IInspectable> instance;
  EXPECT_EQ(factory->ActivateInstance(instance.put()), S_OK);
  auto configuration = instance.as<IStartupConfigurationPublicNonVirtuals>();
  EXPECT_EQ(configuration->put_CameraResolution(CameraResolution::Resolution640x480), S_OK);
  return configuration;
}

// The ticks the SDK's platform component ran so far (each delivered frame makes one).
int64_t ticks(const Ref<IZentavioNativeSDKPublicNonVirtuals>& sdk) {
  std::shared_ptr<platform::NativeComponentInternal> component =
      static_cast<ZentavioNativeSDK*>(sdk.get())->component();
  return component ? component->tickCount() : -1;
}

// True when `count` more ticks ran within the bound.
bool ticksKeepComing(const Ref<IZentavioNativeSDKPublicNonVirtuals>& sdk, int count) {
  const int64_t from = ticks(sdk);
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (ticks(sdk) < from + count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs work on its own thread and aborts the process when it does not return within the
// bound: a deadlock ends the run with this message instead of a hang.
void runBounded(const char* what, std::function<void()> work) {
  std::packaged_task<void()> task(std::move(work));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(testing::kPatience) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %lld s: deadlock against the camera thread\n",
                 what, static_cast<long long>(testing::kPatience.count()));
    std::abort();
  }
  runner.join();
  done.get();
}

// The example's order: an image tracker made before Start (which asks for the camera), released
// while frames flow. The release returns, the camera keeps delivering and the SDK runs. Before
// the mend, of 50 rounds under ThreadSanitizer the first hung (the release held the service
// registry while the camera's stop waited for the frame whose tick wanted it); on a release
// build the camera stopped silently in the rounds that did not hang.
TEST(SdkLifecycleConcurrency, ReleasingATrackerMadeBeforeStartKeepsTheCameraDelivering) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    install(lockStepDevice("back", {nv12Format(640, 480)}));
    Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = activate();
    Ref<ITrackerManagerPublicNonVirtuals> trackers;
    ASSERT_EQ(sdk->get_TrackerManager(trackers.put()), S_OK);
    Ref<IImageTrackerPublicNonVirtuals> tracker;
    ASSERT_EQ(trackers->CreateImageTracker(nullptr, nullptr, tracker.put()), S_OK);
    ASSERT_EQ(sdk->StartWithConfiguration(nullptr, cameraConfiguration().get()), S_OK);
    ASSERT_TRUE(ticksKeepComing(sdk, 2 + round % 3));
    runBounded("Releasing the image tracker", [&tracker] { tracker = nullptr; });
    EXPECT_TRUE(ticksKeepComing(sdk, 3)) << "the camera stopped delivering";
    bool running = false;
    EXPECT_EQ(sdk->get_IsRunning(&running), S_OK);
    EXPECT_TRUE(running);
    trackers = nullptr;
    runBounded("Closing the SDK", [&sdk] {
      EXPECT_EQ(sdk.tryAs<component::IClosable>()->Close(), S_OK);
      sdk = nullptr;
    });
    platform::host::CaptureDevices::removeAll();
  }
}

// What a child process of ARunningSdkLetsTheProcessExit keeps: an application's SDK and
// tracker held in globals for the whole run.
Ref<IZentavioNativeSDKPublicNonVirtuals> heldSdk;
Ref<IImageTrackerPublicNonVirtuals> heldTracker;

constexpr const char* kExitModeVariable = "VELMAR_SDK_EXIT_MODE";

// The child: starts an SDK with the camera and ends while frames flow, by returning from main
// with the SDK in a global ("return") or by exit(0) ("exit").
TEST(SdkExitChild, EndsWhileTheSdkRuns) {
  const char* mode = std::getenv(kExitModeVariable);
  if (mode == nullptr) {
    GTEST_SKIP() << "run by SdkLifecycleConcurrency.ARunningSdkLetsTheProcessExit";
  }
  install(lockStepDevice("back", {nv12Format(640, 480)}));
  heldSdk = activate();
  Ref<ITrackerManagerPublicNonVirtuals> trackers;
  ASSERT_EQ(heldSdk->get_TrackerManager(trackers.put()), S_OK);
  ASSERT_EQ(trackers->CreateImageTracker(nullptr, nullptr, heldTracker.put()), S_OK);
  ASSERT_EQ(heldSdk->StartWithConfiguration(nullptr, cameraConfiguration().get()), S_OK);
  ASSERT_TRUE(ticksKeepComing(heldSdk, 3));
  if (std::string(mode) == "exit") std::exit(0);
}

// Runs this test program as the child above; its exit status, or -1 when it did not end within
// the bound (it is then killed).
int runChild(const std::string& mode) {
  const std::string filter = "--gtest_filter=SdkExitChild.EndsWhileTheSdkRuns";
  const std::string self = "/proc/self/exe";
  std::vector<char*> arguments = {const_cast<char*>(self.c_str()),
                                  const_cast<char*>(filter.c_str()), nullptr};
  std::string prefix = kExitModeVariable;
  prefix += '=';
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind(prefix, 0) != 0) variables.emplace_back(*entry);
  }
  variables.push_back(prefix + mode);
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's test report stays out of ours; its standard error (sanitizer reports) does not.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, self.c_str(), &actions, nullptr, arguments.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + 2 * testing::kPatience;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// A process that ends while an SDK runs exits cleanly, 20 runs of each way of ending. Before
// the mend the return from main crashed 20 of 20 runs (process-wide objects destroyed under
// the running camera thread) and exit(0) a few in 20.
TEST(SdkLifecycleConcurrency, ARunningSdkLetsTheProcessExit) {
  for (const char* mode : {"return", "exit"}) {
    int failures = 0;
    std::vector<int> statuses;
    for (int run = 0; run < 20; ++run) {
      const int status = runChild(mode);
      statuses.push_back(status);
      if (status != 0) ++failures;
    }
    std::string listed;
    for (int status : statuses) listed += std::to_string(status) + " ";
    EXPECT_EQ(failures, 0) << mode << ": exit statuses " << listed;
  }
}

}  // namespace
}  // namespace zentavio::sdk::api
