/*
 * Drives the engine service through its two main steps and checks what each one may change. A
 * delivery settles the working size and the high-resolution and pyramid flags, and in synchronous
 * or lock-step operation runs recognition too. An update then takes over the newest prepared
 * frame, runs queued commands, steps the trackers, tells the recogniser about them and calls back
 * with a result. The order of deliver and update calls is therefore part of each case: settings
 * are read after a delivery, effects on commands, trackers and callbacks after an update.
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

using engine_service_test::command;
using engine_service_test::CountingInitializer;
using engine_service_test::deliver;
using engine_service_test::EngineServiceTest;
using engine_service_test::kDataset;
using engine_service_test::NamedDataset;
using engine_service_test::queuedRecognitions;

// Result timestamps are bracketed with this value, so it has to read the system clock from its
// epoch. A steady clock counts from another origin and would put both bounds out of reach.
int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}


// A new service carries the initialiser creator the start-map command calls: the instant
// initialiser for kinds 2 and 7, the two-view one for 10, the external-pose ones for 5 and 6,
// the generic one for 14 (6 and 14 only with a collection), nothing for other kinds.
TEST_F(EngineServiceTest, ConstructionInstallsTheInitializerCreator) {
  // An empty std::function throws when called, so the test stops here if no creator was installed.
  ASSERT_TRUE(service.initializerCreator);
  const auto instant = service.initializerCreator(7, kDataset, "map", true, nullptr);
  // A dynamic_cast of a null pointer gives null, so this one check fails both for a missing
  // initialiser and for one of the wrong class.
  EXPECT_NE(dynamic_cast<InstantInitializer*>(instant.get()), nullptr);
  const auto twoView = service.initializerCreator(10, kDataset, "map", true, nullptr);
  EXPECT_NE(dynamic_cast<SlamDescriptorInitializer*>(twoView.get()), nullptr);
  EXPECT_EQ(service.initializerCreator(3, kDataset, "map", true, nullptr), nullptr);
  const auto collection = std::make_shared<MapCollection>();
  // The new map is made current so that kinds 14 and 6 below receive a collection that already has
  // a map selected.
  collection->setCurrentMapIndex(collection->addMap());
  const auto generic = service.initializerCreator(14, kDataset, "map", true, collection);
  EXPECT_NE(dynamic_cast<GenericInitializer*>(generic.get()), nullptr);
  const auto externalGeneric = service.initializerCreator(6, kDataset, "map", true, collection);
  EXPECT_NE(dynamic_cast<ExtPoseInitializerGeneric*>(externalGeneric.get()), nullptr);
  const auto externalTwoView = service.initializerCreator(5, kDataset, "map", true, nullptr);
  EXPECT_NE(dynamic_cast<ExtPoseInitializer*>(externalTwoView.get()), nullptr);
  EXPECT_EQ(service.initializerCreator(14, kDataset, "map", true, nullptr), nullptr);
}

// Follows one 1280 x 720 image through four deliveries: full size, then 640 x 360 once an extended
// target is active, full size again after its deactivation, and still full size when it returns
// while a tracker runs. Each change is read only after another delivery.
TEST_F(EngineServiceTest, HdTrackingKeepsFullResolutionOnlyWithoutExtendedTargetsOrTrackers) {
  service.setHDTracking(true);
  deliver(service, image, 1);
  EXPECT_TRUE(service.settings().highResolution.load());
  EXPECT_EQ(workingSize(), (zentavio::sdk::Size<int>(1280, 720)));
  // The nominal working width stays 640 although the working size just checked is the full 1280 x
  // 720.
  EXPECT_EQ(service.settings().workingWidth, 640);
  EXPECT_EQ(CVConfig().MASKING_SCALE_EXP, 1u);

  activate(kDataset, std::make_shared<NamedDataset>());
  setProperty(kDataset, true, false);
  deliver(service, image, 2);
  EXPECT_FALSE(service.settings().highResolution.load());
  EXPECT_EQ(workingSize(), (zentavio::sdk::Size<int>(640, 360)));

  ASSERT_TRUE(service.mapManager()->deactivateDataset(kDataset).success);
  deliver(service, image, 3);
  EXPECT_TRUE(service.settings().highResolution.load());
  // While a tracker runs, the flag keeps its value whatever becomes active.
  addTracker();
  service.update();
  EXPECT_EQ(service.publishedTrackerCount(), 1u);
  // This is the dataset that brought frame 2 down to 640 x 360. The published tracker count of 1
  // is what differs now, which is why the update and the count check come first.
  ASSERT_TRUE(service.mapManager()->activateDataset(kDataset).success);
  deliver(service, image, 4);
  EXPECT_TRUE(service.settings().highResolution.load());
  EXPECT_EQ(workingSize(), (zentavio::sdk::Size<int>(1280, 720)));
}

// The same active target is delivered twice, without and then with the second property flag, so
// the change of the pyramid setting can come only from that flag.
TEST_F(EngineServiceTest, PyramidRequiredFollowsTheActiveTargetsWhileNoTrackerRuns) {
  activate(kDataset, std::make_shared<NamedDataset>());
  deliver(service, image, 1);
  EXPECT_FALSE(service.settings().pyramidRequired.load());
  setProperty(kDataset, false, true);
  deliver(service, image, 2);
  EXPECT_TRUE(service.settings().pyramidRequired.load());
  // The trackers get the texture mask of level 0.
  addTracker();
  // The update moves frame 2 from the intake into the tracker manager's frame, where the next
  // check looks for the mask.
  service.update();
  EXPECT_GT(service.trackerManager().frame.levels.front().trackingLevel(0).im.width, 0);
}

TEST_F(EngineServiceTest, CommandQueuedBeforeTheFirstPreparedDeliveryRunsInTheFirstUpdateAfterIt) {
  int runs = 0;
  service.enqueueCommand(command([&] { ++runs; }));
  // Two updates without any frame must neither run the command nor drop it: it has to be still
  // queued for frame 2.
  service.update();
  service.update();
  EXPECT_EQ(runs, 0);
  // A delivery of depth frames only prepares nothing.
  deliver(service, image, 1, camera_frame_test::kGrey, 0.0, 3);
  service.update();
  EXPECT_EQ(runs, 0);
  deliver(service, image, 2);
  EXPECT_EQ(runs, 0);  // the delivery itself runs no command
  service.update();
  EXPECT_EQ(runs, 1);
  service.update();
  EXPECT_EQ(runs, 1);
}

// The queue holds a and b when the update starts. Running a appends its follow-up behind b, while
// b executes its own at once, between its two entries. A drain that worked on a snapshot of the
// queue would leave the last entry for a later update.
TEST_F(EngineServiceTest, CompletionsMayEnqueueAndExecuteFurtherCommandsInTheSameUpdate) {
  deliver(service, image, 1);
  std::vector<std::string> order;
  service.enqueueCommand(command([&] {
    order.push_back("a");
    service.enqueueCommand(command([&] { order.push_back("queued by a"); }));
  }));
  service.enqueueCommand(command([&] {
    order.push_back("b");
    // Direct execution from inside a running command happens on the same thread, so whatever makes
    // other threads wait for the running command must let this one in again, or the update would
    // hang.
    service.executeCommand(command([&] { order.push_back("executed by b"); }));
    order.push_back("b done");
  }));
  service.update();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "executed by b", "b done", "queued by a"}));
}

// The counters live outside the inner block because the commands refer to them until the service
// has been destroyed.
TEST_F(EngineServiceTest, DestroyingTheServiceDeletesQueuedCommandsWithoutRunningThem) {
  std::atomic<int> deletions{0};
  int runs = 0;
  {
    DovrelIr3dService local(true);
    for (int i = 0; i < 3; ++i) local.enqueueCommand(command([&] { ++runs; }, &deletions));
    // A null command must be accepted and add nothing: the deletion count stays at 3.
    local.enqueueCommand(nullptr);
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(deletions.load(), 3);
}

TEST_F(EngineServiceTest, ResultsCarryTheTrackedFrameAndTheClock) {
  service.setUpdateCallback(&callback);
  deliver(service, image, 7);
  const int64_t before = nowNanoseconds();
  service.update();
  const int64_t after = nowNanoseconds();
  ASSERT_EQ(callback.results.size(), 1u);
  const FrameResult& empty = callback.results[0];
  EXPECT_EQ(empty.frameId, -1);  // a frame was processed, but nothing was tracked
  EXPECT_EQ(empty.timescale, 1000000000);
  // The lower bound is rounded down to a multiple of 100 ns, so that a clock value kept in 100 ns
  // steps still passes: with 1234567 before the update, 1234500 is accepted.
  EXPECT_GE(empty.timestamp, before / 100 * 100);
  EXPECT_LE(empty.timestamp, after);
  EXPECT_TRUE(empty.trackingResults.empty());
  EXPECT_FALSE(empty.devicePoseValid);

  auto tracker = addTracker();
  deliver(service, image, 8);
  service.update();
  ASSERT_EQ(callback.results.size(), 2u);
  EXPECT_EQ(callback.results[1].frameId, 8);
  EXPECT_EQ(callback.results[1].trackingResults.at(kDataset).count("poster_0"), 1u);
  EXPECT_EQ(tracker->processedFrames, (std::vector<int32_t>{8}));

  // Without a callback the trackers still run.
  service.setUpdateCallback(nullptr);
  deliver(service, image, 9);
  service.update();
  EXPECT_EQ(tracker->processedFrames, (std::vector<int32_t>{8, 9}));
  EXPECT_EQ(callback.results.size(), 2u);

  service.postProcessTrackersDeferred();  // post-process mode 0
  EXPECT_EQ(tracker->postProcesses, 0);
  // The deferred call left the count at 0 in this mode, so the single post-process counted next
  // comes from this direct call.
  service.postProcessTrackers();
  EXPECT_EQ(tracker->postProcesses, 1);
}

TEST_F(EngineServiceTest, RecognitionOnlyPublishesNothingAndStoppedTrackersReachTheRecognizer) {
  activate(kDataset, std::make_shared<NamedDataset>());
  service.setUpdateCallback(&callback);
  addTracker();
  deliver(service, image, 1);
  service.update();
  ASSERT_EQ(callback.count(), 1u);
  EXPECT_TRUE(service.recognizer().trackersActive.load());
  EXPECT_FALSE(service.recognizer().shouldRun());  // its one target is tracked

  service.setRecognitionOnly(true);
  service.recognizer().trackersActive.store(false);  // a mark that the hand-over would undo
  deliver(service, image, 2);
  // Tracking results are held back in this mode: the callback count stays at 1, and the flag
  // cleared above stays false because the update does not hand the trackers over.
  service.update();
  EXPECT_EQ(callback.count(), 1u);
  EXPECT_FALSE(service.recognizer().trackersActive.load());

  service.setRecognitionOnly(false);
  // Set by hand so that the false expected after the next update can come only from the hand-over
  // of the stopped tracker.
  service.recognizer().trackersActive.store(true);
  service.stopTrackersOfTarget(kDataset);
  EXPECT_EQ(service.publishedTrackerCount(), 0u);
  service.update();  // no new delivery, no tracking step: the recogniser is told all the same
  EXPECT_FALSE(service.recognizer().trackersActive.load());
  EXPECT_TRUE(service.recognizer().shouldRun());
}

// The same collection is passed to three calls. Each appends one frame entry, while the plane
// series gets its first entry only once plane detection is on.
TEST_F(EngineServiceTest, StatisticsAppendOneFrameAndThePlaneSeriesWithoutGaps) {
  InternalStats::StatsCollection statistics;
  service.collectStatistics(statistics);
  EXPECT_EQ(statistics.frameData.size(), 1u);
  EXPECT_TRUE(statistics.pointCloudEvolution.empty());

  ASSERT_TRUE(service.reconstruction().setPlaneDetectionMode(3).success);
  service.collectStatistics(statistics);
  EXPECT_EQ(statistics.frameData.size(), 2u);
  ASSERT_EQ(statistics.pointCloudEvolution.size(), 1u);
  EXPECT_GE(statistics.pointCloudEvolution[0].planesStats.time, 0.0);
  EXPECT_EQ(statistics.pointCloudEvolution[0].planesStats.gravity.size(), 3u);

  ASSERT_TRUE(service.reconstruction().setPlaneDetectionMode(0).success);
  service.collectStatistics(statistics);
  EXPECT_EQ(statistics.frameData.size(), 3u);
  ASSERT_EQ(statistics.pointCloudEvolution.size(), 1u);
  // With detection off again the series keeps its single entry, but its time now reads -1, where
  // it was at least 0 with mode 3.
  EXPECT_EQ(statistics.pointCloudEvolution[0].planesStats.time, -1.0);
}

TEST_F(EngineServiceTest, TakeOverResizesTheTrackingImageAndCancelsThePendingInitializer) {
  auto initializer = std::make_shared<CountingInitializer>(kDataset);
  service.trackerManager().initializer = initializer;
  const Layer<unsigned char> smaller = tracking_test::randomImage(960, 540, 4);
  deliver(service, smaller, 1);  // the first delivery of the camera changes the working size
  // This delivery replaces frame 1 before any update and clears the size-changed flag. The update
  // must still learn of the change that frame 1 brought, or the resize and the cancel would be
  // lost.
  deliver(service, smaller, 2);  // the same size
  EXPECT_FALSE(service.settings().workingSizeChanged);
  EXPECT_EQ(initializer->cancels, 0);  // intake touches nothing of the tracking step
  service.update();
  EXPECT_EQ(initializer->cancels, 1);
  EXPECT_EQ(service.trackerManager().frame.currentFrameId, 2);
  {
    SharedTrackingImage& shared = sharedTrackingImage();
    // The tracking image is shared beyond this service, so its fields are read under its own
    // mutex, in a block that releases it before the next delivery.
    std::lock_guard<std::recursive_mutex> guard(shared.mutex);
    // Half of the delivered 960 x 540. The region below is built from the same two numbers, so one
    // left over from another size would fail too.
    EXPECT_EQ(shared.image.width, 480);
    EXPECT_EQ(shared.image.height, 270);
    EXPECT_EQ(shared.region, (zentavio::sdk::Rectangle<int>(480, 270, -480, -270)));
  }
  // With the size unchanged since the last update, the initialiser must not be cancelled a second
  // time.
  deliver(service, smaller, 3);
  service.update();
  EXPECT_EQ(initializer->cancels, 1);
}

TEST_F(EngineServiceTest, ResetForgetsWorkingSizesAndTrackerNumbering) {
  deliver(service, image, 1);
  service.update();
  // The counter and the thresholds are planted by hand so that the checks after the reset cannot
  // pass on values that were already zero or empty.
  service.trackerManager().factory.counter = 5;
  service.settings().featureThresholds[1] = {4, 4, 4, 4};
  service.reset();
  EXPECT_EQ(service.trackerManager().factory.counter.load(), 0);
  EXPECT_TRUE(service.settings().workingSizes.empty());
  EXPECT_TRUE(service.settings().featureThresholds.empty());
  EXPECT_EQ(service.trackerManager().frame.currentFrameId, -1);
  EXPECT_FALSE(service.trackerManager().frame.hasFrames);
  deliver(service, image, 2);
  // The image is as large as the one delivered before the reset. It counts as a change only
  // because the remembered working sizes are gone.
  EXPECT_TRUE(service.settings().workingSizeChanged);
  EXPECT_EQ(service.mappingDatasetId(), -1);
  service.setMappingDatasetId(3);
  EXPECT_EQ(service.mappingDatasetId(), 3);
}

// A synchronous service, and any service given a lock-step frame (an offline source's), runs
// the frame's recognition on the delivering thread: it has finished when the delivery returns,
// and nothing waits on the pool.
TEST(EngineServiceRecognition, SynchronousServiceAndLockStepFramesRecogniseInsideTheDelivery) {
  struct Case {
    const char* name;
    bool synchronousService;
    bool lockStepFrame;
  };
  // The combination with both flags false is left out, since such a service queues its passes on
  // the pool instead.
  const Case cases[] = {{"synchronous service", true, false},
                        {"lock-step frame", false, true},
                        {"both", true, true}};
  const Layer<unsigned char> image = tracking_test::randomImage(640, 480, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DovrelIr3dService service(c.synchronousService);
    ASSERT_TRUE(
        service.mapManager()->addDataset(kDataset, std::make_shared<NamedDataset>()).success);
    ASSERT_TRUE(service.mapManager()->activateDataset(kDataset).success);
    std::vector<int> passWidths;  // the recogniser's pass thread is the delivering thread here
    std::vector<std::thread::id> passThreads;
    // The observer fills local vectors without a lock, which is sound only while passes run on the
    // delivering thread.
    service.recognizer().passObserver = [&](const KeyFrame& keyFrame) {
      passWidths.push_back(keyFrame.level(0).im.width);
      passThreads.push_back(std::this_thread::get_id());
    };
    deliver(service, image, 1, camera_frame_test::kGrey, 0.0, 1, c.lockStepFrame);
    // One entry of 640 shows that exactly one pass ran, on the full width of the 640 x 480 image,
    // before the delivery returned.
    EXPECT_EQ(passWidths, std::vector<int>{640});
    EXPECT_EQ(passThreads, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(queuedRecognitions(), 0u);
    deliver(service, image, 2, camera_frame_test::kGrey, 0.0, 1, c.lockStepFrame);
    EXPECT_EQ(passWidths.size(), 2u);
  }
}

}  // namespace
}  // namespace velmar
