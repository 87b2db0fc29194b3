#include "sdk/trackers/dovrel_ir_plugin.h"

#include <gtest/gtest.h>

#include "sdk/trackers/dovrel_ir_plugin_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace dovrel_ir_plugin_test;

TEST(TrackingModuleCommonTest, IdentifiersAndErrors) {
  EXPECT_STREQ(kImageTrackingModuleIdentifier, "com.zentavio.dovrelir_image_tracking_module");
  EXPECT_STREQ(kObjectTrackingModuleIdentifier, "com.zentavio.dovrelir_object_tracking_module");
  EXPECT_STREQ(kInstantTrackingModuleIdentifier, "com.zentavio.dovrelir_instant_tracking_module");
  EXPECT_STREQ(ImageTrackerInternal::kModuleIdentifier, kImageTrackingModuleIdentifier);

  const sdk::Error plain = makeComputerVisionError(1007, "no dataset", nullptr);
  EXPECT_EQ(plain.getCode(), 1007);
  EXPECT_EQ(plain.getDomain(), "com.zentavio.computer_vision_interface");
  EXPECT_EQ(plain.getMessage(), "no dataset");
  EXPECT_EQ(plain.getUnderlyingError(), nullptr);
  // The inner error is handed over by unique_ptr and must be found again, with its code 3, below
  // the outer one.
  const sdk::Error chained = makeComputerVisionError(
      1001, "outer", std::make_unique<sdk::Error>(3, "inner.domain", "inner", nullptr, true));
  ASSERT_NE(chained.getUnderlyingError(), nullptr);
  EXPECT_EQ(chained.getUnderlyingError()->getCode(), 3);
}

TEST_F(DovrelIrPluginTest, GraphicsPostProcessingWrapsTheEngineCallsInTheHooks) {
  RecordingGraphicsModule graphics(&plugin_, log_);
  // With false only the engine call is logged, since the caller is expected to have opened the
  // hooks, as the plugin's update does.
  graphics.postProcess(false);
  EXPECT_EQ(log_.entries(), std::vector<std::string>{"engine.postProcessTrackers"});
  log_.clear();
  graphics.postProcess(true);
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"graphics.begin", "engine.postProcessTrackers",
                                                      "graphics.end"}));
  log_.clear();
  graphics.postProcessDeferred();
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{
                                "graphics.begin", "engine.postProcessTrackersDeferred",
                                "graphics.end"}));
}

TEST_F(DovrelIrPluginTest, RenderingApiCodesChooseTheGraphicsVariant) {
  DovrelIrGraphicsProcessingPluginModule base(&plugin_);
  EXPECT_FALSE(base.isSupported());
  struct Case {
    int code;
    const std::type_info& type;
  };
  const Case cases[] = {
      {-1, typeid(DovrelIrD3DGraphicsProcessingPluginModule)},
      {0, typeid(DovrelIrOpenGLGraphicsProcessingPluginModule)},
      {1, typeid(DovrelIrOpenGLGraphicsProcessingPluginModule)},
      {2, typeid(DovrelIrMetalGraphicsProcessingPluginModule)},
      {3, typeid(DovrelIrD3DGraphicsProcessingPluginModule)},
      {4, typeid(DovrelIrD3DGraphicsProcessingPluginModule)},
  };
  // Holds no ownership, so it shows whether the plugin let go of the module from the round before.
  // That works because the round's own shared pointer ends with the loop body. In the first round
  // it is empty, which also counts as expired.
  std::weak_ptr<DovrelIrGraphicsProcessingPluginModule> previous;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    plugin_.createGraphicsProcessingPluginModule(c.code);
    const auto module = plugin_.getGraphicsProcessingPluginModule();
    ASSERT_NE(module, nullptr);
    // typeid has to be given the object itself to report its dynamic type; given the pointer it
    // would name the pointer's type.
    const DovrelIrGraphicsProcessingPluginModule& held = *module;
    EXPECT_EQ(typeid(held), c.type);
    EXPECT_TRUE(module->isSupported());
    EXPECT_TRUE(previous.expired());  // the replaced module is gone
    previous = module;
  }
}

TEST_F(DovrelIrPluginTest, UpdateWithoutGraphicsModuleDeliversResultsOnly) {
  installModules(true);
  plugin_.update();
  plugin_.finishUpdate(bucket_);
  // Results in the order image, object, instant; finishUpdate in the module set's order.
  const std::vector<std::string> entries = log_.entries();
  // One engine line, three results and three finishUpdate lines make 7. The size is asserted first
  // because the iterators below reach four entries in.
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 4),
            (std::vector<std::string>{"engine.update", "image.result 5", "object.result 5",
                                      "instant.result 5"}));
  // A set, because the order of the module set is not part of the check; three different lines are
  // still required.
  EXPECT_EQ(std::set<std::string>(entries.begin() + 4, entries.end()),
            (std::set<std::string>{"image.finishUpdate", "object.finishUpdate",
                                   "instant.finishUpdate"}));
  log_.clear();
  plugin_.setGraphicsProcessingPluginModule(
      std::make_shared<RecordingGraphicsModule>(&plugin_, log_));
  plugin_.setImageTrackingPluginModule(nullptr);
  plugin_.setObjectTrackingPluginModule(nullptr);
  plugin_.setInstantTrackingPluginModule(nullptr);
  // Cleared once more after the slots are emptied, so that only the two calls below can appear in
  // the log.
  log_.clear();
  plugin_.update();
  plugin_.finishUpdate(bucket_);
  // The hooks appear twice because update and finishUpdate each open and close their own pass. In
  // the first pass the engine update lies inside the hooks as well.
  EXPECT_EQ(log_.entries(),
            (std::vector<std::string>{"graphics.begin", "engine.update",
                                      "engine.postProcessTrackers", "graphics.end",
                                      "graphics.begin", "engine.postProcessTrackersDeferred",
                                      "graphics.end"}));
}

