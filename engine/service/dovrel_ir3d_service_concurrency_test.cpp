#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/service/dovrel_ir3d_service.h"
#include "engine/service/engine_service_test_support.h"
#include "engine/service/map_tracking_test_support.h"
#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/patch_tracker_test_support.h"
#include "engine/tracking/tracking_test_support.h"

namespace velmar {
namespace {

using engine_service_test::command;
using engine_service_test::deliver;
using engine_service_test::RecordingCallback;

constexpr int kDataset = 6;

TEST(EngineServiceConcurrency, CommandsFromTwoThreadsRunInTheOrderTheyWereQueued) {
  DovrelIr3dService service(true);
  deliver(service, tracking_test::randomImage(320, 240, 1), 1);
  std::mutex ticketMutex;  // makes taking a ticket and queueing one step
  int nextTicket = 0;
  std::vector<int> ran;  // update thread only
  auto producer = [&] {
    for (int i = 0; i < 200; ++i) {
      std::lock_guard<std::mutex> guard(ticketMutex);
      const int ticket = nextTicket++;
      service.enqueueCommand(command([&ran, ticket] { ran.push_back(ticket); }));
    }
  };
  std::thread first(producer);
  std::thread second(producer);
  // Updates drain while the producers queue.
  while (true) {
    service.update();
    std::lock_guard<std::mutex> guard(ticketMutex);
    if (nextTicket == 400) break;
  }
  first.join();
  second.join();
  service.update();
  ASSERT_EQ(ran.size(), 400u);
  for (int i = 0; i < 400; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
}

TEST(EngineServiceConcurrency, DirectExecutionDuringTheDrainWaitsForTheRunningCommand) {
  DovrelIr3dService service(true);
  deliver(service, tracking_test::randomImage(320, 240, 1), 1);
  std::atomic<bool> queuedRunning{false};
  std::atomic<bool> releaseQueued{false};
  std::atomic<bool> queuedFinished{false};
  std::atomic<bool> directSawQueuedFinished{false};
  std::atomic<bool> directRan{false};
  service.enqueueCommand(command([&] {
    queuedRunning.store(true);
    while (!releaseQueued.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    queuedFinished.store(true);
  }));
  std::thread updater([&] { service.update(); });
  while (!queuedRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread direct([&] {
    service.executeCommand(command([&] {
      directSawQueuedFinished.store(queuedFinished.load());
      directRan.store(true);
    }));
  });
  // Enqueueing never waits for the running command.
  service.enqueueCommand(command([] {}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(directRan.load());
  releaseQueued.store(true);
  updater.join();
  direct.join();
  EXPECT_TRUE(directRan.load());
  EXPECT_TRUE(directSawQueuedFinished.load());
}

// A camera thread delivers a planar target continuously while the update thread tracks it with
// a patch tracker and a third thread queues and runs commands; the tracker keeps the target.
TEST(EngineServiceConcurrency, CameraUpdateAndCommandThreadsAtOnce) {
  using namespace patch_tracker_test;
  constexpr int kWidth = 1280;
  constexpr int kHeight = 720;
  constexpr float kFocal = 1000.0f;
  const Layer<unsigned char> target = targetImage("coffee.png", 360, 240);
  const Model2d model = planarModel(target, "coffee");
  const CameraModel_<float> camera = pinholeCamera(kWidth, kHeight, kFocal);
  const Layer<unsigned char> background = tracking_test::randomImage(64, 64, 11, 60, 200);
  const Pose truth =
      lookAtPose(TooN::makeVector(0.05, -0.03, -0.6), TooN::makeVector(0.0, 0.0, 1.0), 0.05);
  const Layer<unsigned char> frame = renderPlanar(target, truth, camera, background);

  DovrelIr3dService service(true);
  RecordingCallback callback;
  service.setUpdateCallback(&callback);
  ASSERT_TRUE(service.mapManager()
                  ->addDataset(kDataset, std::make_shared<engine_service_test::NamedDataset>(
                                             std::vector<std::string>{"coffee"}))
                  .success);
  auto tracker = std::make_shared<PatchTracker>(kPatchTracker, kDataset, "coffee_0", 0, kDataset,
                                                ImageTrackerConfiguration(false, true));
  InitResult init;
  init.model = model;
  init.pose = truth;
  tracker->start(CameraModel_<float>(), init);
  service.trackerManager().trackers.push_back(tracker);
  service.trackerManager().targetModes[kDataset] = DovrelIr3dService::kImageTargetMode;

  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::thread cameraThread([&] {
    int id = 1;
    while (!stop.load()) {
      deliver(service, frame, id++, camera_frame_test::kNv12, kFocal);
      delivered.store(id);
    }
  });
  std::atomic<int> commandsRun{0};
  std::thread commandThread([&] {
    while (!stop.load()) {
      service.enqueueCommand(command([&] {
        service.setHDTracking(false);
        ++commandsRun;
      }));
      service.executeCommand(command([&] {
        service.stopTrackersOfTarget(kDataset + 1);
        ++commandsRun;
      }));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  while (delivered.load() < 2) std::this_thread::yield();
  int updates = 0;
  for (; updates < 40; ++updates) service.update();
  stop.store(true);
  cameraThread.join();
  commandThread.join();
  service.update();
  service.setUpdateCallback(nullptr);

  EXPECT_GT(commandsRun.load(), 0);
  ASSERT_EQ(service.trackerManager().trackers.size(), 1u);
  EXPECT_TRUE(tracker->isTracking());
  EXPECT_LT(rotationErrorDegrees(tracker->currentPose, truth), 2.0);
  std::lock_guard<std::mutex> guard(callback.mutex);
  EXPECT_EQ(callback.results.size(), static_cast<std::size_t>(updates + 1));
  int withResult = 0;
  for (const FrameResult& result : callback.results) withResult += result.frameId > 0 ? 1 : 0;
  EXPECT_GT(withResult, updates / 2);
}

// Two engines in one process (two SDK objects): each withdraws only its own recognition passes,
// whether it suspends recognition, queues a newer pass or goes.
TEST(EngineServiceConcurrency, TwoServicesInOneProcessKeepEachOthersRecognition) {
  const Layer<unsigned char> image = tracking_test::randomImage(640, 480, 5);
  engine_service_test::LaneBlocker blocker;
  DovrelIr3dService first(false);
  auto second = std::make_unique<DovrelIr3dService>(false);
  for (DovrelIr3dService* service : {&first, second.get()}) {
    ASSERT_TRUE(service->mapManager()
                    ->addDataset(kDataset, std::make_shared<engine_service_test::NamedDataset>())
                    .success);
    ASSERT_TRUE(service->mapManager()->activateDataset(kDataset).success);
  }
  const int firstOwner = first.recognizer().ownerId;
  const int secondOwner = second->recognizer().ownerId;
  ASSERT_NE(firstOwner, secondOwner);
  using engine_service_test::queuedRecognitions;

  deliver(first, image, 1);
  deliver(*second, image, 1);
  EXPECT_EQ(queuedRecognitions(firstOwner), 1u);
  EXPECT_EQ(queuedRecognitions(secondOwner), 1u);
  deliver(*second, image, 2);  // replaces its own queued pass only
  EXPECT_EQ(queuedRecognitions(firstOwner), 1u);
  EXPECT_EQ(queuedRecognitions(secondOwner), 1u);

  second->suspendRecognition();
  EXPECT_EQ(queuedRecognitions(firstOwner), 1u);
  EXPECT_EQ(queuedRecognitions(secondOwner), 0u);
  second.reset();
  EXPECT_EQ(queuedRecognitions(firstOwner), 1u);
  first.suspendRecognition();
  EXPECT_EQ(queuedRecognitions(firstOwner), 0u);
}

// A tracked map destroyed by the command the SDK sends when its tracker closes, right after an
// update queued the tracker's mapper tasks: they run on the pool after the command, on a map
// that must still be there; under AddressSanitizer a read of a freed map is reported here.
// Whether a task touches the map after the command is a matter of timing, so the holding of
// the map is checked without it by MapTrackingEndToEnd.DestroyedDatasetKeepsItsMap....
TEST(EngineServiceConcurrency, MapDestroyedWhileItsMapperTaskIsQueuedOrRunning) {
  using namespace map_tracking_test;
  constexpr int kRounds = 5;
  constexpr int kFrames = 6;
  // Recognition runs on the pool: each round waits this long at most for its tracker.
  constexpr auto kRecognitionWait = std::chrono::seconds(60);
  SavedRoomMap& room = SavedRoomMap::instance();
  ASSERT_TRUE(room.error.empty()) << room.error;
  std::vector<Layer<unsigned char>> images;
  for (int i = 0; i < kFrames; ++i) {
    // Backing away from the wall: later frames see more than the key frames did.
    const TooN::SE3<float> pose =
        lookingFrom(pathCentre(8.0 + 0.3 * i) + TooN::makeVector(0.0, 0.0, -0.08 * i));
    images.push_back(rendered_scene_test::render(room.scene, vgaCamera(), pose, nullptr));
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<MapCollection> loaded = room.load();
    ASSERT_NE(loaded, nullptr);
    DovrelIr3dService service(false);
    registerDataset(service, kMapDataset, std::move(loaded));
    // Extended: the tracker also adds key frames as the walk leaves the mapped views.
    TargetTrackingProperties extended;
    extended.extended = true;
    extended.targetName = "room";
    service.executeCommand(std::make_unique<ChangeDatasetPropertiesForTargetCommand>(
        kMapDataset, extended, StatusCallback(), &service, service.mapManager().get(),
        &service.recognizer()));
    int frame = 0;
    const auto deliverAndUpdate = [&] {
      deliver(service, images[static_cast<std::size_t>(frame % kFrames)], 500 + frame,
              camera_frame_test::kGrey, kFocal);
      ++frame;
      service.update();
    };
    const auto giveUp = std::chrono::steady_clock::now() + kRecognitionWait;
    while (service.trackerManager().trackersOfTarget(kMapDataset).empty() &&
           std::chrono::steady_clock::now() < giveUp) {
      deliverAndUpdate();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(service.trackerManager().trackersOfTarget(kMapDataset).empty())
        << "the map was never tracked";
    // A tracked update queues the mapper's window task; the dataset goes at once after it.
    for (int i = 0; i < round % 3; ++i) deliverAndUpdate();
    bool destroyed = false;
    service.executeCommand(std::make_unique<DestroyDatasetCommand>(
        kMapDataset, [&destroyed](const ReturnStatus& status) { destroyed = status.success; },
        &service, service.mapManager().get()));
    EXPECT_TRUE(destroyed);
    for (int i = 0; i < 2; ++i) deliverAndUpdate();
  }
}

}  // namespace
}  // namespace velmar
