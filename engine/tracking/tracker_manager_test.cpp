/*
 * Drives a TrackerManager one update at a time on scripted fakes, real patch trackers and a
 * scripted initialiser, and checks which trackers ran, survived and reported. Each test puts
 * trackers, modes or an initialiser straight into the manager, calls the fixture's update and then
 * reads the manager's members or collects a result. Frames come from `makeFrame`, which a test
 * replaces when the image content matters, as it does for feature extraction, rendered targets and
 * finishing an initialisation. Tests that loop over cases reuse one manager, so each round must
 * reset the state that it depends on.
 */
#include "engine/tracking/tracker_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/foundation/logging/logging.h"
#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/patch_tracker_test_support.h"
#include "engine/tracking/tracker_manager_test_support.h"
#include "engine/tracking/tracking_test_support.h"

namespace velmar {
namespace {

using tracker_manager_test::FakeImageDataset;
using tracker_manager_test::FakeSlamTracker;
using tracker_manager_test::FakeTracker;
using tracker_manager_test::keyFrameWith;
using tracker_manager_test::ManagerFixture;
using tracker_manager_test::pendingEntry;
using tracker_manager_test::translationMatrix;

// The one dataset that SetUp activates; other ids used below, such as 8 and 9, stay inactive
// unless a test gives them a mode or a tracker directly.
constexpr int kDataset = 3;

// Reads the last processed frame of each tracker in run order, with -1 for one that has never run,
// so a test can check the sort order and the history together.
std::vector<int32_t> frameIndexes(const TrackerManager& manager) {
  std::vector<int32_t> indexes;
  for (const auto& tracker : manager.trackers) indexes.push_back(tracker->frameIndex);
  return indexes;
}

// Inherits the manager fixture as protected, so test bodies use `manager`, `timer`, `settings`,
// `makeFrame` and `update` without a prefix.
class TrackerManagerTest : public ::testing::Test, protected ManagerFixture {
 protected:
  // Both steps matter: a queued tracker joins the active list only if its dataset is active, and
  // retirement, feature extraction and initialisation depend on the dataset's mode. Tests that
  // need a mode other than 15 overwrite the entry.
  void SetUp() override {
    activate(kDataset, std::make_shared<FakeImageDataset>());
    manager.targetModes[kDataset] = TrackerManager::kImageTargetMode;
  }

  // A real patch tracker on a small textured target, started at a pose 3 units ahead.
  std::shared_ptr<PatchTracker> startedPatchTracker(int32_t datasetId, const std::string& name) {
    // The dataset id is a parameter because the duplicate test needs two trackers that belong to
    // different datasets.
    auto tracker = std::make_shared<PatchTracker>(kPatchTracker, datasetId, name, 0, datasetId,
                                                  ImageTrackerConfiguration(false, false));
    InitResult init;
    init.model = patch_tracker_test::planarModel(tracking_test::randomImage(64, 48, 11), "poster");
    init.pose = TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 3.0f));
    // The default camera is enough here: tests using this helper set the corners by hand or stop
    // the tracker, and do not depend on its projection.
    tracker->start(CameraModel_<float>(), init);
    return tracker;
  }
};

