/*
 * Checks the component against the core's real runtime and camera interfaces, with a recorder in
 * place of the core's runtime module. The fixture wires everything up, and frames then come either
 * from an installed test camera or from a plugin's input module driven by hand. Each frame,
 * surface size, update, render and angle becomes a line in one shared log, so most of the ordering
 * checks compare that log with an expected list. Construction and destruction are tested apart
 * from the fixture, since they need components of their own.
 */
#include "platform/native_component_internal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/capture/capture_test_support.h"
#include "platform/system/local_settings.h"
#include "platform/system/main_view.h"
#include "sdk/core/camera_frame_input_plugin_module.h"
#include "sdk/core/platform_runtime_interface.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/plugin.h"
#include "sdk/core/universal_camera_interface.h"
#include "sdk/core/universal_device_motion_interface.h"
#include "sdk/core/platform_tracking_interface.h"

namespace zentavio::platform {
namespace {

namespace fs = std::filesystem;

// Gives a component its own settings folder, so what an earlier run recorded cannot change a
// result; the folder and its contents go with the object.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "component_test_XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, which is why the pattern is a modifiable
    // string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    std::error_code error;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    fs::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What reached the core's side of the runtime interface, on any thread.
class RuntimeRecorder : public sdk::RuntimeModuleInterface {
 public:
  void update() override { add("update"); }
  void render() override { add("render"); }
  void surfaceSizeChanged(sdk::Size<int> size) override {
    add("surface " + std::to_string(size.width) + "x" + std::to_string(size.height));
  }
  void cameraToSurfaceAngleChanged(float degrees) override {
    // The cast drops the fraction, so 90.0f is logged as "angle 90".
    add("angle " + std::to_string(static_cast<int>(degrees)));
  }
  // Locked because entries arrive on the capture thread while the test's thread may be reading.
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so the caller can compare it while more entries arrive.
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A frame-input module whose plugin side the test drives.
class TestInputModule : public sdk::CameraFrameInputPluginModule {
 public:
  using CameraFrameInputPluginModule::CameraFrameInputPluginModule;
  using CameraFrameInputPluginModule::deliverCameraFrame;
  using CameraFrameInputPluginModule::notifyCameraToSurfaceAngle;
};

// The component wired to the core's interfaces the way the SDK object wires it.
class ComponentTest : public ::testing::Test {
 protected:
  // The order matters: the component comes first because both interfaces are built on it, then the
  // modules get their interfaces and parameters, and connect comes last. The null configure
  // argument becomes an empty callable, so the component has no rendering system and frames make
  // the ticks.
  void SetUp() override {
    component_ = std::make_shared<NativeComponentInternal>(nullptr, options());
    runtime_ = std::make_unique<universal_sdk::PlatformRuntimeInterface>(component_.get(),
                                                                         &recorder_);
    camera_ = std::make_unique<universal_sdk::UniversalCameraInterface>(component_.get());
    sdk::PlatformRuntimeModule* runtimeModule = component_->getRuntimeModule();
    runtimeModule->attachInterface(runtime_.get());
    *runtimeModule->getRuntimeParameters() = sdk::RuntimeParameters(&runtime_->getRuntimeParameters());
    NativeCameraModuleInternal* cameraModule = component_->getCameraModule();
    cameraModule->attachInterface(camera_.get());
    *cameraModule->getCameraParameters() =
        sdk::CameraParameters(camera_->getCameraParametersInternal());
    component_->getTrackingModule()->attachInterface(&tracking_);
    component_->getDeviceMotionModule()->attachInterface(&motion_);
    // Logs the frame as the core hands it out, which places it in the same sequence as the tick's
    // entries.
    camera_->setFrameCallback([this](sdk::CameraFrame frame) {
      recorder_.add("frame " + std::to_string(frame.getId()));
    });
    component_->connect(*runtime_, *camera_);
  }
  // The component is disconnected and destroyed while the interfaces it is bound to still exist.
  // Only then are the gates reset and the capture devices removed, so the next test starts with
  // none installed.
  void TearDown() override {
    if (component_) {
      component_->disconnect(*runtime_);
      component_.reset();
    }
    host::OperationGates::reset();
    host::CaptureDevices::removeAll();
  }

  NativeMetadataOptions options() {
    NativeMetadataOptions options;
    options.applicationName = "component_test";
    options.settingsFolder = settings_.path();
    return options;
  }