TEST_F(DovrelIrPluginTest, DisabledModulesGetNoHooksButStillTheResults) {
  installModules(false);
  std::vector<sdk::ManagedCameraFrame> frames(2);
  plugin_.start(0);
  plugin_.cameraFramesAvailable(frames);
  plugin_.update();
  plugin_.finishUpdate(bucket_);
  plugin_.stop();
  // start, stop and finishUpdate leave no line, and neither do the modules' frame calls, since
  // those visit enabled modules only. Results are handed out from the slots without asking whether
  // a module is enabled.
  EXPECT_EQ(log_.entries(),
            (std::vector<std::string>{"engine.frames 2", "engine.update", "image.result 5",
                                      "object.result 5", "instant.result 5"}));
}

TEST_F(DovrelIrPluginTest, EnabledModulesSeeFramesBeforeTheEngine) {
  installModules(true);
  std::vector<sdk::ManagedCameraFrame> frames(1);
  plugin_.start(7);
  // Counts are added up because the order in which the modules start is left open.
  EXPECT_EQ(log_.count("image.start 7") + log_.count("object.start 7") +
                log_.count("instant.start 7"),
            3);
  log_.clear();
  plugin_.cameraFramesAvailable(frames);
  const std::vector<std::string> entries = log_.entries();
  ASSERT_EQ(entries.size(), 4u);
  // The engine must come last, after all three modules; the order among the modules is free.
  EXPECT_EQ(entries.back(), "engine.frames 1");
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end() - 1),
            (std::set<std::string>{"image.frames 1", "object.frames 1", "instant.frames 1"}));
}

TEST_F(DovrelIrPluginTest, OrientationAndRotationEventsDoNothingYet) {
  installModules(true);
  plugin_.deviceMotionEvent(sdk::DeviceOrientationEvent());
  // The plugin passes a rotation on only if the instant slot holds a
  // DovrelIrInstantTrackingPluginModule; for any other module the cast gives null and the event
  // ends there.
  plugin_.deviceMotionEvent(sdk::DeviceRotationEvent(std::make_shared<float[]>(16)));
  EXPECT_TRUE(log_.entries().empty());
}

// With the engine's own service: a delivery reaches the engine even with every module
// disabled, which shows in the engine's first result.
TEST(DovrelIrPluginEngineTest, ADeliveryReachesTheRealEngine) {
  CallLog log;
  // Without an argument the plugin creates the engine's own service. initialize is not called, so
  // the image slot filled below is the only one in use.
  DovrelIrPlugin plugin;
  plugin.setImageTrackingPluginModule(
      std::make_unique<RecordingModule<sdk::ImageTrackingPluginModule>>("image", log, false));
  plugin.update();
  EXPECT_TRUE(log.entries().empty());  // nothing prepared yet: no result

  velmar::Layer<unsigned char> image(64, 48);
  for (int y = 0; y < image.height; ++y) {
    // A horizontal ramp that fits a byte: the last column, x = 63, gives 252, so no value wraps
    // around.
    for (int x = 0; x < image.width; ++x) image.row(y)[x] = static_cast<unsigned char>(x * 4);
  }
  namespace cft = velmar::camera_frame_test;
  cft::Delivery delivery;
  delivery.add(3, 1, cft::metadataFor(image.width, image.height, cft::kGrey),
               cft::encode(image, cft::kGrey));
  plugin.cameraFramesAvailable(delivery.frames);
  delivery.end();
  plugin.update();
  // The same update call logged nothing before the delivery, so this single line is the delivery's
  // effect.
  EXPECT_EQ(log.entries(), std::vector<std::string>{"image.result -1"});
}

TEST(ApplyEngineConfigurationJsonTest, PassesTheLoadersStatusThrough) {
  // Overrides are kept outside the plugin and would carry over between tests, so they are cleared
  // here and again at the end.
  velmar::ConfigurationContainer::resetAll();
  ASSERT_TRUE(applyEngineConfigurationJson(
                  "{\"Version\": 1, \"ImageRecognitionConfiguration\": {\"FIX_SIZE\": 480}}")
                  .succeeded());
  // Proves that the first document really set something; otherwise the zero counts below would say
  // little.
  EXPECT_GT(velmar::configuration_test::countOverrides().overridden, 0);

  struct Case {
    const char* text;
    int code;
  };
  // The first text is not JSON at all and gives code 1; the second is valid JSON but has no
  // "Version" and gives code 2.
  for (const Case& c : {Case{"not json", 1}, Case{"{\"ImageRecognitionConfiguration\": {}}", 2}}) {
    SCOPED_TRACE(c.text);
    // Each case starts right after a successful load, so the failure seen next belongs to the
    // case's own text.
    ASSERT_TRUE(applyEngineConfigurationJson("{\"Version\": 1}").succeeded());
    const sdk::CallStatus status = applyEngineConfigurationJson(c.text);
    EXPECT_FALSE(status.succeeded());
    EXPECT_EQ(status.error.getCode(), c.code);
    EXPECT_EQ(status.error.getDomain(), "ConfigurationInterface");
    EXPECT_EQ(velmar::configuration_test::countOverrides().overridden, 0);
  }
  velmar::ConfigurationContainer::resetAll();
}

}  // namespace
}  // namespace zentavio::universal_sdk
