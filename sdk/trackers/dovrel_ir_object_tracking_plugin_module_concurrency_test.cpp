#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdk/trackers/dovrel_ir_object_tracking_plugin_module.h"
#include "sdk/trackers/dovrel_ir_object_tracking_plugin_module_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace dovrel_ir_object_tracking_plugin_module_test;

// A load that ends after its tracker left: no dataset stays in the engine and no completion
// is called; one that ended before has its dataset destroyed by the unregistration.
TEST_F(ObjectTrackingModuleTest, ALoadEndingAfterItsTrackerLeftLeavesNothing) {
  ObjectTargetFiles& files = ObjectTargetFiles::instance();
  ASSERT_TRUE(files.error.empty()) << files.error;
  std::atomic<int> completions{0};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ObjectTrackerInternal& tracker = addTracker();
    module_->loadDataset(tracker, files.objectTarget, [&](sdk::CallStatus) { ++completions; });
    module_->unregisterTracker(&tracker);
    const int before = completions.load();
    // The module goes as the plugin's destruction begins: running loads are cancelled,
    // finished ones joined.
    plugin_->setObjectTrackingPluginModule(nullptr);
    EXPECT_EQ(completions.load(), before);
    int sets = 0;
    int destroys = 0;
    for (const std::string& command : engine_->take()) {
      sets += command.rfind("set ", 0) == 0;
      destroys += command.rfind("destroy ", 0) == 0;
    }
    EXPECT_EQ(sets, destroys);
    TearDown();
    SetUp();
  }
  EXPECT_EQ(completions.load(), 0);
}

// Enabling, disabling and result reads from the application's thread while the render loop
// hands the module results and the camera thread frames.
TEST_F(ObjectTrackingModuleTest, EnabledChangesWhileResultsFlow) {
  ObjectTargetFiles& files = ObjectTargetFiles::instance();
  ASSERT_TRUE(files.error.empty()) << files.error;
  ObjectTrackerInternal& tracker = addTracker();
  ASSERT_TRUE(load(tracker, files.objectTarget));
  const int id = module_->datasetOf(&tracker);
  std::atomic<bool> done{false};
  std::thread renderLoop([&] {
    velmar::FrameResult frame;
    frame.trackingResults[id]["hybrid"].valid = true;
    for (int i = 0; !done.load(); ++i) {
      frame.frameId = i;
      module_->onEngineUpdate(frame);
      (void)module_->getTrackerResults(&tracker);
      engine_->runQueued();
    }
  });
  std::thread camera([&] {
    sdk::CameraFrame frame;
    frame.hasCameraTransform = true;
    std::vector<sdk::ManagedCameraFrame> frames{sdk::ManagedCameraFrame(frame)};
    while (!done.load()) {
      module_->cameraFrameAvailable(frames);
      (void)module_->getLastCameraPose();
    }
  });
  for (int i = 0; i < 200; ++i) {
    module_->trackerEnabledChanged(tracker, i % 2 == 0);
    tracker.setExtendedTargets({std::to_string(i % 3)});
  }
  done = true;
  renderLoop.join();
  camera.join();
  module_->unregisterTracker(&tracker);
  EXPECT_EQ(module_->getTrackerResults(&tracker).frameId, -1);
}

}  // namespace
}  // namespace zentavio::universal_sdk
