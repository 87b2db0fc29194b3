/*
 * Drives the module through registration, loading, enabling, camera frames and engine updates, and
 * compares the commands it sends with exact text lists, so both the choice and the order of
 * commands are checked. A command is logged when it is enqueued but runs only when a test calls
 * runQueued, so most checks concern what was sent rather than its effect. Each take() empties the
 * log, so an expectation covers only what was sent since the previous one. Updates are fed in by
 * hand and read back through getTrackerResults.
 */
#include "sdk/trackers/dovrel_ir_image_tracking_plugin_module.h"

#include <gtest/gtest.h>

#include "sdk/trackers/dovrel_ir_image_tracking_plugin_module_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace dovrel_ir_image_tracking_plugin_module_test;

// The name sits in the target itself. The results test files these under other map keys ("x" holds
// "one"), so a record named after its key would fail there.
velmar::TrackingResult trackingResult(const std::string& name) {
  velmar::TrackingResult r;
  r.target.name = name;
  r.target.width = 300;
  r.target.height = 200;
  r.trackingState = 1;
  return r;
}

// Keeps the order of the records and any duplicates, so comparing with a one-element list also
// proves that no other dataset's record came along.
std::vector<std::string> namesOf(const ConvertedFrameResult<ImageTargetRecord>& result) {
  std::vector<std::string> names;
  for (const ImageTargetRecord& record : result.records) names.push_back(record.targetName);
  return names;
}

// The working directory must exist on disk as well as in the returned string, and registering the
// first tracker is what enables the module.
TEST_F(ImageTrackingModuleTest, InitializationMakesADisabledModuleWithItsWorkingDirectory) {
  EXPECT_FALSE(module_->isEnabled());
  EXPECT_EQ(module_->getIdentifier(), "com.zentavio.dovrelir_image_tracking_module");
  EXPECT_EQ(module_->getWorkingDirectory(), directory_ + "/dovrelir_image_tracking/");
  EXPECT_NE(common_code::openDirectory(module_->getWorkingDirectory()), nullptr);
  addTracker();
  EXPECT_TRUE(module_->isEnabled());
}

// Follows one dataset from load to unregistration. The tracker has mode 1, a maximum of 3 and the
// extended targets a and b, and each of these shows up in the commands sent on enabling.
TEST_F(ImageTrackingModuleTest, ATrackersDatasetFollowsItsEnabledStateAndGoesWithIt) {
  ImageTrackerInternal& tracker = addTracker(1, 2, 3, {"a", "b"});
  const auto status = load(tracker);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->succeeded());
  // A successful load enqueues the set command alone; no activation is expected with it.
  EXPECT_EQ(engine_->take(), (Log{"set 1"}));

  tracker.setEnabled(false);
  EXPECT_EQ(engine_->take(), (Log{"deactivate 1", "extended 1 a off", "extended 1 b off"}));
  tracker.setEnabled(true);
  // The order is part of the check: the maximum, the extended targets and the power mode are all
  // sent before the activation. No HD command appears, since that choice waits for a camera frame.
  EXPECT_EQ(engine_->take(), (Log{"max 1 3", "extended 1 a on", "extended 1 b on",
                                  "low power on", "activate 1"}));
  // The listener stays while enabled: a change sends the difference.
  tracker.setExtendedTargets({"b", "c"});
  // Going from {a, b} to {b, c} switches a off and c on; b is in both sets and sends nothing.
  EXPECT_EQ(engine_->take(), (Log{"extended 1 a off", "extended 1 c on"}));
  tracker.stopExtendedTracking();
  EXPECT_EQ(engine_->take(), (Log{"stop extended 1"}));

  module_->unregisterTracker(&tracker);
  EXPECT_EQ(engine_->take(), (Log{"destroy 1"}));
  // Unregistering a tracker that is already gone must be harmless: a second destroy command for
  // dataset 1 would show here.
  module_->unregisterTracker(&tracker);
  EXPECT_TRUE(engine_->take().empty());
}

TEST_F(ImageTrackingModuleTest, StoppingExtendedTrackingReachesOnlyTheCallersDataset) {
  ImageTrackerInternal& first = addTracker();
  ImageTrackerInternal& second = addTracker();
  load(first);
  load(second);
  // Drops the two set commands, so the next expectation sees only what the stop sends.
  engine_->take();
  second.stopExtendedTracking();
  EXPECT_EQ(engine_->take(), (Log{"stop extended 2"}));
}

