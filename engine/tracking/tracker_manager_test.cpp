#include "engine/tracking/tracker_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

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

constexpr int kDataset = 3;

std::vector<int32_t> frameIndexes(const TrackerManager& manager) {
  std::vector<int32_t> indexes;
  for (const auto& tracker : manager.trackers) indexes.push_back(tracker->frameIndex);
  return indexes;
}

class TrackerManagerTest : public ::testing::Test, protected ManagerFixture {
 protected:
  void SetUp() override {
    activate(kDataset, std::make_shared<FakeImageDataset>());
    manager.targetModes[kDataset] = TrackerManager::kImageTargetMode;
  }
};

TEST_F(TrackerManagerTest, WithoutBudgetEveryTrackingTrackerRunsEveryFrame) {
  auto a = addTracker(kPatchTracker, kDataset, "a_0");
  auto b = addTracker(kPatchTracker, kDataset, "b_1");
  auto idle = addTracker(kPatchTracker, kDataset, "c_2");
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
  auto a = addTracker(kPatchTracker, kDataset, "a_0");
  auto b = addTracker(kPatchTracker, kDataset, "b_1");
  auto c = addTracker(kPatchTracker, kDataset, "c_2");
  for (auto* tracker : {a.get(), b.get(), c.get()}) tracker->reportedRuntimeMs = 12.0;
  timer.setBudget(10.0f);

  EXPECT_TRUE(update());  // skipping a tracker keeps the tracking path active
  EXPECT_EQ(a->processedFrames, (std::vector<int32_t>{0}));
  EXPECT_TRUE(b->processedFrames.empty());
  EXPECT_TRUE(c->processedFrames.empty());
  EXPECT_EQ(manager.trackers.front(), b);  // never-run trackers sort before the one that ran
  EXPECT_EQ(frameIndexes(manager), (std::vector<int32_t>{-1, -1, 0}));
  FrameResult result;
  manager.collectResults(result);
  ASSERT_EQ(result.trackingResults[kDataset].size(), 1u);
  EXPECT_EQ(result.trackingResults[kDataset].count("a_0"), 1u);

  update();
  EXPECT_EQ(b->processedFrames, (std::vector<int32_t>{1}));
  EXPECT_TRUE(c->processedFrames.empty());  // 12 ms history does not fit into 10 ms
  update();
  EXPECT_EQ(c->processedFrames, (std::vector<int32_t>{2}));
  FrameResult third;
  manager.collectResults(third);
  ASSERT_EQ(third.trackingResults[kDataset].size(), 1u);
  EXPECT_EQ(third.trackingResults[kDataset].count("c_2"), 1u);
}

TEST_F(TrackerManagerTest, ShortKindHistoryLetsEveryTrackerIntoTheBudget) {
  auto a = addTracker(kPatchTracker, kDataset, "a_0");
  auto b = addTracker(kPatchTracker, kDataset, "b_1");
  a->reportedRuntimeMs = 0.5;
  b->reportedRuntimeMs = 0.5;
  timer.setBudget(1000.0f);
  update();
  timer.setBudget(10.0f);  // history now 0.5 ms
  update();
  EXPECT_EQ(a->processedFrames.size(), 2u);
  EXPECT_EQ(b->processedFrames.size(), 2u);
}

struct DuplicateCase {
  const char* name;
  float cornerOffset;  // pixels added to every corner coordinate of the later tracker
  bool laterStopped;
};

void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }

class PatchDuplicateTest : public TrackerManagerTest,
                           public ::testing::WithParamInterface<DuplicateCase> {};

// Area 10000 px^2 gives a threshold of 10000 x 16 x 0.15^2 = 3600 px^2 over the four corners.
TEST_P(PatchDuplicateTest, LaterPatchTrackerOnTheSameTargetIsStoppedAndRetired) {
  const DuplicateCase& c = GetParam();
  auto earlier = addTracker(kPatchTracker, kDataset, "poster_0");
  auto later = addTracker(kPatchTracker, 9, "other_1");  // datasets do not matter
  manager.targetModes[9] = TrackerManager::kImageTargetMode;
  earlier->hasCorners = later->hasCorners = true;
  earlier->area = later->area = 10000.0f;
  earlier->corners = {100, 100, 200, 100, 200, 200, 100, 200};
  for (std::size_t k = 0; k < 8; ++k) later->corners[k] = earlier->corners[k] + c.cornerOffset;

  update();
  EXPECT_EQ(later->stops, c.laterStopped ? 1 : 0);
  EXPECT_EQ(earlier->stops, 0);
  EXPECT_EQ(manager.trackers.size(), c.laterStopped ? 1u : 2u);
  EXPECT_EQ(manager.trackers.front(), earlier);
  // Kept patch trackers paint the mask and learn the smoothed runtime.
  EXPECT_EQ(earlier->paints, 1);
  EXPECT_FLOAT_EQ(earlier->adaptedRuntimeMs, 0.4f);  // 0.2 x two runs of 1 ms
}

