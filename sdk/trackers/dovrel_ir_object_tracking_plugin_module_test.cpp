#include "sdk/trackers/dovrel_ir_object_tracking_plugin_module.h"

#include <gtest/gtest.h>

#include "sdk/trackers/dovrel_ir_object_tracking_plugin_module_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace dovrel_ir_object_tracking_plugin_module_test;

TEST_F(ObjectTrackingModuleTest, RegistrationTakesOnlyObjectTrackersAndEnablesTheModule) {
  EXPECT_FALSE(module_->isEnabled());
  EXPECT_EQ(module_->getIdentifier(), "com.zentavio.dovrelir_object_tracking_module");
  // An image tracker gets no handlers: its operations still throw.
  auto image = std::make_unique<ImageTrackerInternal>(
      std::shared_ptr<TargetCollectionResourceInternal>(), std::make_shared<ImageTrackerConfigurationInternal>(),
      std::make_shared<sdk::ImageTrackerObserver>());
  module_->registerTracker(image.get());
  EXPECT_FALSE(module_->isEnabled());
  EXPECT_THROW(image->stopExtendedTracking(), std::bad_function_call);
  ObjectTrackerInternal& tracker = addTracker();
  EXPECT_TRUE(module_->isEnabled());
  EXPECT_NO_THROW(tracker.stopExtendedTracking());
}

// A tracker without dataset: enabling queues nothing, results are empty, a recognition type
// change fails with 1007.
TEST_F(ObjectTrackingModuleTest, ATrackerWithoutDatasetHasNothingInTheEngine) {
  ObjectTrackerInternal& tracker = addTracker();
  module_->trackerEnabledChanged(tracker, true);
  EXPECT_TRUE(engine_->take().empty());
  const ConvertedFrameResult<ObjectTargetRecord> results = module_->getTrackerResults(&tracker);
  EXPECT_EQ(results.frameId, -1);
  EXPECT_TRUE(results.records.empty());
  std::optional<sdk::CallStatus> answer;
  tracker.changeRecognitionType("box", sdk::ObjectTrackerRecognitionType::Default,
                                [&](sdk::CallStatus status) { answer = std::move(status); });
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->succeeded());
  EXPECT_EQ(answer->error.getCode(), 1007);
  EXPECT_EQ(answer->error.getDomain(), "com.zentavio.computer_vision_interface");
  EXPECT_EQ(answer->error.getMessage(), "Unable to find the dataset for the selected object tracker");
  tracker.updateAlignmentPose(sdk::Matrix4().translate(3.0f, 0.0f, 0.0f));
  EXPECT_EQ(engine_->take(), Log{"alignment 3"});
}

// An object target through the road a tracker's load takes: the dataset is set under a new id,
// activated with the tracker's settings and extended targets, and taken down again.
TEST_F(ObjectTrackingModuleTest, AnObjectTargetBecomesADatasetThatFollowsItsTracker) {
  ObjectTargetFiles& files = ObjectTargetFiles::instance();
  ASSERT_TRUE(files.error.empty()) << files.error;
  ObjectTrackerInternal& tracker = addTracker(1, 2, {"a", "b"});
  const std::optional<sdk::CallStatus> status = load(tracker, files.objectTarget);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->succeeded()) << status->error.getMessage();
  const int id = module_->datasetOf(&tracker);
  ASSERT_GE(id, 1);
  const std::string d = std::to_string(id);
  EXPECT_EQ(engine_->take(), Log{"set " + d});

  module_->trackerEnabledChanged(tracker, true);
  EXPECT_EQ(engine_->take(), (Log{"max " + d + " 2", "properties " + d + " a on kind 1",
                                  "properties " + d + " b on kind 1", "low power on",
                                  "activate " + d}));
  // {a, b} to {b, c}: the old names off, then the new ones on.
  tracker.setExtendedTargets({"b", "c"});
  EXPECT_EQ(engine_->take(), (Log{"properties " + d + " a off kind 1",
                                  "properties " + d + " b off kind 1",
                                  "properties " + d + " b on kind 1",
                                  "properties " + d + " c on kind 1"}));
  tracker.stopExtendedTracking();
  EXPECT_EQ(engine_->take(), Log{"stop extended " + d});

  // Recognition kinds: 0 stays 0, every other type is 1; an engine refusal is 1006.
  std::vector<std::optional<sdk::CallStatus>> answers(3);
  const int types[] = {0, 1, 7};
  for (int i = 0; i < 3; ++i) {
    tracker.changeRecognitionType("box", static_cast<sdk::ObjectTrackerRecognitionType>(types[i]),
                                  [&answers, i](sdk::CallStatus s) { answers[i] = std::move(s); });
  }
  EXPECT_EQ(engine_->take(), (Log{"properties " + d + " box off kind 0",
                                  "properties " + d + " box off kind 1",
                                  "properties " + d + " box off kind 1"}));
  engine_->factory.propertiesSucceed = false;
  engine_->runQueued();
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error.getCode(), 1006);
    EXPECT_EQ(answer->error.getMessage(), "Unable to change the recognition type for the target box");
  }

  // Results: only this tracker's dataset; disabling empties them and resets the engine.
  velmar::FrameResult frame;
  frame.frameId = 5;
  frame.trackingResults[id]["hybrid"].target.name = "box";
  frame.trackingResults[id + 100]["hybrid"].target.name = "other";
  module_->onEngineUpdate(frame);
  ConvertedFrameResult<ObjectTargetRecord> results = module_->getTrackerResults(&tracker);
  EXPECT_EQ(results.frameId, 5);
  ASSERT_EQ(results.records.size(), 1u);
  EXPECT_EQ(results.records[0].name, "box");
  module_->trackerEnabledChanged(tracker, false);
  EXPECT_EQ(engine_->take(), (Log{"deactivate " + d, "reset"}));
  EXPECT_EQ(module_->getTrackerResults(&tracker).frameId, -1);

  // A second load keeps the id (the engine's old dataset goes first).
  ASSERT_TRUE(load(tracker, files.objectTarget));
  EXPECT_EQ(module_->datasetOf(&tracker), id);
  EXPECT_EQ(engine_->take(), (Log{"destroy " + d, "set " + d}));
  // Enabling again keeps the first listener, which hears the current names at once.
  module_->trackerEnabledChanged(tracker, true);
  EXPECT_EQ(engine_->take(), (Log{"max " + d + " 2", "properties " + d + " b on kind 1",
                                  "properties " + d + " c on kind 1", "low power on",
                                  "activate " + d}));

  module_->unregisterTracker(&tracker);
  EXPECT_EQ(engine_->take(), (Log{"deactivate " + d, "reset", "destroy " + d}));
  EXPECT_EQ(module_->datasetOf(&tracker), -1);
  EXPECT_EQ(module_->getTrackerResults(&tracker).frameId, -1);
  // The tracker outlives its registration: its operations reach nothing.
  tracker.stopExtendedTracking();
  tracker.setExtendedTargets({"z"});
  EXPECT_TRUE(engine_->take().empty());
}