// The old dataset is destroyed before the new one is set. Both share id 1, so the opposite order
// would destroy the replacement.
TEST_F(ImageTrackingModuleTest, ASecondCollectionReplacesTheDatasetUnderItsId) {
  ImageTrackerInternal& tracker = addTracker();
  load(tracker);
  load(tracker);
  EXPECT_EQ(engine_->take(), (Log{"set 1", "destroy 1", "set 1"}));
  // Two loads used up a single id: 1 went to the tracker and 2 is still the next one to hand out.
  EXPECT_EQ(plugin_->peekNextDatasetId(), 2);
}

// Every way a collection file can fail keeps the specified 1001 and its message, and carries
// the engine loader's cause beneath it: the application can tell a missing file from a damaged
// or foreign one. Before, each case ended as the same bare 1001.
TEST_F(ImageTrackingModuleTest, AnUnreadableCollectionFailsWithItsCauseAndNoDataset) {
  const auto writeBytes = [&](const std::string& name, const std::vector<unsigned char>& bytes) {
    const std::string path = directory_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  velmar::TargetCollectionWriter writer = velmar::recognition_test::smallCollectionWriter(1);
  // Encoded before majorVersion is changed below, so these bytes stay loadable apart from the cut
  // made in the "cut short" case.
  const std::vector<unsigned char> whole = velmar::TargetCollectionWriter::compress(
      writer.encode().bytes);
  writer.majorVersion = 6;
  const std::vector<unsigned char> newer =
      velmar::TargetCollectionWriter::compress(writer.encode().bytes);
  // Serves two cases. Written as it is, the file is recognised as nothing and its cause is 1001;
  // compressed first, it gets past the outer layer and fails on its content with 1004.
  const std::string text = "neither a collection nor an image";
  struct Case {
    const char* what;
    std::string path;
    int code;
    const char* cause;
  };
  // The cause codes fall into three groups: 1002 for a path that yields no file, 1001 for a file
  // of no known kind, and 1004 for a collection that is recognised but cannot be used.
  const std::vector<Case> cases = {
      {"missing", directory_ + "/missing.wtc", 1002, "the file does not exist"},
      {"folder", directory_, 1002, "the file is a directory"},
      {"foreign", writeBytes("text.wtc", {text.begin(), text.end()}), 1001,
       "the file is neither a target collection nor target images"},
      {"cut short",
       writeBytes("cut.wtc", {whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)}),
       1004, "the target collection is cut short"},
      {"other version", writeBytes("newer.wtc", newer), 1004,
       "the target collection's content is damaged, beyond its limits or of another version"},
      {"not a collection inside",
       writeBytes("inside.wtc", velmar::TargetCollectionWriter::compress({text.begin(), text.end()})),
       1004, "the target collection's content is damaged, beyond its limits or of another version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Trackers from earlier cases stay registered, so the empty logs below must hold with several
    // trackers lacking a dataset.
    ImageTrackerInternal& tracker = addTracker();
    const auto status = load(tracker, c.path);
    // A failed load must still call its completion; an empty status would mean that the
    // application never hears of the failure.
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->succeeded());
    EXPECT_EQ(status->error.getCode(), 1001);
    EXPECT_EQ(status->error.getDomain(), "com.zentavio.computer_vision_interface");
    EXPECT_EQ(status->error.getMessage(),
              "Unable to create dataset from given target collection resource '" + c.path + "'.");
    const sdk::Error* cause = status->error.getUnderlyingError();
    // Asserted rather than expected, because the lines below dereference the pointer.
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->getCode(), c.code);
    EXPECT_EQ(cause->getDomain(), "com.zentavio.dataset_loader");
    EXPECT_EQ(cause->getMessage(), c.cause);
    EXPECT_TRUE(engine_->take().empty());
    tracker.setEnabled(false);  // no dataset: nothing to deactivate
    EXPECT_TRUE(engine_->take().empty());
  }
}

// load returns an empty optional when the completion never ran. Both a readable and a missing path
// are tried, so neither success nor failure is reported once the tracker is gone.
TEST_F(ImageTrackingModuleTest, ACollectionForAnUnregisteredTrackerCallsNoCompletion) {
  ImageTrackerInternal& tracker = addTracker();
  module_->unregisterTracker(&tracker);
  EXPECT_FALSE(load(tracker).has_value());
  EXPECT_FALSE(load(tracker, directory_ + "/missing.wtc").has_value());
  EXPECT_TRUE(engine_->take().empty());
}

