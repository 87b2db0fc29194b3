/*
 * Runs the rendering module inside a whole native component, with a recorder in place of the
 * core's runtime module. The fixture builds the component from the configure callable of the test,
 * attaches the runtime, camera, tracking and motion interfaces and then connects it. One test lets
 * the creation of the system fail and checks that camera frames still make the ticks. The others
 * need a headless EGL context and check which system the component keeps, which frame is drawn and
 * which plugin passes a tick runs.
 */
#include "platform/rendering/native_rendering_module_internal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/native_component_internal.h"
#include "platform/rendering/rendering_test_support.h"
#include "sdk/core/camera_frame_input_plugin_module.h"
#include "sdk/core/platform_runtime_interface.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/platform_tracking_interface.h"
#include "sdk/core/plugin.h"
#include "sdk/core/universal_camera_interface.h"
#include "sdk/core/universal_device_motion_interface.h"

namespace zentavio::platform {
namespace {

namespace fs = std::filesystem;

// Lists the core's runtime calls in one vector, so a test compares their order as well as their
// number. It takes no lock, so the ticks have to come on the test's own thread. Angle changes
// leave no entry.
class RuntimeRecorder : public sdk::RuntimeModuleInterface {
 public:
  void update() override { entries.push_back("update"); }
  void render() override { entries.push_back("render"); }
  void surfaceSizeChanged(sdk::Size<int> size) override {
    entries.push_back("surface " + std::to_string(size.width) + "x" + std::to_string(size.height));
  }
  void cameraToSurfaceAngleChanged(float) override {}
  std::vector<std::string> entries;
};

// The using-declaration makes the inherited delivery method callable from the test, which plays
// the part of the plugin's capture code.
class InputModule : public sdk::CameraFrameInputPluginModule {
 public:
  using CameraFrameInputPluginModule::deliverCameraFrame;
};

// Records its passes; the bucket gives it the frame of `wantedId`.
class RecordingRenderingModule : public sdk::RenderingPluginModule {
 public:
  RecordingRenderingModule(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}
  void beginRender(void* device, sdk::RenderableCameraFrameBucket& bucket) override {
    // One of the two callbacks runs before the request returns, so `found` is settled when the
    // entry is written: the frame's width on success, the error code on failure.
    std::string found = "none";
    bucket.getRenderableCameraFrame(
        wantedId,
        [&](sdk::RenderableCameraFrame& frame) {
          found = std::to_string(frame.getMetadata().getFrameSize().width);
        },
        [&](sdk::Error& error) { found = std::to_string(error.getCode()); });
    // A null device adds a suffix that breaks the comparison, so the entry "a begin 18" also
    // proves that a device was passed.
    log_->push_back(name_ + " begin " + found + (device != nullptr ? "" : " no device"));
  }
  void endRender(void*, sdk::RenderableCameraFrameBucket&) override {
    log_->push_back(name_ + " end");
  }
  // The default of -1 asks the ring for its newest frame.
  int wantedId = -1;

 private:
  std::string name_;
  // Not owned: the vector has to outlive the module.
  std::vector<std::string>* log_;
};

// The component wired to the core's interfaces the way the SDK object wires it, with the
// configure callable the test gives.
class RenderingComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "rendering_test_XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, hence the writable string, and creates
    // a folder of a unique name, so parallel runs do not share settings.
    settings_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    // Empty when the test was skipped before building a component or has already dropped it.
    if (component_) {
      component_->disconnect(*runtime_);
      component_.reset();
    }
    // With an error code the removal reports a failure there instead of throwing out of the
    // teardown.
    std::error_code error;
    fs::remove_all(settings_, error);
  }

