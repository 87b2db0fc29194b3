/*
 * Checks the rendering classes without drawing anything. The first test drives an
 * InternalRenderingDataSource by hand and compares what reaches a RecordingCallbacks object. The
 * others go through the registered factories, to see which arguments are refused at which step and
 * how an external system behaves without a usable context. The recorder's readWidth stays 0 here,
 * so its Render returns before any OpenGL call and no context has to be current.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/external_rendering_system.h"
#include "api/internal_rendering_data_source.h"
#include "api/internal_rendering_parameters.h"
#include "api/rendering_test_support.h"
#include "api/zentavio_native_sdk.h"

namespace zentavio::sdk::api {
namespace {

using namespace rendering_test;

TEST(InternalRenderingDataSourceTest, HandsTheDeviceOverOnceAndForwardsEveryCall) {
  Ref<RecordingCallbacks> callbacks = makeObject<RecordingCallbacks>();
  InternalRenderingDataSource source{Ref<IInternalRenderingCallbacks>(callbacks)};
  std::function<void(void*)> render = source.getRenderCallback();
  // Only the address matters: the recorder stores the pointer and the test compares it.
  int device = 0;

  // No device yet: Render runs, SetDevice waits for a device.
  render(nullptr);
  EXPECT_TRUE(callbacks->devices.empty());
  EXPECT_FALSE(source.deviceHandedOver());
  // A refused SetDevice raises its failure; the next call tries again.
  callbacks->setDeviceResult = component::E_FAIL;
  // The recorder notes the device before it returns the failure, so this refused attempt also
  // leaves an entry in devices.
  EXPECT_THROW(render(&device), component::ComponentError);
  EXPECT_FALSE(source.deviceHandedOver());
  callbacks->setDeviceResult = S_OK;
  for (int i = 0; i < 3; ++i) render(&device);
  // One entry comes from the refused call and one from the first pass of the loop; the other two
  // passes hand nothing over.
  EXPECT_EQ(callbacks->devices, (std::vector<void*>{&device, &device}));
  EXPECT_TRUE(source.deviceHandedOver());
  // One render with the null device and three in the loop make four. The check has to precede the
  // failing Render below, which counts itself before it returns its result.
  EXPECT_EQ(callbacks->renders, 4);  // the refused hand-over ended its call before Render

  // A failing Render raises in the renderer's thread.
  callbacks->renderResult = component::E_ACCESSDENIED;
  EXPECT_THROW(render(&device), component::AccessDeniedError);

  source.getUpdateCallback()();
  source.getUpdateCallback()();
  EXPECT_EQ(callbacks->updates, 2);

  // Sizes are truncated toward zero.
  source.surfaceSizeChanged(1279.9f, 719.6f);
  source.surfaceSizeChanged(640.0f, 0.5f);
  // Rounding would give 1280 x 720 and a height of 1. The height of 0 is passed on, not dropped.
  EXPECT_EQ(callbacks->sizes, (std::vector<std::pair<int32_t, int32_t>>{{1279, 719}, {640, 0}}));
  EXPECT_EQ(callbacks->reserved, 0);
}

// An object that claims the parameters' interface without being this component's.
class ForeignParameters final
    : public component::RuntimeClass<ForeignParameters,
                                     IInternalRenderingParametersPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = u"velmar.test.ForeignParameters";
};

TEST(RenderingClassesTest, FactoriesCheckTheirArguments) {
  auto externalFactory =
      factoryOf<IExternalRenderingSystemFactory>(kExternalRenderingSystemClassName);
  auto parametersFactory =
      factoryOf<IInternalRenderingParametersFactory>(kInternalRenderingParametersClassName);
  auto sdkFactory = factoryOf<IZentavioNativeSDKFactory>(kZentavioNativeSDKClassName);
  // factoryOf returns an empty reference on failure, and all three are dereferenced below.
  ASSERT_TRUE(externalFactory && parametersFactory && sdkFactory);

  // Neither class can be activated without arguments.
  for (std::u16string_view name :
       {kExternalRenderingSystemClassName, kInternalRenderingParametersClassName}) {
    Ref<component::IInspectable> instance;
    EXPECT_EQ(factoryOf<component::IActivationFactory>(name)->ActivateInstance(instance.put()),
              component::E_NOTIMPL);
    EXPECT_FALSE(instance);
  }

  Ref<IInternalRenderingParametersPublicNonVirtuals> parameters;
  // Missing callbacks are refused at once, unlike a bad surface, which passes this step.
  EXPECT_EQ(parametersFactory->CreateInstance({}, nullptr, parameters.put()), component::E_POINTER);
  Ref<RecordingCallbacks> callbacks = makeObject<RecordingCallbacks>();

  // The surface is checked when the SDK object is made from the parameters.
  struct Case {
    RenderingSurfaceDescription surface;
    HResult expected;
  };
  // Window 0 selects the off-screen surface, so the size counts. The second case has only a bad
  // height and the third only a bad width, which shows that each is checked on its own.
  for (const Case& c :
       {Case{{0, 0, 0, 0}, component::E_INVALIDARG}, Case{{0, 0, 640, 0}, component::E_INVALIDARG},
        Case{{0, 0, -1, 480}, component::E_INVALIDARG}}) {
    ASSERT_EQ(parametersFactory->CreateInstance(c.surface, callbacks.get(), parameters.put()),
              S_OK);
    Ref<IZentavioNativeSDKPublicNonVirtuals> sdk;
    EXPECT_EQ(sdkFactory->CreateWithInternalRenderingParameters(parameters.get(), sdk.put()),
              c.expected);
    EXPECT_FALSE(sdk);
  }
  // It answers for the right interface, so only a check of the implementing class can tell it
  // apart.
  Ref<ForeignParameters> foreign = makeObject<ForeignParameters>();
  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk;
  EXPECT_EQ(sdkFactory->CreateWithInternalRenderingParameters(foreign.get(), sdk.put()),
            component::E_INVALIDARG);
  EXPECT_EQ(sdkFactory->CreateWithInternalRenderingParameters(nullptr, sdk.put()),
            component::E_INVALIDARG);
  EXPECT_EQ(sdkFactory->CreateWithExternalRenderingSystem(nullptr, sdk.put()),
            component::E_INVALIDARG);
  // None of the refused attempts reached the application's callbacks.
  EXPECT_EQ(callbacks->renders + callbacks->updates + callbacks->reserved, 0);
}

TEST(RenderingClassesTest, AnExternalSystemWithoutItsSdkOrDeviceDoesNothing) {
  auto externalFactory =
      factoryOf<IExternalRenderingSystemFactory>(kExternalRenderingSystemClassName);
  Ref<IExternalRenderingSystemPublicNonVirtuals> system;
  int notAContext = 0;
  ASSERT_EQ(externalFactory->CreateInstance(&notAContext, system.put()), S_OK);
  // Never given to an SDK object: every member succeeds without effect.
  EXPECT_EQ(system->Update(), S_OK);
  EXPECT_EQ(system->Render(), S_OK);
  EXPECT_EQ(system->SetSurfaceSize(1280, 720), S_OK);
  EXPECT_EQ(system->SetRenderTarget(0, 1280, 720), S_OK);
  // The size is checked even while the system is attached to no SDK object, and even for texture
  // 0.
  EXPECT_EQ(system->SetRenderTarget(0, -1, 720), component::E_INVALIDARG);

  // Its device is no current context: the SDK object has neither platform nor core.
  auto sdkFactory = factoryOf<IZentavioNativeSDKFactory>(kZentavioNativeSDKClassName);
  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk;
  // Creation still succeeds; the unusable device shows only in the results below.
  ASSERT_EQ(sdkFactory->CreateWithExternalRenderingSystem(system.get(), sdk.put()), S_OK);
  ASSERT_TRUE(sdk);
  testing::Waitable<std::pair<bool, int32_t>> answer;
  auto handler =
      component::makeDelegate<StartHandler>([&](bool success, IErrorPublicNonVirtuals* error) {
        int32_t code = 0;
        // A null error would leave the code at 0 and fail the check for a nonzero code below.
        if (error != nullptr) error->get_Code(&code);
        answer.set({success, code});
      });
  ASSERT_EQ(sdk->StartWithHandler(handler.get()), S_OK);
  // Nothing waits here, so the handler must have run before StartWithHandler returned. The failed
  // start is reported through it, while the call itself gives S_OK.
  ASSERT_TRUE(answer.peek().has_value());
  EXPECT_FALSE(answer.peek()->first);
  EXPECT_NE(answer.peek()->second, 0);
  // Starts as true so that the false below proves the getter wrote it.
  bool running = true;
  EXPECT_EQ(sdk->get_IsRunning(&running), S_OK);
  EXPECT_FALSE(running);
  Ref<ITrackerManagerPublicNonVirtuals> trackers;
  EXPECT_EQ(sdk->get_TrackerManager(trackers.put()), S_OK);
  // The getter succeeds and hands out null, so a caller has to test the pointer as well as the
  // result.
  EXPECT_FALSE(trackers);
  EXPECT_EQ(sdk->Stop(), S_OK);
  EXPECT_EQ(system->Render(), S_OK);
  EXPECT_EQ(sdk.as<component::IClosable>()->Close(), S_OK);
}

}  // namespace
}  // namespace zentavio::sdk::api