  // Declared first and so destroyed last: the folder is still there when the component records its
  // instantiation.
  TemporaryFolder settings_;
  RuntimeRecorder recorder_;
  // The component's modules hold plain pointers to this interface and the next, so both are
  // declared before the component and outlive it.
  universal_sdk::PlatformTrackingInterface tracking_;
  universal_sdk::UniversalDeviceMotionInterface motion_;
  std::shared_ptr<NativeComponentInternal> component_;
  std::unique_ptr<universal_sdk::PlatformRuntimeInterface> runtime_;
  std::unique_ptr<universal_sdk::UniversalCameraInterface> camera_;
};

TEST_F(ComponentTest, EachAccessorGivesOneModuleFromBothEntries) {
  const NativeComponentInternal& constant = *component_;
  // Through the base class the calls go to the virtual overrides, as the core makes them; the
  // constant reference above selects the const overloads instead.
  sdk::ZentavioPlatformComponent& generic = *component_;
  EXPECT_EQ(component_->getMetadataModule(), constant.getMetadataModule());
  EXPECT_EQ(component_->getRuntimeModule(), constant.getRuntimeModule());
  EXPECT_EQ(component_->getCameraModule(), constant.getCameraModule());
  EXPECT_EQ(component_->getTrackingModule(), constant.getTrackingModule());
  EXPECT_EQ(component_->getRenderingModule(), constant.getRenderingModule());
  EXPECT_EQ(component_->getResourceModule(), constant.getResourceModule());
  EXPECT_EQ(component_->getDeviceMotionModule(), constant.getDeviceMotionModule());
  // The modules have unrelated pointer types, so they are compared as plain addresses. The
  // resource module is left out because its accessor returns null.
  for (const void* module :
       {static_cast<const void*>(generic.getMetadataModule()),
        static_cast<const void*>(generic.getRuntimeModule()),
        static_cast<const void*>(generic.getCameraModule()),
        static_cast<const void*>(generic.getTrackingModule()),
        static_cast<const void*>(generic.getRenderingModule()),
        static_cast<const void*>(generic.getDeviceMotionModule())}) {
    EXPECT_NE(module, nullptr);
  }
  EXPECT_EQ(component_->getResourceModule(), nullptr);
  // The camera module seen by the core is the platform's own module, not a handle to it.
  EXPECT_EQ(generic.getCameraModule(),
            static_cast<sdk::PlatformCameraModule*>(component_->getCameraModule()));
  EXPECT_NE(dynamic_cast<NativeCameraModuleInternal*>(generic.getCameraModule()), nullptr);
  EXPECT_EQ(generic.getDeviceMotionModule(),
            static_cast<sdk::PlatformDeviceMotionModule*>(component_->shareDeviceMotionModule().get()));
  EXPECT_EQ(component_->getRenderingModule()->getRenderingApi(), 4);
  EXPECT_FALSE(component_->hasRenderingSystem());
}

// The start runs the setup handler that connect bound, so a success here shows that the binding
// works. The later calls have no result to check and only have to complete.
TEST_F(ComponentTest, RuntimeStartSucceedsThroughTheRuntimeInterface) {
  const sdk::CallStatus status = runtime_->start();
  EXPECT_TRUE(status.succeeded());
  EXPECT_EQ(status.error.getCode(), 0);
  runtime_->sdkStarted();
  runtime_->stop();
  runtime_->teardown();
}

TEST(ComponentConstructionTest, ConfigureCallableRunsOnceAndItsFailurePassesOut) {
  TemporaryFolder settings;
  NativeMetadataOptions options;
  options.applicationName = "component_test";
  options.settingsFolder = settings.path();
  // An empty callable is not called (calling it would throw std::bad_function_call).
  EXPECT_NO_THROW(std::make_shared<NativeComponentInternal>(
      NativeComponentInternal::ConfigureCallable(), options));
  int calls = 0;
  // A callable that creates no rendering system is accepted; the count shows that it ran exactly
  // once.
  auto component = std::make_shared<NativeComponentInternal>(
      [&calls](NativeComponentConfiguration&) { ++calls; }, options);
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(std::make_shared<NativeComponentInternal>(
                   [](NativeComponentConfiguration&) { throw std::runtime_error("refused"); },
                   options),
               std::runtime_error);
  // The constructor starts the main view before it calls the callable, so the view is there
  // whether or not the callable throws.
  EXPECT_NE(host::MainView::current(), nullptr);
}

TEST(ComponentConstructionTest, DestructionRecordsTheInstantiationAndLeavesSharedMotionAlive) {
  TemporaryFolder settings;
  NativeMetadataOptions options;
  options.applicationName = "component_test";
  options.settingsFolder = settings.path();
  std::shared_ptr<NativeDeviceMotionModuleInternal> motion;
  {
    auto component = std::make_shared<NativeComponentInternal>(nullptr, options);
    // The folder is new and empty, so nothing has been recorded in it yet.
    EXPECT_TRUE(component->getMetadataModule()->isFirstInstantiation());
    motion = component->shareDeviceMotionModule();
    // One share is the component's and one is the local variable's; no other module may hold one.
    EXPECT_EQ(motion.use_count(), 2);
  }
  EXPECT_EQ(motion.use_count(), 1);  // the component's share went, the module lives on
  // Uses the same folder, where the first component left its record when it was destroyed at the
  // end of the block above.
  auto again = std::make_shared<NativeComponentInternal>(nullptr, options);
  EXPECT_FALSE(again->getMetadataModule()->isFirstInstantiation());
}

// Runs 12 frames from a test camera and checks the whole log: three entries for each frame and one
// surface size make 37. The observer adds a second check, that the tick was over before the device
// went on to its next step.
TEST_F(ComponentTest, EveryCameraFrameMakesOneTickAfterItReachedTheCore) {
  constexpr int kFrames = 12;
  std::atomic<int> observed{0};
  std::vector<std::string> atObservation;
  std::mutex mutex;
  host::CaptureDeviceDescription device = host::testDevice(
      "component-camera", std::make_shared<host::IndexProducer>(kFrames), host::Pace::LockStep,
      {host::nv12Format(64, 48)});
  // The device's per-frame observer runs after the frame's handlers, and so after its tick.
  device.observer = [&](const host::FrameObservation&) {
    // The entry is stored before the counter rises, so once the loop below has seen 12, all 12
    // entries are present.
    std::lock_guard lock(mutex);
    atObservation.push_back(std::to_string(component_->tickCount()));
    observed.fetch_add(1);
  };
  ASSERT_TRUE(host::CaptureDevices::install(std::move(device)));
  std::promise<bool> started;
  // The callback may come on another thread, so a promise carries its result and the test blocks
  // until it arrives.
  camera_->start([&started](bool ok) { started.set_value(ok); });
  ASSERT_TRUE(started.get_future().get());
  while (observed.load() < kFrames) std::this_thread::yield();

  const std::vector<std::string> entries = recorder_.entries();
  // The surface is the frame: its size is reported once, in the first tick.
  std::vector<std::string> expected;
  for (int i = 0; i < kFrames; ++i) {
    expected.push_back("frame " + std::to_string(i));
    if (i == 0) expected.push_back("surface 64x48");
    expected.push_back("update");
    expected.push_back("render");
  }
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(component_->tickCount(), kFrames);
  std::lock_guard lock(mutex);
  // The first frame is observed with a count of 1 and the last with 12. A tick that ran late would
  // show a smaller number.
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(atObservation[i], std::to_string(i + 1));
  // With no rendering system the surface takes the frame's size, 64x48 on 64x48, so neither axis
  // is scaled.
  const sdk::Scale2D<float> scale = runtime_->getRuntimeParameters().getCameraFrameScale();
  EXPECT_FLOAT_EQ(scale.x, 1.0f);
  EXPECT_FLOAT_EQ(scale.y, 1.0f);
  std::promise<bool> stopped;
  camera_->stop([&stopped](bool ok) { stopped.set_value(ok); });
  EXPECT_TRUE(stopped.get_future().get());
  // The stop has already reported back; this also waits for the camera to be idle and for whatever
  // is still counted as in flight, before the locals used by the observer go away.
  component_->waitUntilQuiet();
}

TEST_F(ComponentTest, PluginsReachTheCoreOnlyThroughAFrameInputModule) {
  // A plugin with no modules passes through all four notifications and must leave the log empty.
  sdk::Plugin bare("bare");
  component_->pluginAdded(bare);
  component_->pluginEnabled(bare);
  component_->pluginDisabled(bare);
  component_->pluginRemoved(bare);
  EXPECT_TRUE(recorder_.entries().empty());

  sdk::Plugin plugin("input");
  plugin.setCameraFrameInputPluginModule(std::make_unique<TestInputModule>());
  // The plugin owns the module, so this pointer is good as long as the plugin lives. The cast is
  // valid because the test put that very type in.
  auto* input = static_cast<TestInputModule*>(plugin.getCameraFrameInputPluginModule());
  component_->pluginAdded(plugin);
  // One byte of luma per pixel and half as much chroma: 3072 + 1536 = 4608 bytes for a 64x48
  // frame.
  const std::vector<unsigned char> bytes(64 * 48 * 3 / 2, 7);
  for (int id = 0; id < 3; ++id) {
    sdk::CameraFrame frame = sdk::testing::makeTestFrame(id, {64, 48}, 60.0f, bytes);
    // Delivery and tick both run on the test's own thread before this call returns, so the log can
    // be read without waiting.
    input->deliverCameraFrame(frame);
  }
  input->notifyCameraToSurfaceAngle(90.0f);
  // The size is logged only with the first frame because it does not change afterwards. The angle
  // is passed on directly and makes no tick, so the count checked next stays at 3.
  EXPECT_EQ(recorder_.entries(),
            (std::vector<std::string>{"frame 0", "surface 64x48", "update", "render", "frame 1",
                                      "update", "render", "frame 2", "update", "render",
                                      "angle 90"}));
  EXPECT_EQ(component_->tickCount(), 3);

  // Removed, the plugin's frames reach nothing (the plugin may outlive the component).
  component_->pluginRemoved(plugin);
  // Emptied so that anything found afterwards can only come from the late frame.
  recorder_.clear();
  sdk::CameraFrame late = sdk::testing::makeTestFrame(9, {64, 48}, 60.0f, bytes);
  input->deliverCameraFrame(late);
  EXPECT_TRUE(recorder_.entries().empty());
}

}  // namespace
}  // namespace zentavio::platform