  void build(NativeComponentInternal::ConfigureCallable configure) {
    NativeMetadataOptions options;
    options.applicationName = "rendering_test";
    options.settingsFolder = settings_;
    component_ = std::make_shared<NativeComponentInternal>(std::move(configure), options);
    runtime_ =
        std::make_unique<universal_sdk::PlatformRuntimeInterface>(component_.get(), &recorder_);
    camera_ = std::make_unique<universal_sdk::UniversalCameraInterface>(component_.get());
    sdk::PlatformRuntimeModule* runtimeModule = component_->getRuntimeModule();
    runtimeModule->attachInterface(runtime_.get());
    *runtimeModule->getRuntimeParameters() =
        sdk::RuntimeParameters(&runtime_->getRuntimeParameters());
    NativeCameraModuleInternal* cameraModule = component_->getCameraModule();
    cameraModule->attachInterface(camera_.get());
    *cameraModule->getCameraParameters() =
        sdk::CameraParameters(camera_->getCameraParametersInternal());
    component_->getTrackingModule()->attachInterface(&tracking_);
    component_->getDeviceMotionModule()->attachInterface(&motion_);
    // Connecting comes last, because it makes the rendering module read the camera parameters and
    // the tracking interface that the steps above put in place.
    component_->connect(*runtime_, *camera_);
  }

  std::string settings_;
  RuntimeRecorder recorder_;
  universal_sdk::PlatformTrackingInterface tracking_;
  universal_sdk::UniversalDeviceMotionInterface motion_;
  // Declared before the two interfaces that point to it, it would be destroyed after them;
  // TearDown therefore disconnects and drops it while they still exist.
  std::shared_ptr<NativeComponentInternal> component_;
  std::unique_ptr<universal_sdk::PlatformRuntimeInterface> runtime_;
  std::unique_ptr<universal_sdk::UniversalCameraInterface> camera_;
};

TEST_F(RenderingComponentTest, WithoutAnEglDisplayCreationFailsAndTheSdkRunsWithoutRendering) {
  std::string message;
  build([&](NativeComponentConfiguration& configuration) {
    NativeRenderingSurface surface;
    surface.width = 64;
    surface.height = 48;
    // A provider without a display makes the creation fail on machines that do have EGL, too.
    surface.displayProvider = [] { return EGL_NO_DISPLAY; };
    // Caught inside the configure callable, the failure does not reach the component, whose
    // construction goes on with no rendering system.
    try {
      configuration.createInternalRenderingSystem(surface, nullptr);
    } catch (const RenderingUnavailableError& error) {
      message = error.what();
    }
  });
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and allows further detail after it.
  EXPECT_EQ(message.rfind(EglRenderingContext::kNoDisplayMessage, 0), 0u) << message;
  EXPECT_FALSE(component_->hasRenderingSystem());
  ASSERT_TRUE(runtime_->start().succeeded());
  // Frames make the ticks, and the surface is the frame.
  sdk::Plugin plugin("input");
  plugin.setCameraFrameInputPluginModule(std::make_unique<InputModule>());
  component_->pluginAdded(plugin);
  const std::vector<unsigned char> bytes(64 * 48 * 3 / 2, 7);
  for (int id = 0; id < 2; ++id) {
    sdk::CameraFrame frame = sdk::testing::makeTestFrame(id, {64, 48}, 60.0f, bytes);
    static_cast<InputModule*>(plugin.getCameraFrameInputPluginModule())->deliverCameraFrame(frame);
  }
  // Both frames are 64 x 48, so the surface size is reported once, before the first tick, and the
  // second frame adds just its tick.
  EXPECT_EQ(recorder_.entries,
            (std::vector<std::string>{"surface 64x48", "update", "render", "update", "render"}));
  // The plugin is a local object, so it leaves the component before it goes out of scope.
  component_->pluginRemoved(plugin);
  runtime_->teardown();
}

TEST_F(RenderingComponentTest, TheLastSystemMadeReachesTheModule) {
  auto context = testing::makeCurrentHeadlessContext(8, 8);
  if (!context) GTEST_SKIP() << "no EGL display on this machine";
  std::shared_ptr<ExternalGlRenderingSystem> first;
  std::shared_ptr<ExternalGlRenderingSystem> second;
  build([&](NativeComponentConfiguration& configuration) {
    first = configuration.createExternalRenderingSystem();
    second = configuration.createExternalRenderingSystem();
  });
  ASSERT_TRUE(component_->hasRenderingSystem());
  // The cast turns the base pointer into the type made above; a system of another kind would give
  // null.
  EXPECT_EQ(dynamic_cast<ExternalGlRenderingSystem*>(component_->getRenderingSystem().get()),
            second.get());
  EXPECT_EQ(component_->getRenderingModule()->getRenderingApi(), 4);
  context->releaseCurrent();
}