INSTANTIATE_TEST_SUITE_P(Corners, PatchDuplicateTest,
                         ::testing::Values(DuplicateCase{"same", 0.0f, true},
                                           // 8 x 20^2 = 3200 < 3600
                                           DuplicateCase{"within", 20.0f, true},
                                           // 8 x 25^2 = 5000
                                           DuplicateCase{"apart", 25.0f, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrackerManagerTest, SlamTrackersAtNearlyTheSamePoseAreDuplicates) {
  SlamTrackerRequest request;
  request.datasetId = kDataset;
  auto first = std::make_shared<FakeSlamTracker>(request);
  auto near = std::make_shared<FakeSlamTracker>(request);
  auto far = std::make_shared<FakeSlamTracker>(request);
  near->pose = TooN::SE3<float>(TooN::makeVector(0.2f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f));
  far->pose = TooN::SE3<float>(TooN::makeVector(0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f));
  manager.trackers = {first, near, far};
  manager.targetModes[kDataset] = 11;
  update();
  EXPECT_TRUE(first->tracking);
  EXPECT_FALSE(near->tracking);  // |ln|^2 = 0.04 < 0.1
  EXPECT_TRUE(far->tracking);    // 0.36 from the first, 0.16 from the stopped one
}

TEST_F(TrackerManagerTest, LostExtendedTrackerStaysUnlessItsDatasetTracksImageTargets) {
  auto lost = addTracker(kPatchTracker, kDataset, "poster_0");
  lost->tracking = false;
  lost->extendedTracking = true;
  manager.targetModes[kDataset] = TrackerManager::kExtendedMapMode;
  update();
  ASSERT_EQ(manager.trackers.size(), 1u);
  manager.targetModes[kDataset] = TrackerManager::kImageTargetMode;
  update();
  EXPECT_TRUE(manager.trackers.empty());
  EXPECT_EQ(lost.use_count(), 1);  // released by the disposal task
}

TEST_F(TrackerManagerTest, PendingTrackerOfADeactivatedDatasetIsNeverActivated) {
  auto kept = std::make_shared<FakeTracker>(kPatchTracker, kDataset, "a_0");
  auto dropped = std::make_shared<FakeTracker>(kPatchTracker, 8, "b_1");
  {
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
  auto active = addTracker(kPatchTracker, kDataset, "a_0");
  auto other = addTracker(kPatchTracker, 8, "b_1");
  auto waiting = std::make_shared<FakeTracker>(kPatchTracker, kDataset, "c_2");
  manager.pending.push_back(pendingEntry(kDataset, waiting));
  manager.stopTrackersOfTarget(42);  // no trackers: nothing changes
  EXPECT_EQ(manager.trackers.size(), 2u);
  EXPECT_EQ(manager.pendingCount(), 1u);

  manager.stopTrackersOfTarget(kDataset);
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
  auto collection = std::make_shared<MapCollection>();
  collection->addMap();
  fakeMapManager->collections[kDataset] = collection;
  std::shared_ptr<FakeSlamTracker> made;
  manager.factory.slamTrackerHook = [&made](const SlamTrackerRequest& request) {
    made = std::make_shared<FakeSlamTracker>(request);
    return made;
  };
  auto patch = addTracker(kPatchTracker, kDataset, "poster_5");
  auto patch2 = addTracker(kPatchTracker, kDataset, "poster_6");
  auto other = addTracker(kPatchTracker, 8, "other_7");
  Model2d model;
  model->info.name = "poster";
  model->info.width = 300;
  model->info.height = 200;
  manager.createExtendedInitializer(kDataset, 5, model, TooN::SE3<float>());
  EXPECT_EQ(collection->currentMap().name(), "poster");

  // Feature extraction runs while an initialiser exists: a flat image has no corners and the
  // initialiser keeps running, noise has plenty.
  manager.frame.levels.front() = keyFrameWith(Layer<unsigned char>(160, 120));
  update();
  ASSERT_NE(manager.initializer, nullptr);
  EXPECT_EQ(made, nullptr);

  manager.frame.levels.front() = keyFrameWith(tracking_test::randomImage(160, 120, 7));
  update();
  EXPECT_EQ(manager.initializer, nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->request.kind, kSlamTrackerAfterInitialization);
  EXPECT_EQ(made->request.number, 5);
  EXPECT_EQ(made->request.mode, TrackerManager::kImageTargetMode);
  EXPECT_TRUE(made->request.extended);
  EXPECT_EQ(made->starts, 1);
  EXPECT_EQ(made->startedWith.extendedTargetWidth, 300);
  EXPECT_FALSE(made->startedWith.keyFrameImage.empty());
  EXPECT_EQ(manager.targetModes[kDataset], TrackerManager::kExtendedMapMode);
  EXPECT_TRUE(collection->currentMap().isEnabled());
  ASSERT_EQ(manager.trackersOfTarget(kDataset).size(), 1u);
  EXPECT_EQ(manager.trackersOfTarget(kDataset).front(), made);
  EXPECT_EQ(manager.trackersOfTarget(8).size(), 1u);
  EXPECT_EQ(made->frameIndex, manager.frame.currentFrameId);
  FrameResult result;
  manager.collectResults(result);
  EXPECT_EQ(result.trackingResults[kDataset].count(made->name), 1u);
  EXPECT_EQ(patch.use_count(), 1);
  EXPECT_EQ(patch2.use_count(), 1);
  MapScales state;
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
  for (const Case& c : {Case{"missing mode", false, true}, Case{"missing hook", true, false}}) {
    SCOPED_TRACE(c.name);
    auto collection = std::make_shared<MapCollection>();
    collection->addMap();
    fakeMapManager->collections[kDataset] = collection;
    manager.trackers.clear();
    auto patch = addTracker(kPatchTracker, kDataset, "poster_5");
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
    manager.frame.levels.front() = keyFrameWith(tracking_test::randomImage(160, 120, 7));
    EXPECT_NO_THROW(update());
    EXPECT_EQ(manager.initializer, nullptr);
    ASSERT_EQ(manager.trackers.size(), 1u);
    EXPECT_EQ(manager.trackers.front(), patch);
  }
}

// Which frames get features, and from which thresholds, follows the trackers' datasets: image
// targets need none, tracking map trackers the camera's adaptable thresholds, external-pose
// datasets fixed ones.
TEST_F(TrackerManagerTest, FeaturesAreExtractedForTheTrackersThatNeedThem) {
  struct Case {
    const char* name;
    int32_t mode;
    bool tracking;
    bool extracted;
    bool cameraThresholds;
  };
  for (const Case& c : {Case{"image targets", 15, true, false, false},
                        Case{"map tracking", 11, true, true, true},
                        Case{"map lost", 11, false, false, false},
                        Case{"external pose", 5, true, true, false}}) {
    SCOPED_TRACE(c.name);
    manager.trackers.clear();
    settings.featureThresholds.clear();
    auto tracker = addTracker(kHybridTracker, kDataset, "map_0");
    tracker->tracking = c.tracking;
    manager.targetModes[kDataset] = c.mode;
    manager.frame.levels.front() = keyFrameWith(tracking_test::randomImage(160, 120, 5));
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
  ScriptedInitializer(int32_t id, int32_t mode) : Initializer(id), name_("instant") {
    initResult_.mode = mode;
  }
  void cancel() override { state_ = kIdle; }
  int32_t processFrame(const KeyFrame&) override { return state_ = nextState; }
  void restart() override {}
  void writeStatistics(InternalStats::StatsCollection&) override { ++statisticsWritten; }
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
  for (const Case& c : {Case{kInitInstant, true, false}, Case{kInitGenericAfterCancel, true, true},
                        Case{kInitTwoView, false, true}, Case{kInitExtendedImageTarget, false, false}}) {
    SCOPED_TRACE(c.mode);
    auto initializer = std::make_shared<ScriptedInitializer>(kDataset, c.mode);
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
  failing->nextState = Initializer::kFailed;
  manager.initializer = failing;
  update();
  EXPECT_EQ(manager.initializer, nullptr);
}

}  // namespace
}  // namespace velmar