TEST_F(ImageTrackingModuleTest, ResultsSkipOneUpdateAfterActivationAndSplitByDataset) {
  ImageTrackerInternal& first = addTracker();
  ImageTrackerInternal& second = addTracker();
  load(first);
  load(second);
  velmar::FrameResult frame;
  frame.frameId = 7;
  frame.timestamp = 70;
  frame.timescale = 1000;
  // The outer key is the dataset id: 1 belongs to the first tracker and 2 to the second, in the
  // order they loaded.
  frame.trackingResults[1]["x"] = trackingResult("one");
  frame.trackingResults[2]["y"] = trackingResult("two");
  // No activation command has run yet, so this update is taken at once.
  module_->onEngineUpdate(frame);
  EXPECT_EQ(namesOf(module_->getTrackerResults(&first)), (std::vector<std::string>{"one"}));
  const auto secondResults = module_->getTrackerResults(&second);
  EXPECT_EQ(namesOf(secondResults), (std::vector<std::string>{"two"}));
  EXPECT_EQ(secondResults.frameId, 7);
  EXPECT_EQ(secondResults.timestamp, 70);
  EXPECT_EQ(secondResults.timescale, 1000);

  // An activation's answer keeps the previous results for one update.
  first.setEnabled(false);
  first.setEnabled(true);
  // Runs the queued activation, whose callback is what makes the module skip an update. Without
  // this call frame 8 would be taken straight away.
  engine_->runQueued();
  velmar::FrameResult next;
  next.frameId = 8;
  module_->onEngineUpdate(next);
  EXPECT_EQ(module_->getTrackerResults(&second).frameId, 7);
  // The same update again: the skip is used up, so frame 8 replaces frame 7 and, carrying no
  // tracking results, leaves the records empty.
  module_->onEngineUpdate(next);
  EXPECT_EQ(module_->getTrackerResults(&second).frameId, 8);
  EXPECT_TRUE(module_->getTrackerResults(&second).records.empty());

  // Disabling one tracker takes only its records.
  module_->onEngineUpdate(frame);
  // The records go at once, without waiting for another engine update, while the second tracker
  // keeps its record and frame id 7.
  first.setEnabled(false);
  EXPECT_TRUE(module_->getTrackerResults(&first).records.empty());
  EXPECT_EQ(namesOf(module_->getTrackerResults(&second)), (std::vector<std::string>{"two"}));
  EXPECT_EQ(module_->getTrackerResults(&second).frameId, 7);

  // A tracker without a dataset gets the initial result.
  ImageTrackerInternal& third = addTracker();
  // Frame 7 is current for the second tracker, yet -1 is returned here: without a dataset not even
  // the frame header is passed on.
  EXPECT_EQ(module_->getTrackerResults(&third).frameId, -1);
}

// Without a transform the flag keeps its default, and it is this flag that distinguishes a missing
// transform from a given one.
sdk::ManagedCameraFrame frameOf(int width, int height, std::optional<sdk::Matrix4> transform) {
  sdk::CameraFrame frame;
  frame.metadata = sdk::CameraFrameMetadata(60.0f, sdk::Size<int>(width, height),
                                            sdk::CameraPosition::Back, 2, 1000000000);
  if (transform) {
    frame.cameraTransform = *transform;
    frame.hasCameraTransform = true;
  }
  return sdk::ManagedCameraFrame(frame);
}

// The decision is made once for each announced size change, on the next frame; the third call
// repeats the frame and sends nothing.
TEST_F(ImageTrackingModuleTest, HDRecognitionIsDecidedOnTheFirstFrameAfterASizeChange) {
  addTracker(0, 1);
  std::vector<sdk::ManagedCameraFrame> frames{frameOf(1280, 720, std::nullopt)};
  module_->cameraFrameAvailable(frames);
  EXPECT_TRUE(engine_->take().empty());  // no size known yet

  cameraInternal_.setFrameSize(sdk::Size<int>(1280, 720));
  module_->cameraFrameAvailable(frames);
  EXPECT_EQ(engine_->take(), (Log{"hd off"}));
  module_->cameraFrameAvailable(frames);
  EXPECT_TRUE(engine_->take().empty());

  addTracker(0, 2);
  // One row more than before, which makes it a change and triggers a new decision. The frame that
  // follows is still 1280x720, so the switch from off to on comes from the added tracker with HD
  // mode 2.
  cameraInternal_.setFrameSize(sdk::Size<int>(1280, 721));
  module_->cameraFrameAvailable(frames);
  EXPECT_EQ(engine_->take(), (Log{"hd on"}));

  // The decision reads the frame, not the announced size.
  std::vector<sdk::ManagedCameraFrame> small{frameOf(640, 480, std::nullopt)};
  cameraInternal_.setFrameSize(sdk::Size<int>(640, 480));
  module_->cameraFrameAvailable(small);
  EXPECT_EQ(engine_->take(), (Log{"hd off"}));
}