// Two trackers of 50 ms each run in all three frames, so the negative budget set below works as no
// limit. The third shows that being kept and being run are separate: only `tracking` decides
// whether a tracker runs.
TEST_F(TrackerManagerTest, WithoutBudgetEveryTrackingTrackerRunsEveryFrame) {
  auto a = addTracker(kDataset, "a_0");
  auto b = addTracker(kDataset, "b_1");
  auto idle = addTracker(kDataset, "c_2");
  idle->tracking = false;
  idle->extendedTracking = true;  // kept, but it does not run
  manager.targetModes[kDataset] = 11;
  for (auto* tracker : {a.get(), b.get()}) tracker->reportedRuntimeMs = 50.0;
  timer.setBudget(-1.0f);
  for (int frame = 0; frame < 3; ++frame) update();
  EXPECT_EQ(a->processedFrames, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(b->processedFrames, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_TRUE(idle->processedFrames.empty());
}

// Without history a kind is assumed to need 15 ms, more than the budget: the first tracker
// runs anyway and teaches the budget its real runtime; the skipped ones run first next frame.
TEST_F(TrackerManagerTest, TightBudgetRunsTheFirstTrackerAndRotatesTheSkippedOnesToTheFront) {
  // Expected order over the frames: a runs in frame 0 and the list becomes b, c, a; b runs in
  // frame 1 and c, still at -1, comes first; c runs in frame 2. With room for one tracker per
  // frame, each gets its turn by frame index.
  auto a = addTracker(kDataset, "a_0");
  auto b = addTracker(kDataset, "b_1");
  auto c = addTracker(kDataset, "c_2");
  for (auto* tracker : {a.get(), b.get(), c.get()}) tracker->reportedRuntimeMs = 12.0;
  timer.setBudget(10.0f);

  // The return value is the manager's `active` flag, which must also rise when a tracker was left
  // out for the budget, or the skipped ones could wait for a next frame that is not requested.
  EXPECT_TRUE(update());  // skipping a tracker keeps the tracking path active
  EXPECT_EQ(a->processedFrames, (std::vector<int32_t>{0}));
  EXPECT_TRUE(b->processedFrames.empty());
  EXPECT_TRUE(c->processedFrames.empty());
  EXPECT_EQ(manager.trackers.front(), b);  // never-run trackers sort before the one that ran
  // The two skipped trackers keep -1 and sort ahead of a, which ran on frame 0. Between equal
  // indexes b still precedes c, as it did before the sort.
  EXPECT_EQ(frameIndexes(manager), (std::vector<int32_t>{-1, -1, 0}));
  FrameResult result;
  manager.collectResults(result);
  // Only the tracker that ran on this frame reports; b and c are still active but have no pose for
  // it.
  ASSERT_EQ(result.trackingResults[kDataset].size(), 1u);
  EXPECT_EQ(result.trackingResults[kDataset].count("a_0"), 1u);

  update();
  EXPECT_EQ(b->processedFrames, (std::vector<int32_t>{1}));
  EXPECT_TRUE(c->processedFrames.empty());  // 12 ms history does not fit into 10 ms
  update();
  EXPECT_EQ(c->processedFrames, (std::vector<int32_t>{2}));
  FrameResult third;
  manager.collectResults(third);
  // Results do not carry over: a and b ran on frames 0 and 1, so the third result holds c_2 alone.
  ASSERT_EQ(third.trackingResults[kDataset].size(), 1u);
  EXPECT_EQ(third.trackingResults[kDataset].count("c_2"), 1u);
}

// The generous first frame lets both trackers run and leaves a history of 0.5 ms for their kind.
// In the second frame two such trackers need about 1 ms, which fits into 10 ms, so neither is
// rotated out.
TEST_F(TrackerManagerTest, ShortKindHistoryLetsEveryTrackerIntoTheBudget) {
  auto a = addTracker(kDataset, "a_0");
  auto b = addTracker(kDataset, "b_1");
  a->reportedRuntimeMs = 0.5;
  b->reportedRuntimeMs = 0.5;
  timer.setBudget(1000.0f);
  update();
  timer.setBudget(10.0f);  // history now 0.5 ms
  update();
  EXPECT_EQ(a->processedFrames.size(), 2u);
  EXPECT_EQ(b->processedFrames.size(), 2u);
}

// One parameter set: how far the later tracker's corners are moved, and whether that still counts
// as the same target.
struct DuplicateCase {
  const char* name;
  float cornerOffset;  // pixels added to every corner coordinate of the later tracker
  bool laterStopped;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages, instead of the raw bytes of the struct.
void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter interface to the shared fixture, so the cases run with the same dataset and
// mode set up.
class PatchDuplicateTest : public TrackerManagerTest,
                           public ::testing::WithParamInterface<DuplicateCase> {};

// Patch trackers whose target corners are set directly: frames without pixels leave them as
// they are. Area 10000 px^2 gives a threshold of 10000 x 16 x 0.15^2 = 3600 px^2 summed over
// the four corners.
TEST_P(PatchDuplicateTest, LaterPatchTrackerOnTheSameTargetIsStoppedAndRetired) {
  // An offset d moves x and y of four corners, a summed squared distance of 8 x d^2. The limit of
  // 3600 is therefore reached at d = 21.2 px, between the cases of 20 and 25.
  const DuplicateCase& c = GetParam();
  auto earlier = startedPatchTracker(kDataset, "poster_0");
  auto later = startedPatchTracker(9, "other_1");  // datasets do not matter
  // The second dataset gets the same mode as the first, so the corner offset is the only thing
  // that differs between the cases.
  manager.targetModes[9] = TrackerManager::kImageTargetMode;
  // A square with sides of 100 px, matching the area of 10000 assigned below; the area has to be
  // set by hand too, because the corners do not come from a tracked pose.
  earlier->targetCorners = {{100, 100, 1}, {200, 100, 1}, {200, 200, 1}, {100, 200, 1}};
  later->targetCorners = earlier->targetCorners;
  for (PlanePoint& corner : later->targetCorners) {
    corner[0] += c.cornerOffset;
    corner[1] += c.cornerOffset;
  }
  earlier->targetArea = later->targetArea = 10000.0f;
  // The list order decides who is the earlier tracker, and so which of two duplicates is stopped.
  manager.trackers = {earlier, later};

  update();
  EXPECT_TRUE(earlier->isTracking());
  EXPECT_EQ(later->isTracking(), !c.laterStopped);
  // Stopping and retiring happen within one update: the duplicate has already left the list when
  // update returns.
  EXPECT_EQ(manager.trackers.size(), c.laterStopped ? 1u : 2u);
  EXPECT_EQ(manager.trackers.front(), earlier);
}

// The last argument turns each case's name into the test name suffix, so a failure reads as
// "within" instead of an index. GoogleTest accepts only unique names of letters, digits and
// underscores here.
INSTANTIATE_TEST_SUITE_P(Corners, PatchDuplicateTest,
                         ::testing::Values(DuplicateCase{"same", 0.0f, true},
                                           // 8 x 20^2 = 3200 < 3600
                                           DuplicateCase{"within", 20.0f, true},
                                           // 8 x 25^2 = 5000
                                           DuplicateCase{"apart", 25.0f, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two patch trackers started on one rendered target: after the first frame only the earlier
// one is left, reporting the target.
TEST_F(TrackerManagerTest, SecondPatchTrackerOnARenderedTargetIsRetired) {
  const Layer<unsigned char> target = patch_tracker_test::targetImage("coffee.png", 180, 120);
  const Model2d model = patch_tracker_test::planarModel(target, "coffee");
  const CameraModel_<float> camera = patch_tracker_test::pinholeCamera(320, 240, 300.0f);
  const TooN::SE3<float> truth = patch_tracker_test::lookAtPose(
      TooN::makeVector(0.02, -0.01, -0.5), TooN::makeVector(0.0, 0.0, 1.0), 0.1);
  // The surroundings of the target are filled from a noise image, so the scene is not flat outside
  // the target.
  const Layer<unsigned char> scene = patch_tracker_test::renderPlanar(
      target, truth, camera, tracking_test::randomImage(32, 32, 5, 70, 190));
  // Captures by reference, which is fine because scene and camera live until the test ends. Each
  // update gets a newly built key frame, since trackers keep the previous one.
  makeFrame = [&] { return patch_tracker_test::makeKeyFrame(scene, camera); };
  std::vector<std::shared_ptr<PatchTracker>> started;
  // Both trackers start from the true pose, so they settle on the same corners, and the manager
  // has to recognise them as duplicates from real tracking output.
  for (int i = 0; i < 2; ++i) {
    started.push_back(std::make_shared<PatchTracker>(kPatchTracker, kDataset,
                                                     "coffee_" + std::to_string(i), i, kDataset,
                                                     ImageTrackerConfiguration(false, false)));
    InitResult init;
    init.model = model;
    init.pose = truth;
    started.back()->start(camera, init);
    manager.trackers.push_back(started.back());
  }
  update();
  ASSERT_EQ(manager.trackers.size(), 1u);
  EXPECT_EQ(manager.trackers.front(), started[0]);
  EXPECT_TRUE(started[0]->isTracking());
  FrameResult result;
  manager.collectResults(result);
  EXPECT_EQ(result.trackingResults[kDataset].count("coffee_0"), 1u);
  // The stopped duplicate must not report either, or the target would appear twice in the result
  // of the frame in which it was stopped.
  EXPECT_EQ(result.trackingResults[kDataset].count("coffee_1"), 0u);
}

// SLAM trackers are compared by the squared length of the logarithm of their relative pose, with
// 0.1 as the limit, not by image corners.
TEST_F(TrackerManagerTest, SlamTrackersAtNearlyTheSamePoseAreDuplicates) {
  SlamTrackerRequest request;
  request.datasetId = kDataset;
  auto first = std::make_shared<FakeSlamTracker>(request);
  auto near = std::make_shared<FakeSlamTracker>(request);
  auto far = std::make_shared<FakeSlamTracker>(request);
  // The six numbers are the logarithm of the pose, translation first. With no rotation, the
  // distance between two of these poses is just the difference of their x values.
  near->pose = TooN::SE3<float>(TooN::makeVector(0.2f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f));
  far->pose = TooN::SE3<float>(TooN::makeVector(0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f));
  manager.trackers = {first, near, far};
  manager.targetModes[kDataset] = 11;
  update();
  EXPECT_TRUE(first->tracking);
  EXPECT_FALSE(near->tracking);  // |ln|^2 = 0.04 < 0.1
  EXPECT_TRUE(far->tracking);    // 0.36 from the first, 0.16 from the stopped one
}

// `extendedTracking` keeps a lost tracker in the list, but only while the dataset's mode is not
// the image target mode. The same tracker is tested under both modes, so the mode alone decides.
TEST_F(TrackerManagerTest, LostExtendedTrackerStaysUnlessItsDatasetTracksImageTargets) {
  auto lost = startedPatchTracker(kDataset, "poster_0");
  lost->stop();
  lost->extendedTracking = true;
  manager.trackers.push_back(lost);
  manager.targetModes[kDataset] = TrackerManager::kExtendedMapMode;
  update();
  ASSERT_EQ(manager.trackers.size(), 1u);
  manager.targetModes[kDataset] = TrackerManager::kImageTargetMode;
  update();
  EXPECT_TRUE(manager.trackers.empty());
  // The count of 1 is the test's own pointer: neither the list, the snapshot path nor the disposal
  // still holds the tracker.
  EXPECT_EQ(lost.use_count(), 1);  // released by the disposal task
}

// Covers a recognition that finishes after its dataset was switched off: dataset 8 is not active,
// so its entry leaves the queue without reaching the active list.
TEST_F(TrackerManagerTest, PendingTrackerOfADeactivatedDatasetIsNeverActivated) {
  auto kept = std::make_shared<FakeTracker>(kDataset, "a_0");
  auto dropped = std::make_shared<FakeTracker>(8, "b_1");
  {
    // `pending` is shared with the recognition callbacks and must be changed under `mutex`; the
    // lock is released before update, which takes the same mutex itself.
    std::lock_guard<std::mutex> guard(manager.mutex);
    manager.pending.push_back(pendingEntry(kDataset, kept));
    manager.pending.push_back(pendingEntry(8, dropped));
  }
  update();
  ASSERT_EQ(manager.trackers.size(), 1u);
  EXPECT_EQ(manager.trackers.front(), kept);
  EXPECT_EQ(manager.pendingCount(), 0u);
  EXPECT_EQ(dropped.use_count(), 1);
}

TEST_F(TrackerManagerTest, StopTrackersOfTargetStopsPendingAndActiveTrackersOfThatDatasetOnly) {
  auto active = addTracker(kDataset, "a_0");
  auto other = addTracker(8, "b_1");
  auto waiting = std::make_shared<FakeTracker>(kDataset, "c_2");
  manager.pending.push_back(pendingEntry(kDataset, waiting));
  // An id without trackers must leave both the active list and the queue as they are.
  manager.stopTrackersOfTarget(42);  // no trackers: nothing changes
  EXPECT_EQ(manager.trackers.size(), 2u);
  EXPECT_EQ(manager.pendingCount(), 1u);

  manager.stopTrackersOfTarget(kDataset);
  // Exactly one stop per tracker, whether it was already active or still queued; the removal takes
  // effect at once, without an update in between.
  EXPECT_EQ(active->stops, 1);
  EXPECT_EQ(waiting->stops, 1);
  EXPECT_EQ(other->stops, 0);
  ASSERT_EQ(manager.trackers.size(), 1u);
  EXPECT_EQ(manager.trackers.front(), other);
  EXPECT_EQ(manager.pendingCount(), 0u);
}

// A finished extended initialisation of an image-target dataset: the SLAM tracker takes over
// every tracker of the dataset, keeps the patch tracker's number and the dataset's mode
// becomes 2.
TEST_F(TrackerManagerTest, FinishedExtendedInitialisationReplacesTheDatasetsTrackers) {
  // The initialisation needs a current map to fill, so the dataset gets a collection with one map
  // before the request is made.
  auto collection = std::make_shared<MapCollection>();
  collection->addMap();
  fakeMapManager->collections[kDataset] = collection;
  std::shared_ptr<FakeSlamTracker> made;
  // The hook stands in for the SLAM tracker factory and keeps a pointer to what it made, so the
  // request and the start values can be inspected later.
  manager.factory.slamTrackerHook = [&made](const SlamTrackerRequest& request) {
    made = std::make_shared<FakeSlamTracker>(request);
    return made;
  };
  auto patch = addTracker(kDataset, "poster_5");
  auto patch2 = addTracker(kDataset, "poster_6");
  auto other = addTracker(8, "other_7");
  Model2d model;
  model->info.name = "poster";
  model->info.width = 300;
  model->info.height = 200;
  // Called directly here; in operation a patch tracker makes this request from inside its own
  // processFrame. The 5 is the number of the requesting tracker, which its successor takes over.
  manager.createExtendedInitializer(kDataset, 5, model, TooN::SE3<float>());
  // The map takes the model's name as soon as the request is made, before any frame has been
  // processed.
  EXPECT_EQ(collection->currentMap().name(), "poster");

  // Feature extraction runs while an initialiser exists: a flat image has no corners and the
  // initialiser keeps running, noise has plenty.
  makeFrame = [] { return keyFrameWith(Layer<unsigned char>(160, 120)); };
  update();
  ASSERT_NE(manager.initializer, nullptr);
  EXPECT_EQ(made, nullptr);

  makeFrame = [] { return keyFrameWith(tracking_test::randomImage(160, 120, 7)); };
  update();
  EXPECT_EQ(manager.initializer, nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->request.kind, kSlamTrackerAfterInitialization);
  EXPECT_EQ(made->request.number, 5);
  // The request still carries the mode from before the handover, 15; the dataset's entry changes
  // to 2 only as part of the handover, as checked below.
  EXPECT_EQ(made->request.mode, TrackerManager::kImageTargetMode);
  EXPECT_TRUE(made->request.extended);
  EXPECT_EQ(made->starts, 1);
  // The model's width of 300 travels through the initialiser into the tracker's start values.
  EXPECT_EQ(made->startedWith.extendedTargetWidth, 300);
  EXPECT_FALSE(made->startedWith.keyFrameImage.empty());
  EXPECT_EQ(manager.targetModes[kDataset], TrackerManager::kExtendedMapMode);
  EXPECT_TRUE(collection->currentMap().isEnabled());
  // One tracker is left for the dataset although two patch trackers were running: poster_6 goes as
  // well, not just the requesting poster_5.
  ASSERT_EQ(manager.trackersOfTarget(kDataset).size(), 1u);
  EXPECT_EQ(manager.trackersOfTarget(kDataset).front(), made);
  EXPECT_EQ(manager.trackersOfTarget(8).size(), 1u);
  // The new tracker counts as having run on the current frame, so it already appears in this
  // frame's result and the target is reported without a gap.
  EXPECT_EQ(made->frameIndex, manager.frame.currentFrameId);
  FrameResult result;
  manager.collectResults(result);
  EXPECT_EQ(result.trackingResults[kDataset].count(made->name), 1u);
  EXPECT_EQ(patch.use_count(), 1);
  EXPECT_EQ(patch2.use_count(), 1);
  MapScales state;
  // The state is copied from the dataset's running SLAM tracker, shown by the fake's own marker
  // value arriving in `xAvg`.
  manager.copyMapState(state, kDataset);
  EXPECT_EQ(state.xAvg, made->copiedValue);
}

// An initialisation that cannot be handed on is dropped without touching the trackers; the
// update thread never throws.
TEST_F(TrackerManagerTest, InitialisationWithoutModeOrFollowOnTrackerIsDropped) {
  struct Case {
    const char* name;
    bool hasMode;
    bool hasHook;
  };
  // Each case removes exactly one of the two things a handover needs, the dataset's mode or a
  // factory hook, and keeps the other.
  for (const Case& c : {Case{"missing mode", false, true}, Case{"missing hook", true, false}}) {
    SCOPED_TRACE(c.name);
    auto collection = std::make_shared<MapCollection>();
    collection->addMap();
    fakeMapManager->collections[kDataset] = collection;
    // The tracker of the previous round would otherwise still be in the list and break the size
    // check.
    manager.trackers.clear();
    auto patch = addTracker(kDataset, "poster_5");
    if (c.hasMode) {
      manager.targetModes[kDataset] = TrackerManager::kImageTargetMode;
    } else {
      manager.targetModes.erase(kDataset);
    }
    manager.factory.slamTrackerHook = nullptr;
    if (c.hasHook) {
      manager.factory.slamTrackerHook = [](const SlamTrackerRequest& request) {
        return std::make_shared<FakeSlamTracker>(request);
      };
    }
    Model2d model;
    model->info.name = "poster";
    manager.createExtendedInitializer(kDataset, 5, model, TooN::SE3<float>());
    // The noise image has enough corners to finish the initialisation in one update, so the
    // handover really is attempted.
    makeFrame = [] { return keyFrameWith(tracking_test::randomImage(160, 120, 7)); };
    EXPECT_NO_THROW(update());
    EXPECT_EQ(manager.initializer, nullptr);
    // The requesting tracker stays active when nothing can replace it, so the target is not lost
    // through a failed handover.
    ASSERT_EQ(manager.trackers.size(), 1u);
    EXPECT_EQ(manager.trackers.front(), patch);
  }
}

// Without a SLAM hook an extended target asks for the same initialisation every frame; the
// missing follow-on tracker is logged once per request, again for another tracker's request.
TEST_F(TrackerManagerTest, MissingFollowOnTrackerIsLoggedOncePerRequest) {
  auto collection = std::make_shared<MapCollection>();
  collection->addMap();
  fakeMapManager->collections[kDataset] = collection;
  manager.targetModes[kDataset] = TrackerManager::kImageTargetMode;
  manager.factory.slamTrackerHook = nullptr;
  makeFrame = [] { return keyFrameWith(tracking_test::randomImage(160, 120, 7)); };
  Model2d model;
  model->info.name = "poster";
  std::atomic<int> unfollowedLines{0};
  // Matches a fragment of the message text, so rewording that log line in the manager means
  // changing it here too.
  const int listener = addLogListener(LogLevel::Error, [&unfollowedLines](const char* line) {
    if (std::string(line).find("no tracker follows the initialisation") != std::string::npos) {
      ++unfollowedLines;
    }
  });
  // Every round makes the request anew and drops it. The manager remembers the pair (3, 5) after
  // the first, so rounds two to four add no line.
  for (int frame = 0; frame < 4; ++frame) {
    manager.createExtendedInitializer(kDataset, 5, model, TooN::SE3<float>());
    update();
    EXPECT_EQ(manager.initializer, nullptr);
  }
  EXPECT_EQ(unfollowedLines.load(), 1);
  // The pair becomes (3, 6), which differs from the remembered one in the tracker number alone,
  // and that is enough for a second line.
  manager.createExtendedInitializer(kDataset, 6, model, TooN::SE3<float>());
  update();
  EXPECT_EQ(unfollowedLines.load(), 2);
  // The listener refers to a local counter and must be gone before the test returns. The checks
  // above are EXPECTs, which do not return early and so cannot skip this call.
  removeLogListener(listener);
}

// Which frames get features, and from which thresholds, follows the trackers' datasets: image
// targets need none, tracking map trackers the camera's adaptable thresholds, external-pose
// datasets fixed ones.
TEST_F(TrackerManagerTest, FeaturesAreExtractedForTheTrackersThatNeedThem) {
  // `extracted` says whether the frame gets features, `cameraThresholds` whether the settings then
  // hold an entry for this camera position.
  struct Case {
    const char* name;
    int32_t mode;
    bool tracking;
    bool extracted;
    bool cameraThresholds;
  };
  for (const Case& c :
       {Case{"image targets", 15, true, false, false}, Case{"map tracking", 11, true, true, true},
        Case{"map lost", 11, false, false, false}, Case{"external pose", 5, true, true, false}}) {
    SCOPED_TRACE(c.name);
    manager.trackers.clear();
    // Entries outlive a frame, so without this the one created by the "map tracking" case would
    // make the later cases fail.
    settings.featureThresholds.clear();
    auto tracker = addTracker(kDataset, "map_0");
    tracker->tracking = c.tracking;
    manager.targetModes[kDataset] = c.mode;
    // Noise yields corners whenever extraction runs, so an empty feature list can only mean that
    // it was not requested.
    makeFrame = [] { return keyFrameWith(tracking_test::randomImage(160, 120, 5)); };
    update();
    EXPECT_EQ(!manager.frame.levels.front()->features.empty(), c.extracted);
    EXPECT_EQ(settings.featureThresholds.count(manager.frame.cameraPosition),
              c.cameraThresholds ? 1u : 0u);
    if (c.cameraThresholds) {  // created as four 4s, then adapted by the extraction
      EXPECT_EQ(settings.featureThresholds.at(manager.frame.cameraPosition).size(), 4u);
    }
  }
}

// Reports its tracking result under its own name while running; gives up on request.
class ScriptedInitializer : public Initializer {
 public:
  // The mode goes into the initialisation result, from which the manager tells what kind of
  // initialiser is running.
  ScriptedInitializer(int32_t id, int32_t mode) : Initializer(id), name_("instant") {
    initResult_.mode = mode;
  }
  void cancel() override { state_ = kIdle; }
  // Stores the scripted state and returns it, so the stored state and the return value cannot
  // disagree.
  int32_t processFrame(const KeyFrame&) override { return state_ = nextState; }
  void restart() override {}
  void writeStatistics(InternalStats::StatsCollection&) override { ++statisticsWritten; }
  // Points into this object, so the result is valid only while the initialiser lives.
  TrackingResult* trackingResult() override { return &result; }
  const std::string& name() const override { return name_; }

  int32_t nextState = kRunning;
  int statisticsWritten = 0;
  TrackingResult result;

 private:
  std::string name_;
};

TEST_F(TrackerManagerTest, RunningInitialiserReportsItsResultOnlyForInstantAndGenericModes) {
  struct Case {
    int32_t mode;
    bool reported;
    bool statistics;
  };
  // Results and statistics are chosen independently by mode, and the four cases cover all four
  // combinations of the two flags.
  for (const Case& c :
       {Case{kInitInstant, true, false}, Case{kInitGenericAfterCancel, true, true},
        Case{kInitTwoView, false, true}, Case{kInitExtendedImageTarget, false, false}}) {
    SCOPED_TRACE(c.mode);
    auto initializer = std::make_shared<ScriptedInitializer>(kDataset, c.mode);
    // Replaces the initialiser of the previous case, which is still running; the local pointer
    // keeps the new one alive for the count below.
    manager.initializer = initializer;
    update();
    FrameResult result;
    manager.collectResults(result);
    EXPECT_EQ(result.trackingResults[kDataset].count("instant"), c.reported ? 1u : 0u);
    InternalStats::StatsCollection statistics;
    manager.writeStatistics(statistics);
    EXPECT_EQ(initializer->statisticsWritten, c.statistics ? 1 : 0);
  }
  auto failing = std::make_shared<ScriptedInitializer>(kDataset, kInitInstant);
  // Failure ends an initialiser within the same update: the manager lets go of it and does not
  // retry.
  failing->nextState = Initializer::kFailed;
  manager.initializer = failing;
  update();
  EXPECT_EQ(manager.initializer, nullptr);
}

}  // namespace
}  // namespace velmar
