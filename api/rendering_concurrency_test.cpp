#include <gtest/gtest.h>

#include <EGL/egl.h>

#include "api/rendering_test_support.h"
#include "platform/capture/capture_devices.h"
#include "platform/rendering/rendering_test_support.h"

// Mesa's software rasteriser is not instrumented: its worker threads' accesses would be
// reported as races of our code.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:swrast_dri.so\n"; }

namespace zentavio::sdk::api {
namespace {

using namespace rendering_test;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// Pixels this close to a quadrant edge blend the two sides (bilinear sampling).
constexpr int kEdgeMargin = 3;
// Grey levels: the video-range conversion in the shader rounds once, the read-back once.
constexpr double kGreyTolerance = 3.0;

class RenderingConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto description = platform::host::testDevice("back", std::make_shared<QuadrantProducer>(),
                                                  platform::host::Pace::LockStep,
                                                  {platform::host::nv12Format(kWidth, kHeight)});
    description.panel = platform::host::Panel::Back;
    testing::install(std::move(description));
  }
  void TearDown() override { platform::host::CaptureDevices::removeAll(); }

  static Ref<IStartupConfigurationPublicNonVirtuals> cameraConfiguration() {
    Ref<component::IActivationFactory> factory;
    EXPECT_EQ(
        component::Module::getActivationFactory(kStartupConfigurationClassName, factory.put()),
        S_OK);
    Ref<component::IInspectable> instance;
    EXPECT_EQ(factory->ActivateInstance(instance.put()), S_OK);
    auto configuration = instance.as<IStartupConfigurationPublicNonVirtuals>();
    EXPECT_EQ(configuration->put_CameraResolution(CameraResolution::Resolution640x480), S_OK);
    return configuration;
  }
};

// The SDK's own renderer draws off-screen on its loop: the application's callbacks see the
// camera frame in the surface's pixels and the device once, before the first Render.
TEST_F(RenderingConcurrencyTest, InternalRenderingDrawsTheCameraFrameOffscreen) {
  Ref<RecordingCallbacks> callbacks = makeObject<RecordingCallbacks>();
  {
    std::lock_guard lock(callbacks->mutex_);
    callbacks->readWidth = kWidth;
    callbacks->readHeight = kHeight;
  }
  Ref<IInternalRenderingParametersPublicNonVirtuals> parameters;
  ASSERT_EQ(factoryOf<IInternalRenderingParametersFactory>(kInternalRenderingParametersClassName)
                ->CreateInstance({0, 0, kWidth, kHeight}, callbacks.get(), parameters.put()),
            S_OK);
  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk;
  const HResult made = factoryOf<IZentavioNativeSDKFactory>(kZentavioNativeSDKClassName)
                           ->CreateWithInternalRenderingParameters(parameters.get(), sdk.put());
  if (made == component::E_FAIL) GTEST_SKIP() << "no EGL display on this machine";
  ASSERT_EQ(made, S_OK);
  ASSERT_EQ(sdk->StartWithConfiguration(nullptr, cameraConfiguration().get()), S_OK);

  // The first frames may come before the camera's first image (cleared to black).
  double error = 1e9;
  for (int attempt = 0; attempt < 200 && error > kGreyTolerance; ++attempt) {
    ASSERT_TRUE(callbacks->waitForReads(1));
    error = quadrantError(callbacks->topDown(), kWidth, kHeight, kEdgeMargin);
  }
  EXPECT_LE(error, kGreyTolerance);
  ASSERT_EQ(sdk->Stop(), S_OK);
  ASSERT_EQ(sdk.as<component::IClosable>()->Close(), S_OK);

  std::lock_guard lock(callbacks->mutex_);
  ASSERT_EQ(callbacks->devices.size(), 1u);
  EXPECT_NE(callbacks->devices[0], nullptr);
  EXPECT_FALSE(callbacks->sawRenderBeforeDevice);
  EXPECT_GE(callbacks->renders, callbacks->reads);
  EXPECT_GE(callbacks->updates, callbacks->renders);
  EXPECT_EQ(callbacks->reserved, 0);
  // An off-screen surface keeps its size: no change to report.
  EXPECT_TRUE(callbacks->sizes.empty());
}

// The application keeps its own context and loop: Update and Render on its thread draw the
// camera frame into its surface.
TEST_F(RenderingConcurrencyTest, ExternalRenderingDrawsIntoTheApplicationsContext) {
  std::unique_ptr<platform::EglRenderingContext> context =
      platform::testing::makeCurrentHeadlessContext(kWidth, kHeight);
  if (!context) GTEST_SKIP() << "no EGL display on this machine";
  glViewport(0, 0, kWidth, kHeight);
  Ref<IExternalRenderingSystemPublicNonVirtuals> system;
  ASSERT_EQ(factoryOf<IExternalRenderingSystemFactory>(kExternalRenderingSystemClassName)
                ->CreateInstance(context->context(), system.put()),
            S_OK);
  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk;
  ASSERT_EQ(factoryOf<IZentavioNativeSDKFactory>(kZentavioNativeSDKClassName)
                ->CreateWithExternalRenderingSystem(system.get(), sdk.put()),
            S_OK);
  Ref<ITrackerManagerPublicNonVirtuals> trackers;
  ASSERT_EQ(sdk->get_TrackerManager(trackers.put()), S_OK);
  EXPECT_TRUE(trackers);
  ASSERT_EQ(system->SetSurfaceSize(kWidth, kHeight), S_OK);
  ASSERT_EQ(sdk->StartWithConfiguration(nullptr, cameraConfiguration().get()), S_OK);

  double error = 1e9;
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (error > kGreyTolerance && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(system->Update(), S_OK);
    ASSERT_EQ(system->Render(), S_OK);
    error = quadrantError(platform::testing::readTopDown(kWidth, kHeight), kWidth, kHeight,
                          kEdgeMargin);
    if (error > kGreyTolerance) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(error, kGreyTolerance);
  ASSERT_EQ(sdk->Stop(), S_OK);
  ASSERT_EQ(sdk.as<component::IClosable>()->Close(), S_OK);
  // Kept past its SDK object, the system does nothing more.
  EXPECT_EQ(system->Update(), S_OK);
  EXPECT_EQ(system->Render(), S_OK);
  EXPECT_EQ(system->SetSurfaceSize(kWidth, kHeight), S_OK);
}

}  // namespace
}  // namespace zentavio::sdk::api
