/*
 * Runs the engine service's work on other threads and checks what happens there. One test
 * post-processes on a detached thread under a time limit, so that a deadlock ends the program and
 * does not hang it. The recognition tests count passes on the worker's lane: a LaneBlocker keeps
 * them queued, and a dataset that blocks in its load query holds one in mid-run while the service
 * is destroyed.
 */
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
#include "engine/service/dovrel_ir3d_service_test_support.h"
#include "engine/service/engine_service_test_support.h"
#include "engine/slam/descriptor_matcher.h"
#include "engine/tracking/tracker_manager_test_support.h"
#include "engine/tracking/tracking_test_support.h"

namespace velmar {
namespace {

using engine_service_test::deliver;
using engine_service_test::EngineServiceTest;
using engine_service_test::kDataset;
using engine_service_test::LaneBlocker;
using engine_service_test::NamedDataset;
using engine_service_test::PostProcessingTracker;
using engine_service_test::queuedRecognitions;
using tracker_manager_test::FakeTracker;

// A tracker whose post-processing marks the shared tracking image through a descriptor matcher,
// as the SLAM and object trackers do when they select the next frame's points.
class MaskingTracker : public PostProcessingTracker {
 public:
  void postProcess(const Layer<unsigned char>& image) override {
    DescriptorMatcher matcher(nullptr, false);
    matcher.buildSearchMask();
    // Called after the mask is built, so the count rises only if the matcher came back from its
    // nested use of the image.
    PostProcessingTracker::postProcess(image);
  }
};

using EngineServiceConcurrencyTest = EngineServiceTest;

// The service holds the shared tracking image around the trackers' post-processing, in which a
// tracker's matcher takes it again on the same thread: that must not deadlock.
TEST_F(EngineServiceConcurrencyTest, PostProcessingThatMarksTheTrackingImageCompletes) {
  auto tracker = addTracker<MaskingTracker>();
  deliver(service, image, 7);
  service.update();
  // The thread's lambda shares ownership of the promise, which therefore lives until set_value has
  // returned even if the test body ends first.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Detached, because joining a blocked thread would never return and the time limit below could
  // not act.
  std::thread([this, done] {
    service.postProcessTrackers();
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "post-processing never returned: the tracking image lock is held twice\n");
    std::abort();  // the blocked thread still uses the service
  }
  // A ready future orders the thread's writes before this read, so the plain int counter needs no
  // atomic.
  EXPECT_EQ(tracker->postProcesses, 1);
}

TEST(EngineServiceRecognition, DueDeliveriesCollapseIntoOneQueuedPassAndNoneWhileATargetWaits) {
  const Layer<unsigned char> image = tracking_test::randomImage(640, 480, 5);
  // Declared outside the service's scope, so the lane is still held when the service is destroyed
  // and the last count cannot reach zero by the pass simply running.
  LaneBlocker blocker;
  {
    DovrelIr3dService service(false);
    ASSERT_TRUE(
        service.mapManager()->addDataset(kDataset, std::make_shared<NamedDataset>()).success);
    ASSERT_TRUE(service.mapManager()->activateDataset(kDataset).success);
    deliver(service, image, 1);
    deliver(service, image, 2);
    EXPECT_EQ(queuedRecognitions(), 1u);

    // The first two deliveries left one pass queued. It is taken out by hand, or the count after
    // the third would be 1 whatever that delivery did; the owner id limits the removal to this
    // service's tasks.
    cmp::ComputeEngine::instance()->pool->removeQueuedTasks(
        RecognizerService::kRecognitionLane,
        [owner = service.recognizer().ownerId](const PoolTaskData& task) {
          return task.ownerId == owner;
        });
    {
      std::lock_guard<std::mutex> guard(service.trackerManager().mutex);
      PendingTracker waiting;
      waiting.targetId = kDataset;
      waiting.tracker = std::make_shared<FakeTracker>(kDataset, "poster_0");
      service.trackerManager().pending.push_back(std::move(waiting));
    }
    deliver(service, image, 3);
    EXPECT_EQ(queuedRecognitions(), 0u);
    service.trackerManager().pending.clear();
    // With the waiting tracker gone a delivery queues again, which shows that the zero above came
    // from the pending entry.
    deliver(service, image, 4);
    EXPECT_EQ(queuedRecognitions(), 1u);
  }
  // The service withdrew its queued pass when it went.
  EXPECT_EQ(queuedRecognitions(), 0u);
}

// A dataset whose load query blocks a recognition pass on the worker until released, and
// counts the passes that reached it.
class BlockingDataset : public NamedDataset {
 public:
  bool isLoaded() const override {
    // The test thread may ask too while it adds and activates the dataset; blocking it here would
    // hang the test, since only it sets released.
    if (std::this_thread::get_id() == testThread) return true;
    ++workerCalls;
    // Set after the count is raised, so whoever sees entered also sees the pass counted.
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
  // The reset must run off the test thread: it waits for the pass, and the pass waits for
  // released, which the test thread sets further down.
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
  // Read once the first service is gone, so none of its passes can still raise the count.
  const int callsBefore = dataset->workerCalls.load();
  {
    LaneBlocker blocker;
    auto second = std::make_unique<DovrelIr3dService>(false);
    ASSERT_TRUE(second->mapManager()->addDataset(kDataset, dataset).success);
    ASSERT_TRUE(second->mapManager()->activateDataset(kDataset).success);
    deliver(*second, image, 1);
    EXPECT_EQ(queuedRecognitions(), 1u);
    // Destroyed while the blocker still holds the lane, so the pass has had no chance to start
    // before it is withdrawn.
    second.reset();
    EXPECT_EQ(queuedRecognitions(), 0u);
  }
  EXPECT_EQ(dataset->workerCalls.load(), callsBefore);
}

}  // namespace
}  // namespace velmar
