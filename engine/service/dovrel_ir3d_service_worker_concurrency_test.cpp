#include "engine/service/dovrel_ir3d_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/configuration/cv_config.h"
#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/thread_pool.h"
#include "engine/frame/shared_tracking_image.h"
#include "engine/initialization/ext_pose_initializer.h"
#include "engine/initialization/generic_initializer.h"
#include "engine/initialization/instant_initializer.h"
#include "engine/initialization/slam_descriptor_initializer.h"
#include "engine/recognition/map_collection.h"
#include "engine/service/engine_service_test_support.h"
#include "engine/slam/descriptor_matcher.h"
#include "engine/tracking/tracker_manager_test_support.h"
#include "engine/tracking/tracking_test_support.h"

namespace velmar {
namespace {

using engine_service_test::command;
using engine_service_test::CountingInitializer;
using engine_service_test::deliver;
using engine_service_test::LaneBlocker;
using engine_service_test::NamedDataset;
using engine_service_test::queuedRecognitions;
using engine_service_test::RecordingCallback;
using tracker_manager_test::FakeTracker;

constexpr int kDataset = 4;

// A tracker that also counts its post-processing.
class PostProcessingTracker : public FakeTracker {
 public:
  PostProcessingTracker() : FakeTracker(kDataset, "poster_0", kExternalPoseTracker) {}
  void postProcess(const Layer<unsigned char>&) override { ++postProcesses; }
  int postProcesses = 0;
};

// A tracker whose post-processing marks the shared tracking image through a descriptor matcher,
// as the SLAM and object trackers do when they select the next frame's points.
class MaskingTracker : public PostProcessingTracker {
 public:
  void postProcess(const Layer<unsigned char>& image) override {
    DescriptorMatcher matcher(nullptr, false);
    matcher.buildSearchMask();
    PostProcessingTracker::postProcess(image);
  }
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

using EngineServiceConcurrencyTest = EngineServiceTest;

// The service holds the shared tracking image around the trackers' post-processing, in which a
// tracker's matcher takes it again on the same thread: that must not deadlock.
TEST_F(EngineServiceConcurrencyTest, PostProcessingThatMarksTheTrackingImageCompletes) {
  auto tracker = addTracker<MaskingTracker>();
  deliver(service, image, 7);
  service.update();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([this, done] {
    service.postProcessTrackers();
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "post-processing never returned: the tracking image lock is held twice\n");
    std::abort();  // the blocked thread still uses the service
  }
  EXPECT_EQ(tracker->postProcesses, 1);
}

// A dataset whose load query blocks a recognition pass on the worker until released, and
// counts the passes that reached it.
class BlockingDataset : public NamedDataset {
 public:
  bool isLoaded() const override {
    if (std::this_thread::get_id() == testThread) return true;
    ++workerCalls;
    entered.store(true);
    while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  std::thread::id testThread = std::this_thread::get_id();
  mutable std::atomic<int> workerCalls{0};
  mutable std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
};

TEST(EngineServiceRecognition, DestructionWaitsForTheRunningPassAndDropsTheQueuedOne) {
  const Layer<unsigned char> image = tracking_test::randomImage(640, 480, 5);
  auto dataset = std::make_shared<BlockingDataset>();
  auto service = std::make_unique<DovrelIr3dService>(false);
  ASSERT_TRUE(service->mapManager()->addDataset(kDataset, dataset).success);
  ASSERT_TRUE(service->mapManager()->activateDataset(kDataset).success);
  deliver(*service, image, 1);
  while (!dataset->entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    service.reset();
    destroyed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(destroyed.load());
  dataset->released.store(true);
  destroyer.join();
  EXPECT_TRUE(destroyed.load());

  // A pass still queued when the service goes never runs.
  dataset->entered.store(false);
  const int callsBefore = dataset->workerCalls.load();
  {
    LaneBlocker blocker;
    auto second = std::make_unique<DovrelIr3dService>(false);
    ASSERT_TRUE(second->mapManager()->addDataset(kDataset, dataset).success);
    ASSERT_TRUE(second->mapManager()->activateDataset(kDataset).success);
    deliver(*second, image, 1);
    EXPECT_EQ(queuedRecognitions(), 1u);
    second.reset();
    EXPECT_EQ(queuedRecognitions(), 0u);
  }
  EXPECT_EQ(dataset->workerCalls.load(), callsBefore);
}

}  // namespace
}  // namespace velmar