TEST_F(RenderingComponentTest, TheApplicationsTicksDrawIntoItsTargetAndRunThePluginPasses) {
  auto context = testing::makeCurrentHeadlessContext(8, 8);
  if (!context) GTEST_SKIP() << "no EGL display on this machine";
  std::shared_ptr<ExternalGlRenderingSystem> external;
  build([&](NativeComponentConfiguration& configuration) {
    external = configuration.createExternalRenderingSystem();
  });
  ASSERT_TRUE(runtime_->start().succeeded());
  // The application's target: a 16 x 8 texture.
  GLuint target = 0;
  glGenTextures(1, &target);
  glBindTexture(GL_TEXTURE_2D, target);
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 16, 8);
  external->setRenderTarget(target, 16, 8);
  // The test reads the texture back through a framebuffer of its own, independent of the one the
  // system draws with.
  GLuint reader = 0;
  glGenFramebuffers(1, &reader);
  const auto targetPixel = [&](int x, int y) {
    glBindFramebuffer(GL_FRAMEBUFFER, reader);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    unsigned char pixel[4] = {0, 0, 0, 0};
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    // Restores the default framebuffer, so that a later pass does not start with the reader bound.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return static_cast<int>(pixel[0]);
  };

  std::vector<std::string> passes;
  sdk::Plugin plugin("drawing");
  plugin.setRenderingPluginModule(std::make_unique<RecordingRenderingModule>("a", &passes));
  component_->pluginAdded(plugin);
  component_->pluginAdded(plugin);  // the same module twice runs once a pass

  // Frames 0..2 in the ring, widths 16, 17 and 18; the tracking side reports frame 1.
  std::vector<std::vector<unsigned char>> images;
  for (int id = 0; id < 3; ++id) {
    // The fill bytes are 60, 120 and 180, so a pixel names its frame. The outer vector may
    // reallocate while growing, but moving the inner vectors keeps their buffers where the frames
    // expect them.
    images.push_back(std::vector<unsigned char>(static_cast<size_t>(16 + id) * 8 * 4,
                                                static_cast<unsigned char>(60 + 60 * id)));
    sdk::ManagedCameraFrame frame =
        testing::makeCameraFrame(id, 6, 16 + id, 8, images.back(), sdk::CameraPosition::Back);
    component_->onCameraFrame(frame);
  }
  tracking_.publishProcessedFrameIndex(1);
  // The two consumers want different frames on purpose: the background follows the published index
  // 1 and shows 60 + 60 * 1 = 120, while the plugin asks for frame 2 and logs its width, 16 + 2 =
  // 18.
  static_cast<RecordingRenderingModule*>(plugin.getRenderingPluginModule())->wantedId = 2;

  external->update();
  external->render();
  // The target is the surface.
  EXPECT_EQ(recorder_.entries, (std::vector<std::string>{"update", "surface 16x8", "render"}));
  EXPECT_EQ(targetPixel(8, 4), 120) << "frame 1 is drawn, not the newest";
  EXPECT_EQ(passes, (std::vector<std::string>{"a begin 18", "a end"}));

  // Without camera-frame drawing the target is only cleared; the plugin passes still run.
  component_->disableCameraFrameRendering();
  passes.clear();
  external->render();
  EXPECT_EQ(targetPixel(8, 4), 0);
  EXPECT_EQ(passes, (std::vector<std::string>{"a begin 18", "a end"}));

  // Removed, the module runs no more.
  component_->pluginRemoved(plugin);
  passes.clear();
  external->render();
  // The plugin was added twice and removed once; an empty log shows that one removal is enough.
  EXPECT_TRUE(passes.empty());

  runtime_->teardown();
  glDeleteFramebuffers(1, &reader);
  glDeleteTextures(1, &target);
  // Done here rather than in TearDown so that the component goes while the context is still
  // current; TearDown then finds it empty and skips both steps.
  component_->disconnect(*runtime_);
  component_.reset();
  context->releaseCurrent();
}

}  // namespace
}  // namespace zentavio::platform