// Files that are no object target fail with 1002 and the loader's reason below it; nothing
// reaches the engine.
TEST_F(ObjectTrackingModuleTest, FilesThatAreNoObjectTargetFailWithTheirReason) {
  ObjectTargetFiles& files = ObjectTargetFiles::instance();
  ASSERT_TRUE(files.error.empty()) << files.error;
  struct Case {
    const char* name;
    std::string path;
    int underlyingCode;
    std::string underlyingText;
  };
  const std::vector<Case> cases = {
      {"no edge model", files.plainMap, 1001, "none of its maps has an edge model"},
      // Cut short: the archive's directory is gone.
      {"damaged", files.damaged, 1002, "Unable to create input stream."},
      {"absurd mesh", files.absurdMesh, 1004, "more triangles to draw than a frame allows"},
      {"absent", directory_ + "/absent.zto", 1002, "Unable to create input stream."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectTrackerInternal& tracker = addTracker();
    testing::internal::CaptureStdout();
    const std::optional<sdk::CallStatus> status = load(tracker, c.path);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->succeeded());
    EXPECT_EQ(status->error.getCode(), 1002);
    EXPECT_EQ(status->error.getDomain(), "com.zentavio.computer_vision_interface");
    EXPECT_EQ(status->error.getMessage(),
              "Unable to create dataset from given target collection resource '" + c.path + "'.");
    const sdk::Error* underlying = status->error.getUnderlyingError();
    ASSERT_NE(underlying, nullptr);
    EXPECT_EQ(underlying->getCode(), c.underlyingCode);
    EXPECT_NE(underlying->getMessage().find(c.underlyingText), std::string::npos)
        << underlying->getMessage();
    EXPECT_EQ(module_->datasetOf(&tracker), -1);
  }
  EXPECT_TRUE(engine_->take().empty());
}

// A rendering API whose graphics module cannot draw the edge model refuses the object target.
TEST_F(ObjectTrackingModuleTest, AGraphicsModuleWithoutSupportRefusesTheObjectTarget) {
  ObjectTargetFiles& files = ObjectTargetFiles::instance();
  ASSERT_TRUE(files.error.empty()) << files.error;
  plugin_->setGraphicsProcessingPluginModule(
      std::make_shared<DovrelIrGraphicsProcessingPluginModule>(plugin_.get()));
  ObjectTrackerInternal& tracker = addTracker();
  const std::optional<sdk::CallStatus> status = load(tracker, files.objectTarget);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->error.getCode(), 1002);
  EXPECT_EQ(status->error.getMessage(),
            "The given target collection resource contains a hybrid map. Hybrid maps are not "
            "currently supported on the rendering API you've chosen.");
  EXPECT_TRUE(engine_->take().empty());
}

TEST_F(ObjectTrackingModuleTest, TheCameraPoseIsTheInverseOfTheFramesTransform) {
  EXPECT_EQ(module_->getLastCameraPose(), sdk::Matrix4());
  sdk::CameraFrame frame;
  frame.hasCameraTransform = true;
  frame.cameraTransform.translate(1.0f, 2.0f, 3.0f);
  std::vector<sdk::ManagedCameraFrame> frames{sdk::ManagedCameraFrame(frame)};
  module_->cameraFrameAvailable(frames);
  sdk::Matrix4 expected = frame.cameraTransform;
  expected.invert();
  EXPECT_EQ(module_->getLastCameraPose(), expected);
  // A frame without transform leaves it.
  std::vector<sdk::ManagedCameraFrame> plain{sdk::ManagedCameraFrame(sdk::CameraFrame())};
  module_->cameraFrameAvailable(plain);
  EXPECT_EQ(module_->getLastCameraPose(), expected);
}

}  // namespace
}  // namespace zentavio::universal_sdk