TEST_F(ImageTrackingModuleTest, TheLastCameraPoseIsTheInverseOfTheFramesTransform) {
  EXPECT_EQ(module_->getLastCameraPose(), sdk::Matrix4());
  const sdk::Matrix4 transform = sdk::Matrix4().rotateY(30.0f).translate(1.0f, 2.0f, 3.0f);
  std::vector<sdk::ManagedCameraFrame> frames{frameOf(640, 480, transform)};
  module_->cameraFrameAvailable(frames);
  // The inverse times the transform gives the identity, which is what a default Matrix4 holds.
  // Elements are compared within 1e-5 because float rounding keeps the product from being exact.
  const sdk::Matrix4 product = module_->getLastCameraPose().multiply(transform);
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(product.elementAt(i), sdk::Matrix4().elementAt(i), 1e-5f) << i;
  }
  // A frame without a transform keeps the pose.
  const sdk::Matrix4 kept = module_->getLastCameraPose();
  std::vector<sdk::ManagedCameraFrame> plain{frameOf(640, 480, std::nullopt)};
  module_->cameraFrameAvailable(plain);
  // Exact equality is right here, since an untouched pose goes through no arithmetic.
  EXPECT_EQ(module_->getLastCameraPose(), kept);
}

TEST_F(ImageTrackingModuleTest, TheSdkOptionReachesTheModuleAndReinitializingKeepsOneModule) {
  plugin_->setSdkOption(1);
  ImageTrackerInternal& tracker = addTracker();
  const auto status = load(tracker);  // a single image loads with cylinders allowed too
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->succeeded());

  plugin_->initialize(directory_, parameters_);
  auto* replaced =
      dynamic_cast<DovrelIrImageTrackingPluginModule*>(plugin_->getImageTrackingPluginModule());
  ASSERT_NE(replaced, nullptr);
  // The fixture's pointer must follow the module the plugin now returns. Clearing the trackers
  // next also destroys the one behind the reference above, so that reference must not be used
  // afterwards.
  module_ = replaced;
  trackers_.clear();
  addTracker(0, 2);
  cameraInternal_.setFrameSize(sdk::Size<int>(1280, 720));
  std::vector<sdk::ManagedCameraFrame> frames{frameOf(1280, 720, std::nullopt)};
  engine_->take();
  module_->cameraFrameAvailable(frames);
  // Shows that the size announced through the camera parameters reached this module: with no size
  // known, a frame sends no HD command.
  EXPECT_EQ(engine_->take(), (Log{"hd on"}));
}

// An archive whose only target is a cylinder loads into a dataset only once the SDK option
// allows cylinders; without it the collection yields no target and its load fails.
TEST_F(ImageTrackingModuleTest, ACylinderCollectionLoadsOnlyWithTheCylinderOption) {
  std::ifstream image(photo(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
  const std::string archive = directory_ + "/cylinder.zip";
  velmar::recognition_test::writeZip(
      archive, {{"can.png", bytes},
                {".metadata", R"({"targets": [{"name": "Can", "type": "Cylinder", "path": "can",
                                               "circumference": {"base": 10, "top": 10}}]})"}});
  struct Case {
    int option;
    bool loads;
  };
  // The option is changed on a plugin that is already initialized, so this also checks that a
  // later change reaches the module before the next load.
  for (const Case& c : {Case{0, false}, Case{1, true}}) {
    SCOPED_TRACE(c.option);
    plugin_->setSdkOption(c.option);
    ImageTrackerInternal& tracker = addTracker();
    const auto status = load(tracker, archive);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->succeeded(), c.loads);
    if (!c.loads) {
      EXPECT_EQ(status->error.getCode(), 1001);
    }
    // Each round then starts without a registered tracker, though the fixture still owns the
    // object.
    module_->unregisterTracker(&tracker);
  }
  common_code::removePath(archive);
}

}  // namespace
}  // namespace zentavio::universal_sdk
