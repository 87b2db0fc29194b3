#include "sdk/trackers/dovrel_ir_image_tracking_plugin_module.h"

#include <gtest/gtest.h>

#include "sdk/trackers/dovrel_ir_image_tracking_plugin_module_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace dovrel_ir_image_tracking_plugin_module_test;

class ImageTrackingModuleConcurrencyTest : public ImageTrackingModuleTest {};

// A load finishing on its own thread while the tracker is unregistered: either the completion
// ran and the dataset it set is destroyed again, or neither happened. A dataset set after the
// unregistration would stay in the engine for good.
TEST_F(ImageTrackingModuleConcurrencyTest, ALoadRacingTheUnregistrationLeavesNoDataset) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ImageTrackerInternal& tracker = addTracker();
    std::atomic<bool> completed{false};
    std::thread loader([&] {
      module_->loadTargetCollection(tracker, photo(),
                                    [&](sdk::CallStatus) { completed.store(true); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * round));
    module_->unregisterTracker(&tracker);
    loader.join();
    int sets = 0, destroys = 0;
    for (const std::string& command : engine_->take()) {
      sets += command.rfind("set ", 0) == 0;
      destroys += command.rfind("destroy ", 0) == 0;
    }
    EXPECT_EQ(sets, destroys);
    EXPECT_EQ(completed.load(), sets == 1);
  }
}

}  // namespace
}  // namespace zentavio::universal_sdk
