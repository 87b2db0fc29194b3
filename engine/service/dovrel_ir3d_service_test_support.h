#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engine/foundation/image/layer.h"
#include "engine/recognition/dataset_base.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "engine/service/engine_service_test_support.h"
#include "engine/tracking/tracker_manager_test_support.h"
#include "engine/tracking/tracking_test_support.h"

// The fixture of the engine service's own tests: a synchronous service with an image target's
// tracker added as recognition would add it.
namespace velmar::engine_service_test {

inline constexpr int kDataset = 4;

// A tracker that also counts its post-processing.
class PostProcessingTracker : public tracker_manager_test::FakeTracker {
 public:
  PostProcessingTracker() : FakeTracker(kDataset, "poster_0", kExternalPoseTracker) {}
  void postProcess(const Layer<unsigned char>&) override { ++postProcesses; }
  int postProcesses = 0;
};

class EngineServiceTest : public ::testing::Test {
 protected:
  // A tracker of an image target, as recognition would have made it.
  template <typename Tracker = PostProcessingTracker>
  std::shared_ptr<Tracker> addTracker() {
    auto tracker = std::make_shared<Tracker>();
    tracker->wantsNextFrame = true;
    service.trackerManager().trackers.push_back(tracker);
    service.trackerManager().targetModes[kDataset] = DovrelIr3dService::kImageTargetMode;
    return tracker;
  }

  void activate(int id, std::shared_ptr<DatasetBase> dataset) {
    ASSERT_TRUE(service.mapManager()->addDataset(id, dataset).success);
    ASSERT_TRUE(service.mapManager()->activateDataset(id).success);
  }

  void setProperty(int id, bool extended, bool pyramid) {
    TargetTrackingProperties request;
    request.targetName = "*";
    request.extended = extended;
    request.pyramidRequired = pyramid;
    service.mapManager()->changeDatasetPropertiesForTarget(id, request, [](bool, bool) {});
  }

  zentavio::sdk::Size<int> workingSize() { return service.settings().workingSizes.at(1); }

  Layer<unsigned char> image = tracking_test::randomImage(1280, 720, 3);
  DovrelIr3dService service{true};
  RecordingCallback callback;
};

}  // namespace velmar::engine_service_test
