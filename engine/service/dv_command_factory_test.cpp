// The command catalogue driven as the SDK's modules drive it: commands built by the service's
// factory, queued and run by the next update (or run at once), answering through their
// callables.
#include "engine/service/dv_command_factory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/initialization/initializer_factory.h"
#include "engine/foundation/compute/random_engine.h"
#include "engine/map/edge_model.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/resource_loader.h"
#include "engine/recognition/target_collection.h"
#include "engine/reconstruction/plane_scene_test_support.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "engine/service/engine_service_test_support.h"
#include "engine/tracking/tracker_manager_test_support.h"
#include "engine/tracking/tracking_test_support.h"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using engine_service_test::CountingInitializer;
using engine_service_test::deliver;
using engine_service_test::NamedDataset;
using engine_service_test::queuedRecognitions;
using engine_service_test::RecordingCallback;
using tracker_manager_test::FakeTracker;
using zentavio::sdk::Matrix4;
using zentavio::sdk::Point3D;
using zentavio::sdk::Rectangle;

// Two ids let a test give one dataset a command and check that the trackers, state and activation
// of the other stay as they were.
constexpr int kDataset = 4;
constexpr int kOther = 5;

// A tracker with a box, a point cloud and a reset counter.
class CommandTracker : public FakeTracker {
 public:
  CommandTracker(int32_t datasetId, std::string trackerName, bool extended = false)
      : FakeTracker(datasetId, std::move(trackerName), kExternalPoseTracker) {
    // The flag is copied onto the tracker because the stop-extended-tracking command picks its
    // victims by it together with the dataset id; a tracker built without it must survive that
    // command.
    extendedTracking = extended;
    wantsNextFrame = true;
  }
  // Only counts. The counter stays readable after a command has dropped the tracker from the
  // manager's list, because the test holds its own shared pointer.
  void reset() override { ++resets; }
  std::array<int32_t, 4> boundingBox() override { return box; }
  // Appends and never clears, so the clouds of several trackers add up in one vector in the order
  // the trackers are asked. The point cloud test depends on this: one point plus two points must
  // give three.
  void pointCloud(std::vector<PointXYZ>& points) override {
    points.insert(points.end(), cloud.begin(), cloud.end());
  }

  int resets = 0;
  std::array<int32_t, 4> box{0, 0, 0, 0};
  std::vector<PointXYZ> cloud;
};

// An initialiser that records restarts and cancels and keeps the state they set.
class StateInitializer : public CountingInitializer {
 public:
  explicit StateInitializer(int32_t datasetId) : CountingInitializer(datasetId) {}
  // The base class counts the cancel first, then the state becomes idle. Together with restart,
  // which leaves the state running, this makes the order visible: idle after one restart and one
  // cancel means that the cancel came last.
  void cancel() override {
    CountingInitializer::cancel();
    state_ = kIdle;
  }
  void restart() override {
    ++restarts;
    state_ = kRunning;
  }
  int restarts = 0;
};

// Builds an image collection in memory, without a file. Both read flags are set by hand so that
// the records count as loaded, and the height of 120 is the value the properties test expects
// back.
std::shared_ptr<ZTC> imageCollection(const std::vector<std::string>& names) {
  auto collection = std::make_shared<ZTC>();
  collection->headerRead = true;
  collection->targetsRead = true;
  for (const std::string& name : names) {
    ZTCTargetRecord& record = collection->targets.emplace_back();
    record.name = name;
    record.physicalHeight = 120;
  }
  return collection;
}

// A collection of one named map holding `points` points.
std::shared_ptr<MapCollection> mapCollection(const std::string& name, int points = 0) {
  auto collection = std::make_shared<MapCollection>();
  // addMap answers an index, and the map is reached through it by reference, so everything below
  // changes the map inside the collection and not a copy.
  Map& map = collection->mapAt(static_cast<std::size_t>(collection->addMap()));
  MapWriter writer(map);
  writer.setName(name);
  writer.setEnabled(true);
  std::vector<MapPoint> created;
  for (int i = 0; i < points; ++i) {
    MapPoint point;
    // Points lie on a line along x, 0.1 apart: index 0 at 0, index 2 at 0.2, index 4 at 0.4. The
    // point cloud test checks index 2, so a change of this spacing changes its expected value.
    point.setWorldPos(TooN::makeVector(0.1f * static_cast<float>(i), 0.5f, 2.0f));
    // Each descriptor is 32 bytes filled with the point's index, so points differ from one another
    // as long as there are at most 256 of them; beyond that the cast wraps and values repeat.
    point->descriptor = std::vector<unsigned char>(32, static_cast<unsigned char>(i));
    created.push_back(point);
  }
  map.addMapPoints(created);
  if (points > 0) {
    // Points are kept only while observed.
    for (int k = 0; k < 2; ++k) {
      KeyFrame keyFrame;
      // The six values are the translation and then the rotation. With no rotation, the second key
      // frame differs from the first by a shift of 0.1 along y and nothing else.
      keyFrame.setCamFromWorld(TooN::SE3<float>(
          TooN::makeVector(0.0f, 0.1f * static_cast<float>(k), 0.0f, 0.0f, 0.0f, 0.0f)));
      map.addKeyFrame(keyFrame);
      std::vector<Observation> observations;
      for (int i = 0; i < points; ++i) {
        Measurement measurement;
        measurement.rootPos =
            TooN::makeVector(10.0f * static_cast<float>(i) + static_cast<float>(k), 5.0f);
        // The pairing goes by position: observation i refers to created[i], the handles given to
        // addMapPoints above. With 5 points and two key frames the map ends with 10 observations,
        // two for each point.
        observations.emplace_back(keyFrame, created[static_cast<std::size_t>(i)], measurement);
      }
      map.addObservations(observations);
    }
  }
  return collection;
}

// Column-major 4x4 of a rotation given row by row, with the translation.
Matrix4 matrixOf(const std::array<float, 9>& rows, float tx = 0, float ty = 0, float tz = 0) {
  Matrix4 m;
  for (int r = 0; r < 3; ++r) {
    // The array is read row by row and written through at(row, column), so the caller need not
    // know the storage order. Element 3 of the array, for example, lands at row 1, column 0.
    for (int c = 0; c < 3; ++c) m.at(r, c) = rows[static_cast<std::size_t>(3 * r + c)];
  }
  m.at(0, 3) = tx;
  m.at(1, 3) = ty;
  m.at(2, 3) = tz;
  m.at(3, 3) = 1.0f;
  return m;
}

constexpr std::array<float, 9> kIdentityRows{1, 0, 0, 0, 1, 0, 0, 0, 1};

// Fixture for the command tests. SetUp delivers and processes one frame, since queued commands
// only run after that. Tests then build a command with the factory, send it through run or
// runForStatus, and look at the same engine objects the command changed: the tracker list, the
// dataset states and the map manager. The factory belongs to the service and is initialised from
// it, so it must be declared after the service.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.setUpdateCallback(&callback);
    deliver(service, image, 1);
    service.update();  // the first delivery is prepared: queued commands run from now on
  }
  // Members are destroyed in reverse order, so the callback goes before the service. Taking the
  // pointer back here keeps the service from holding the address of a dead object while it shuts
  // down.
  void TearDown() override { service.setUpdateCallback(nullptr); }

  // As a module's call reaches a command: queued, then run by the next update.
  void run(std::unique_ptr<DvBaseCommand> command) {
    service.enqueueCommand(std::move(command));
    service.update();
  }
  // Takes a maker instead of a finished command because the status callable has to be bound to the
  // local answer. The capture by reference holds only because the update inside run executes the
  // command before this method returns. A command that never answers fails the expectation and
  // yields a failed status, so callers need no check of their own.
  ReturnStatus runForStatus(
      const std::function<std::unique_ptr<DvBaseCommand>(StatusCallback)>& make) {
    std::optional<ReturnStatus> answer;
    run(make([&](ReturnStatus status) { answer = status; }));
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(ReturnStatus{false, "no answer"});
  }
  // Puts the tracker straight into the manager's list, so no recognition has to find a target
  // first. The returned pointer shares ownership, which keeps the stop and reset counters readable
  // after a command has removed the tracker.
  std::shared_ptr<CommandTracker> addTracker(int32_t datasetId, const std::string& name,
                                             bool extended = false) {
    auto tracker = std::make_shared<CommandTracker>(datasetId, name, extended);
    service.trackerManager().trackers.push_back(tracker);
    return tracker;
  }
  ReturnStatus setDataset(int id, std::shared_ptr<DatasetBase> dataset) {
    return runForStatus([&](StatusCallback done) {
      return factory->createSetDatasetCommand(id, dataset, std::move(done));
    });
  }
  ReturnStatus activate(int id) {
    return runForStatus([&](StatusCallback done) {
      return factory->createActivateDatasetCommand(id, std::move(done));
    });
  }
  // The engine's own map from dataset id to state, not a copy. Tests read from it what commands
  // stored and also write to it, to put a dataset into a state that no command of the test
  // produces.
  std::map<int32_t, int32_t>& states() { return service.trackerManager().targetModes; }
  std::vector<std::shared_ptr<TrackerBase>>& trackers() {
    return service.trackerManager().trackers;
  }

  Layer<unsigned char> image = tracking_test::randomImage(640, 480, 3);
  // Built synchronous, so work started by an update is finished when the update returns, and tests
  // can check results without waiting.
  DovrelIr3dService service{true};
  DvCommandFactory* factory = service.commandFactory();
  RecordingCallback callback;
};

// --- Datasets ---

TEST_F(CommandTest, SetDatasetTunesImageCollectionsAndStoresTheDatasetState) {
  // The test keeps its own pointer to the collection, because the set command writes its tuning
  // values into the header of the very object it is given.
  auto ztc = imageCollection({"poster"});
  EXPECT_TRUE(setDataset(kDataset, ztc).success);
  EXPECT_EQ(ztc->header.headerInt1, 320);
  EXPECT_EQ(ztc->header.maxCandidates, 1);
  EXPECT_EQ(ztc->header.headerInt3, 384);
  EXPECT_EQ(states().at(kDataset), 15);

  auto withEdges = mapCollection("object");
  // The edge model must be in place before the dataset is set, as the state is chosen by the set
  // command: a map collection with an edge model gets 16, one without gets 11, and an image
  // collection gets 15.
  withEdges->mapAt(0).setEdgeModel(std::make_shared<EdgeModel>());
  EXPECT_TRUE(setDataset(kOther, withEdges).success);
  EXPECT_EQ(states().at(kOther), 16);
  EXPECT_TRUE(setDataset(6, mapCollection("room")).success);
  EXPECT_EQ(states().at(6), 11);

  // A refused add answers the registry's message and stores nothing.
  states().erase(kDataset);
  // The first set had already stored 15 under this id. With that entry erased beforehand, a state
  // written by the refused command would show up as a count of 1.
  const ReturnStatus refused = setDataset(kDataset, imageCollection({"other"}));
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, "Already existing dataset for this id");
  EXPECT_EQ(states().count(kDataset), 0u);
}

// The order inside the command is tested through the stop counter: a successful activation stops
// the dataset's tracker once, while a refused one must return before it touches trackers, so the
// second tracker stays at 0.
TEST_F(CommandTest, ActivateRefusesAnActiveIdAndOtherwiseStopsTheTrackersFirst) {
  ASSERT_TRUE(setDataset(kDataset, imageCollection({"poster"})).success);
  auto tracker = addTracker(kDataset, "poster_0");
  ASSERT_TRUE(activate(kDataset).success);
  EXPECT_EQ(tracker->stops, 1);
  EXPECT_EQ(service.mapManager()->activeDatasets().count(kDataset), 1u);

  auto second = addTracker(kDataset, "poster_1");
  const ReturnStatus again = activate(kDataset);
  EXPECT_FALSE(again.success);
  EXPECT_EQ(again.message, "Already active dataset for id");
  EXPECT_EQ(second->stops, 0);
  EXPECT_EQ(service.mapManager()->activeDatasets().count(kDataset), 1u);
}

TEST_F(CommandTest, DeactivateAndDestroyStopTheDatasetTrackers) {
  ASSERT_TRUE(setDataset(kDataset, imageCollection({"poster"})).success);
  ASSERT_TRUE(activate(kDataset).success);
  // Added after the activation, because activating stops the dataset's trackers itself and would
  // already have raised the counter to 1. The same holds for the tracker added before the destroy
  // command below.
  auto tracker = addTracker(kDataset, "poster_0");
  auto other = addTracker(kOther, "room_0");
  EXPECT_TRUE(runForStatus([&](StatusCallback done) {
                return factory->createDeactivateDatasetCommand(kDataset, std::move(done));
              }).success);
  EXPECT_EQ(tracker->stops, 1);
  EXPECT_EQ(other->stops, 0);
  EXPECT_TRUE(service.mapManager()->activeDatasets().empty());

  // Destroy deactivates first (its refusal ignored) and stops the trackers again.
  ASSERT_TRUE(activate(kDataset).success);
  auto next = addTracker(kDataset, "poster_1");
  EXPECT_TRUE(runForStatus([&](StatusCallback done) {
                return factory->createDestroyDatasetCommand(kDataset, std::move(done));
              }).success);
  EXPECT_EQ(next->stops, 1);
  EXPECT_EQ(service.mapManager()->dataset(kDataset), nullptr);
  EXPECT_TRUE(service.mapManager()->activeDatasets().empty());
  // The dataset is gone now, so a second destroy has nothing to remove and must report failure,
  // even though the first one ignored the outcome of its inner deactivation.
  const ReturnStatus missing = runForStatus([&](StatusCallback done) {
    return factory->createDestroyDatasetCommand(kDataset, std::move(done));
  });
  EXPECT_FALSE(missing.success);
}

// A table of states against the answer. States 15, 11 and 16 take a limit; 2, 10 and 14 do not;
// neither does a dataset with no state entry. The last row has an accepted state but no registered
// dataset, which shows that both are needed.
TEST_F(CommandTest, MaxNumberOfTargetsOnlyForDatasetsInAStateThatTakesIt) {
  struct Case {
    int id;
    std::optional<int32_t> state;  // none: no state entry
    bool registered;
    bool expected;
  };
  const std::vector<Case> cases{
      {10, 15, true, true},
      {11, 11, true, true},
      {12, 16, true, true},
      {13, 2, true, false},
      {14, 10, true, false},
      {15, 14, true, false},
      {16, std::nullopt, true, false},
      {17, 15, false, false},
  };
  for (const Case& c : cases) {
    auto dataset = std::make_shared<NamedDataset>();
    if (c.registered) {
      // Registered directly and not through the set command, which would store a state of its own.
      // This way the table row alone decides which state, if any, the command finds.
      ASSERT_TRUE(service.mapManager()->addDataset(c.id, dataset).success);
    }
    if (c.state) states()[c.id] = *c.state;
    const ReturnStatus status = runForStatus([&](StatusCallback done) {
      return factory->createSetMaxNumberOfTargetsCommand(c.id, 3, std::move(done));
    });
    EXPECT_EQ(status.success, c.expected) << "dataset " << c.id;
    // The message is empty for refusals too, so a caller can tell the outcomes apart only by the
    // success flag.
    EXPECT_EQ(status.message, "");
    // A refused command must leave the limit at 1, the value a new dataset starts with; an
    // accepted one writes the 3 that was passed.
    EXPECT_EQ(dataset->targetLimit, c.expected ? 3 : 1) << "dataset " << c.id;
  }
}

// Checks the saved file by loading it back instead of comparing bytes: 12 points go in and 12 must
// come out. A failed save is told by the flag alone, as its message stays empty.
TEST_F(CommandTest, SaveDatasetWritesALoadableFileAndAnswersFalseForAMissingFolder) {
  // The process id is part of the folder name, so test processes running at the same time do not
  // write into or delete each other's folder.
  const fs::path folder =
      fs::temp_directory_path() / ("command_save_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  ASSERT_TRUE(service.mapManager()->addDataset(kDataset, mapCollection("room", 12)).success);
  const std::string path = (folder / "room.zto").string();
  const ReturnStatus saved = runForStatus([&](StatusCallback done) {
    return factory->createSaveDatasetCommand(kDataset, path, std::move(done));
  });
  EXPECT_TRUE(saved.success);
  EXPECT_EQ(saved.message, "");
  std::shared_ptr<DatasetBase> loaded;
  std::string error;
  {
    // The handle lives only in this block, while the variables the callables write to are declared
    // outside it and so outlive it. The result is looked at after the handle is gone.
    DovrelIrResourceLoader::LoadHandle handle;
    DovrelIrResourceLoader::loadAsync(
        handle, path, [&](std::shared_ptr<DatasetBase> dataset, bool) { loaded = dataset; },
        [&](int, const std::string& message) { error = message; }, 0);
  }
  ASSERT_NE(loaded, nullptr) << error;
  auto maps = std::dynamic_pointer_cast<MapCollection>(loaded);
  ASSERT_NE(maps, nullptr);
  EXPECT_EQ(maps->mapAt(0).mapPoints().size(), 12u);

  const ReturnStatus missing = runForStatus([&](StatusCallback done) {
    // The subfolder named none is not created anywhere, so the file cannot be opened for writing.
    // The command must answer with a failure and not throw.
    return factory->createSaveDatasetCommand(kDataset, (folder / "none" / "room.zto").string(),
                                             std::move(done));
  });
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.message, "");
  fs::remove_all(folder);
}

TEST_F(CommandTest, PropertiesForTargetAnswerTheImageTargetInfoOrTheDefaultRecord) {
  ASSERT_TRUE(setDataset(kDataset, imageCollection({"poster", "flyer"})).success);
  ASSERT_TRUE(setDataset(kOther, mapCollection("room")).success);
  std::optional<TargetInfo> info;
  run(factory->createGetPropertiesForTargetCommand(kDataset, "flyer",
                                                   [&](TargetInfo answer) { info = answer; }));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->physicalHeight, 120);
  // Cleared between the two questions, so that the answer for the map cannot be the one left over
  // from the image target.
  info.reset();
  run(factory->createGetPropertiesForTargetCommand(kOther, "room",
                                                   [&](TargetInfo answer) { info = answer; }));
  ASSERT_TRUE(info.has_value());
  // The map does have a name, room, yet the record comes back with an empty name and sizes of -1.
  // The properties query answers real values for the image target only, and callers must expect
  // this default record for a map.
  EXPECT_EQ(info->name, "");
  EXPECT_EQ(info->width, -1);
  EXPECT_EQ(info->physicalHeight, -1);
}

// The dataset's extended trackers are reset and removed, the others keep their order; the
// answer is the extension reset's, and recognition runs again afterwards.
TEST_F(CommandTest, StopExtendedTrackingRemovesOnlyTheDatasetExtendedTrackers) {
  ASSERT_TRUE(setDataset(kDataset, imageCollection({"poster"})).success);
  // Four trackers cover both conditions of the removal: a and d are extended and of this dataset,
  // b fails the first condition and c the second. As a and d are the first and last entries,
  // removal at both ends of the list is covered as well.
  auto a = addTracker(kDataset, "a", true);
  auto b = addTracker(kDataset, "b", false);
  auto c = addTracker(kOther, "c", true);
  auto d = addTracker(kDataset, "d", true);
  const ReturnStatus status = runForStatus([&](StatusCallback done) {
    return factory->createStopExtendedTrackingCommand(kDataset, std::move(done));
  });
  // Never made extended: the registry refuses the reset.
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.message, "collection not extended");
  // From a, b, c, d the list must shrink to b, c in that order. Comparing by position catches a
  // removal that swaps entries around.
  ASSERT_EQ(trackers().size(), 2u);
  EXPECT_EQ(trackers()[0], b);
  EXPECT_EQ(trackers()[1], c);
  EXPECT_EQ(a->resets, 1);
  EXPECT_EQ(d->resets, 1);
  EXPECT_EQ(b->resets + c->resets, 0);
  // Recognition must not stay suspended even though the command answered with a failure; otherwise
  // no target would be found after a refused stop.
  EXPECT_FALSE(service.recognizer().suspended.load());

  // Without trackers of the dataset the answer is still the reset's.
  TargetTrackingProperties extended;
  // The name * addresses the whole dataset instead of one target. It turns the extension on, so
  // the stop command that follows has something to reset and now answers success.
  extended.targetName = "*";
  extended.extended = true;
  ASSERT_TRUE(runForStatus([&](StatusCallback done) {
                return factory->createChangeDatasetPropertiesForTargetCommand(kDataset, extended,
                                                                              std::move(done));
              }).success);
  EXPECT_TRUE(runForStatus([&](StatusCallback done) {
                return factory->createStopExtendedTrackingCommand(kDataset, std::move(done));
              }).success);
  EXPECT_FALSE(service.recognizer().suspended.load());
}

// A property change stops extended tracking only when it really turns the flag from true to false.
// The test goes through three steps: true on a fresh target, true again with a tracker present,
// which must survive, and then false, which must reset and remove it.
TEST_F(CommandTest, ClearingExtendedOfAChangedTargetStopsExtendedTracking) {
  ASSERT_TRUE(setDataset(kDataset, imageCollection({"poster"})).success);
  TargetTrackingProperties properties;
  properties.targetName = "poster";
  properties.extended = true;
  ASSERT_TRUE(runForStatus([&](StatusCallback done) {
                return factory->createChangeDatasetPropertiesForTargetCommand(kDataset, properties,
                                                                              std::move(done));
              }).success);
  auto extended = addTracker(kDataset, "poster_0", true);
  // Setting it again changes nothing: the trackers stay.
  ASSERT_TRUE(runForStatus([&](StatusCallback done) {
                return factory->createChangeDatasetPropertiesForTargetCommand(kDataset, properties,
                                                                              std::move(done));
              }).success);
  EXPECT_EQ(trackers().size(), 1u);

  properties.extended = false;
  EXPECT_TRUE(runForStatus([&](StatusCallback done) {
                return factory->createChangeDatasetPropertiesForTargetCommand(kDataset, properties,
                                                                              std::move(done));
              }).success);
  EXPECT_TRUE(trackers().empty());
  EXPECT_EQ(extended->resets, 1);
  EXPECT_FALSE(service.mapManager()->isTargetExtended(kDataset, "poster"));
  EXPECT_FALSE(service.recognizer().suspended.load());

  const ReturnStatus unknown = runForStatus([&](StatusCallback done) {
    // Id 9 was not set in this test, so the command fails at the lookup and passes on the
    // registry's message.
    return factory->createChangeDatasetPropertiesForTargetCommand(9, properties, std::move(done));
  });
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.message, "collection does not exist");
}

// --- Maps and resets ---

TEST_F(CommandTest, StartMapMakesTheInitializerOfItsKindAndStoresTheKind) {
  int calls = 0;
  run(factory->createStartMapCommand(kDataset, 7, [&] { ++calls; }));
  EXPECT_EQ(calls, 1);
  ASSERT_NE(service.trackerManager().initializer, nullptr);
  // Kind 7 is made as kind 2: the instant initialiser, idle after restart and cancel.
  EXPECT_EQ(service.trackerManager().initializer->state(), Initializer::kIdle);
  EXPECT_EQ(service.trackerManager().initializer->id, kDataset);
  // The stored state is the kind that was asked for, 7, and not the kind the initializer was made
  // as. Code reading the states later can therefore still tell the two apart.
  EXPECT_EQ(states().at(kDataset), 7);
  EXPECT_EQ(service.mappingDatasetId(), kDataset);
  auto maps = std::dynamic_pointer_cast<MapCollection>(service.mapManager()->dataset(kDataset));
  ASSERT_NE(maps, nullptr);
  EXPECT_EQ(service.mapManager()->activeDatasets().count(kDataset), 1u);
  // Starting a map does more than register a dataset: it is also active and marked as extended as
  // a whole, without separate commands for either.
  EXPECT_TRUE(service.mapManager()->isTargetExtended(kDataset, "*"));
}

TEST_F(CommandTest, StartMapHandsItsHookTheMapAndRefusesKindsNothingBuilds) {
  // One recorded call of the initializer hook. The collection is kept as a flag only, since the
  // test needs to know that one was passed, not which.
  struct Call {
    int32_t kind;
    int32_t id;
    std::string name;
    bool synchronous;
    bool collection;
  };
  std::vector<Call> calls;
  std::shared_ptr<StateInitializer> made;
  // Replaces the service's way of making initializers, so the test sees the arguments of each call
  // and keeps the made object for its counters. The vector also proves that a refused command
  // never got as far as the hook.
  service.initializerCreator = [&](int32_t kind, int32_t id, const std::string& name,
                                   bool synchronous,
                                   const std::shared_ptr<MapCollection>& collection) {
    calls.push_back({kind, id, name, synchronous, collection != nullptr});
    made = std::make_shared<StateInitializer>(id);
    return made;
  };
  run(factory->createStartMapCommand(kDataset, 14, nullptr));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, 14);
  EXPECT_EQ(calls[0].id, kDataset);
  EXPECT_EQ(calls[0].name,
            std::dynamic_pointer_cast<MapCollection>(service.mapManager()->dataset(kDataset))
                ->currentMap()
                .name());
  EXPECT_TRUE(calls[0].synchronous);
  EXPECT_TRUE(calls[0].collection);
  EXPECT_EQ(made->restarts, 1);
  EXPECT_EQ(made->cancels, 1);
  // One restart and one cancel with idle as the final state means that they ran in this order. The
  // other way round, the initializer would be left running.
  EXPECT_EQ(made->state(), Initializer::kIdle);
  EXPECT_EQ(service.trackerManager().initializer, made);

  // Kind 3 and a missing hook: refused before anything changes, the completion still called.
  int answers = 0;
  run(factory->createStartMapCommand(kOther, 3, [&] { ++answers; }));
  // Without a hook even kind 2, which the service otherwise builds, must be refused. The
  // completion takes no argument, so a caller is told that the command ended but not whether a map
  // was started.
  service.initializerCreator = nullptr;
  run(factory->createStartMapCommand(kOther, 2, [&] { ++answers; }));
  EXPECT_EQ(answers, 2);
  EXPECT_EQ(calls.size(), 1u);
  // The refusal comes before the removal of the running map. A start that removed first and
  // checked afterwards would lose the first map and its initializer and put nothing in their
  // place.
  EXPECT_EQ(service.mappingDatasetId(), kDataset);
  EXPECT_NE(service.mapManager()->dataset(kDataset), nullptr);
  EXPECT_EQ(service.mapManager()->dataset(kOther), nullptr);
  EXPECT_EQ(service.trackerManager().initializer, made);
  EXPECT_EQ(states().count(kOther), 0u);
}

TEST_F(CommandTest, SecondStartMapRemovesTheFirstMapBeforeMakingItsOwn) {
  run(factory->createStartMapCommand(kDataset, 2, nullptr));
  auto first = addTracker(kDataset, "map_0");
  bool firstGoneBeforeSecond = false;
  // The hook serves as a probe: it looks at the engine at the moment the second initializer is
  // made, which checks after the command could not do. It then hands over to the real creation
  // function, so the rest of the command runs as usual.
  service.initializerCreator = [&](int32_t kind, int32_t id, const std::string& name, bool sync,
                                   const std::shared_ptr<MapCollection>& collection) {
    firstGoneBeforeSecond = service.mapManager()->dataset(kDataset) == nullptr && first->stops == 1;
    return createInitializer(kind, id, name, sync, collection);
  };
  run(factory->createStartMapCommand(kOther, 2, nullptr));
  EXPECT_TRUE(firstGoneBeforeSecond);
  EXPECT_EQ(service.mapManager()->dataset(kDataset), nullptr);
  EXPECT_EQ(service.mapManager()->activeDatasets().count(kDataset), 0u);
  EXPECT_EQ(service.mapManager()->activeDatasets().count(kOther), 1u);
  // The mapping id has to move along with the map; if it stayed at the first id, it would refer to
  // a dataset that no longer exists.
  EXPECT_EQ(service.mappingDatasetId(), kOther);
  EXPECT_EQ(service.trackerManager().initializer->id, kOther);
}

TEST_F(CommandTest, ResetDropsTrackersAndInitializedMapsButKeepsImageDatasets) {
  ASSERT_TRUE(setDataset(kDataset, imageCollection({"poster"})).success);
  ASSERT_TRUE(activate(kDataset).success);
  ASSERT_TRUE(service.mapManager()->addDataset(kOther, mapCollection("room")).success);
  // The map was registered directly and has no state yet. The 2 written here is what makes the
  // reset remove it, while the image collection with state 15 is kept and stays active.
  states()[kOther] = 2;  // an initialised map
  auto a = addTracker(kDataset, "poster_0");
  auto b = addTracker(kOther, "room_0");
  auto initializer = std::make_shared<StateInitializer>(kOther);
  service.trackerManager().initializer = initializer;
  // Any value other than 0 would do; it only has to differ from the value expected after the
  // reset.
  service.trackerManager().factory.counter.store(7);

  int calls = 0;
  run(factory->createResetCommand([&] { ++calls; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a->resets, 1);
  EXPECT_EQ(b->resets, 1);
  EXPECT_EQ(initializer->restarts, 1);
  EXPECT_TRUE(trackers().empty());
  EXPECT_EQ(service.trackerManager().initializer, nullptr);
  EXPECT_EQ(service.trackerManager().factory.counter.load(), 0);
  EXPECT_EQ(service.mapManager()->dataset(kOther), nullptr);
  EXPECT_NE(service.mapManager()->dataset(kDataset), nullptr);
  EXPECT_EQ(service.mapManager()->activeDatasets().count(kDataset), 1u);
  EXPECT_EQ(states().at(kDataset), 15);
  // The map itself is removed but its state entry stays, so an entry in the states does not prove
  // that the dataset still exists.
  EXPECT_EQ(states().at(kOther), 2);
}

// --- Modes ---

TEST_F(CommandTest, LowPowerModeResetsAndThenSkipsEveryOtherUpdateOfImageTargets) {
  ASSERT_TRUE(setDataset(kDataset, imageCollection({"poster"})).success);
  ASSERT_TRUE(activate(kDataset).success);
  auto tracker = addTracker(kDataset, "poster_0");
  int calls = 0;
  run(factory->createSetLowPowerModeCommand(true, [&] { ++calls; }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(service.recognizer().lowPowerMode.load());
  EXPECT_TRUE(service.settings().lowPowerMode.load());
  // Switching the mode resets the trackers and empties the list, which is why a new tracker has to
  // be added before the alternation is measured.
  EXPECT_EQ(tracker->resets, 1);
  EXPECT_TRUE(trackers().empty());

  // Every dataset is an image dataset (state 15): updates alternate skipped and processed.
  addTracker(kDataset, "poster_1");
  std::vector<bool> published;
  for (int i = 0; i < 4; ++i) {
    // An update counts as processed when the callback received a result during it. The count is
    // taken before the delivery, so earlier results do not matter.
    const std::size_t before = callback.count();
    deliver(service, image, 10 + i);
    service.update();
    published.push_back(callback.count() > before);
  }
  // Only the alternation is checked, not which update is skipped first, as that depends on how
  // many updates ran before. Both skipped, processed, skipped, processed and the reverse pass; two
  // equal neighbours fail.
  EXPECT_NE(published[0], published[1]);
  EXPECT_EQ(published[0], published[2]);
  EXPECT_EQ(published[1], published[3]);

  run(factory->createSetLowPowerModeCommand(false, nullptr));
  EXPECT_FALSE(service.recognizer().lowPowerMode.load());
}

TEST_F(CommandTest, ModeSwitchesReachTheirEngineParts) {
  run(factory->createSetHDTrackingCommand(true, nullptr));
  EXPECT_TRUE(service.settings().hdTracking.load());
  run(factory->createSetRecognitionOnlyCommand(true, nullptr));
  EXPECT_TRUE(service.settings().recognitionOnly.load());
  run(factory->createSetRecognitionOnlyCommand(false, nullptr));
  EXPECT_FALSE(service.settings().recognitionOnly.load());
  run(factory->createSetHDRecognitionCommand(false, nullptr));
  EXPECT_FALSE(service.recognizer().hdRecognition.load());

  // A negative budget is not refused or clamped: -1 is answered with success and stored exactly as
  // given.
  for (const float budget : {12.5f, -1.0f}) {
    const ReturnStatus status = runForStatus([&](StatusCallback done) {
      return factory->createSetTimeBudgetCommand(budget, std::move(done));
    });
    EXPECT_TRUE(status.success);
    EXPECT_EQ(status.message, "");
    EXPECT_EQ(service.frameTimer().budget, budget);
  }
}

// Every creator with an empty callable: the command runs, applies its effect and calls
// nothing.
TEST_F(CommandTest, CommandsWithEmptyCallablesApplyTheirEffectAndThrowNothing) {
  // Registered directly so that the save command in the list finds a dataset and fails only at the
  // path, whose folder does not exist.
  ASSERT_TRUE(service.mapManager()->addDataset(kOther, mapCollection("room")).success);
  std::vector<std::unique_ptr<DvBaseCommand>> commands;
  // The order of the list matters, as all commands run in one update: the dataset is set before it
  // is activated, limited, queried and changed, the map is started before the reset, and the
  // destroy command comes last.
  commands.push_back(factory->createSetDatasetCommand(kDataset, imageCollection({"p"}), {}));
  commands.push_back(factory->createActivateDatasetCommand(kDataset, {}));
  commands.push_back(factory->createSetMaxNumberOfTargetsCommand(kDataset, 2, {}));
  commands.push_back(factory->createGetPropertiesForTargetCommand(kDataset, "p", {}));
  commands.push_back(factory->createSaveDatasetCommand(kOther, "/nonexistent/x.zto", {}));
  commands.push_back(factory->createChangeDatasetPropertiesForTargetCommand(
      kDataset, TargetTrackingProperties{}, {}));
  commands.push_back(factory->createStopExtendedTrackingCommand(kDataset, {}));
  commands.push_back(factory->createDeactivateDatasetCommand(kDataset, {}));
  commands.push_back(factory->createSetLowPowerModeCommand(true, {}));
  commands.push_back(factory->createSetRecognitionOnlyCommand(false, {}));
  commands.push_back(factory->createSetHDTrackingCommand(false, {}));
  commands.push_back(factory->createSetHDRecognitionCommand(true, {}));
  commands.push_back(factory->createSetTimeBudgetCommand(5.0f, {}));
  commands.push_back(factory->createGetBoundingBoxesCommand({}));
  commands.push_back(factory->createGetPredictedPoseCommand(0, "x", {}));
  commands.push_back(factory->createGetPointCloudCommand(kDataset, {}));
  commands.push_back(factory->createGetPoint3dCommand(kDataset, 0.5f, 0.5f, {}));
  commands.push_back(factory->createSetInstantTrackingPlaneOrientationCommand(30.0, {}));
  commands.push_back(factory->createUpdateOrientationCommand(
      std::make_unique<Matrix4>(matrixOf(kIdentityRows)), {}));
  commands.push_back(factory->createUpdateAlignmentPoseCommand(matrixOf(kIdentityRows, 1), {}));
  commands.push_back(factory->createResetPlaneDetectionCommand({}));
  commands.push_back(factory->createSetPlaneDetectionModeCommand(1, {}));
  commands.push_back(factory->createGetPlaneDetectionModeCommand({}));
  commands.push_back(factory->createSetPlaneFilterCommand(3, {}));
  commands.push_back(factory->createGetPlaneFilterCommand({}));
  commands.push_back(factory->createGetPlanesCommand({}));
  commands.push_back(factory->createStartMapCommand(6, 2, {}));
  commands.push_back(factory->createResetCommand({}));
  commands.push_back(factory->createDestroyDatasetCommand(kDataset, {}));
  // Ties the test to the number of commands listed here. Whoever adds a creator should add it to
  // the list and raise this number.
  EXPECT_EQ(commands.size(), 29u);
  for (auto& command : commands) service.enqueueCommand(std::move(command));
  EXPECT_NO_THROW(service.update());
  // The final state shows that the commands ran instead of being skipped for want of a callable.
  // Each value comes from one entry of the list, such as the translation of 1 from the alignment
  // pose and the 6 from the started map, which is still the mapping id after the reset.
  EXPECT_EQ(service.mapManager()->dataset(kDataset), nullptr);
  EXPECT_TRUE(service.settings().lowPowerMode.load());
  EXPECT_EQ(service.frameTimer().budget, 5.0f);
  EXPECT_EQ(service.reconstruction().getPlaneFilter(), 3);
  EXPECT_EQ(service.alignmentPose().get_translation()[0], 1.0f);
  EXPECT_TRUE(service.devicePoseValid());
  EXPECT_EQ(service.mappingDatasetId(), 6);
}

// --- Planes ---

TEST_F(CommandTest, PlaneOrientationSetsTheGravityOfPlaneDetection) {
  // The expected gravity for an angle d is (0, sin d, -cos d). For 30 degrees that is (0, 0.5,
  // -0.866), for 0 degrees straight along -z, and for 90 degrees along +y.
  struct Case {
    double degrees;
    std::array<float, 3> gravity;
  };
  for (const Case& c :
       {Case{90.0, {0, 1, 0}}, Case{0.0, {0, 0, -1}}, Case{30.0, {0, 0.5f, -0.8660254f}}}) {
    run(factory->createSetInstantTrackingPlaneOrientationCommand(c.degrees, nullptr));
    EXPECT_FLOAT_EQ(service.planeOrientationDegrees(), static_cast<float>(c.degrees));
    EXPECT_FLOAT_EQ(service.settings().planeOrientationDegrees, static_cast<float>(c.degrees));
    InternalStats::StatsCollection statistics;
    // An entry is added first, and after writeStatistics the gravity is read from the last entry
    // of the list. The statistics serve only as a window onto the value plane detection holds.
    statistics.pointCloudEvolution.emplace_back();
    service.reconstruction().writeStatistics(statistics, -1);
    const std::vector<float>& gravity = statistics.pointCloudEvolution.back().planesStats.gravity;
    ASSERT_EQ(gravity.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(gravity[i], c.gravity[i], 1e-6f) << c.degrees;
  }
}

// Both setters take a wider integer but keep one byte. 0x102 becomes 2 and 0x305 becomes 5. The
// value 5 is fine as a filter but refused as a detection mode, so the two setters do not share
// their check.
TEST_F(CommandTest, PlaneDetectionModeAndFilterKeepTheLowEightBits) {
  const ReturnStatus refused = runForStatus([&](StatusCallback done) {
    return factory->createSetPlaneDetectionModeCommand(5, std::move(done));
  });
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message,
            "unsupported plane detection mode set. currently no triangulation is supported by "
            "plane detection");
  EXPECT_TRUE(runForStatus([&](StatusCallback done) {
                return factory->createSetPlaneDetectionModeCommand(0x102, std::move(done));
              }).success);
  std::optional<uint8_t> mode;
  run(factory->createGetPlaneDetectionModeCommand([&](uint8_t value) { mode = value; }));
  EXPECT_EQ(mode, 2);

  run(factory->createSetPlaneFilterCommand(0x305, nullptr));
  std::optional<uint8_t> filter;
  run(factory->createGetPlaneFilterCommand([&](uint8_t value) { filter = value; }));
  EXPECT_EQ(filter, 5);

  // The optional separates a callable that was never called from one called with an empty list,
  // which is the expected answer right after a reset.
  std::optional<std::tuple<ReturnStatus, std::vector<PlaneResult>>> planes;
  run(factory->createResetPlaneDetectionCommand(nullptr));
  run(factory->createGetPlanesCommand([&](ReturnStatus status, std::vector<PlaneResult> found) {
    planes.emplace(status, std::move(found));
  }));
  ASSERT_TRUE(planes.has_value());
  EXPECT_TRUE(std::get<0>(*planes).success);
  EXPECT_TRUE(std::get<1>(*planes).empty());
}

// Plane detection as a module reaches it: a mapper's summaries of the three-plane scene arrive
// through the trackers' map feed (the service runs synchronously here), the instant tracker's
// result gives the camera, and the commands answer the planes and the hit points, from the
// planes without depth and from a kept depth frame with its normal.
TEST_F(CommandTest, PlaneCommandsAnswerTheDetectedPlanesAndHitPoints) {
  // Seeds the engine's shared random generator, so the random choices made during the test are the
  // same on each run and the tolerances below hold steadily.
  engineRandomEngine().seed(47);
  plane_scene::SceneOptions options;
  options.totalPoints = 4000;
  options.outlierFraction = 0.05;
  options.seed = 5;
  const plane_scene::PlaneScene scene = plane_scene::floorTableAndWall(options);
  const plane_scene::SceneCamera camera({-0.6f, 1.0f, 1.6f}, {2.1f, 0.0f, -1.0f});
  ASSERT_TRUE(runForStatus([&](StatusCallback done) {
                return factory->createSetPlaneDetectionModeCommand(3, std::move(done));
              }).success);
  // At 0 degrees gravity points along -z, which fits a scene whose floor and table top have their
  // normals along z. Another angle would contradict the scene.
  run(factory->createSetInstantTrackingPlaneOrientationCommand(0.0, nullptr));
  auto tracker = addTracker(kDataset, "instant_0");
  tracker->trackingResult = camera.instantResult();
  for (const Eigen::Vector3f& p : scene.positions) tracker->cloud.push_back({p.x(), p.y(), p.z()});
  deliver(service, image, 2);
  service.update();
  const std::array<float, 3> position = service.reconstruction().cameraPosition();
  // Makes sure that the camera taken from the tracker's result has reached the reconstruction. The
  // hit tests cast their rays from this position, so all later comparisons would be meaningless
  // without it.
  ASSERT_NEAR(position[0], camera.position.x(), 1e-4f);
  ASSERT_NEAR(position[2], camera.position.z(), 1e-4f);

  const plane_scene::GrowingCloud cloud(scene, 23);
  CachedMapInfo info;
  // The map grows as it would under a live mapper, in five steps from 20 percent of the cloud to
  // all of it, with one detection after each step.
  for (int step = 1; step <= 5; ++step) {
    const std::size_t count = cloud.countFor(0.2 * step);
    info.mapPoints.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const Eigen::Vector3f& p = cloud.positions[i];
      info.mapPoints.push_back(TooN::makeVector(p.x(), p.y(), p.z()));
    }
    // The per-point vectors run parallel to mapPoints and need exactly count entries each.
    // mapPoints is cleared and refilled, the others are reassigned, so nothing of the previous
    // step remains.
    info.pointInitialized.assign(count, true);
    info.maxParallax.assign(cloud.parallax.begin(), cloud.parallax.begin() + count);
    info.nMeasurements.assign(cloud.keyFrameCounts.begin(), cloud.keyFrameCounts.begin() + count);
    info.nKeyFrames = 40;
    // The service is synchronous, so the planes of this step are ready when the call returns, and
    // the query after the loop needs no waiting.
    service.trackerManager().reconstruction->scheduleDetection(info);
  }

  std::vector<PlaneResult> planes;
  run(factory->createGetPlanesCommand([&](ReturnStatus status, std::vector<PlaneResult> found) {
    EXPECT_TRUE(status.success);
    planes = std::move(found);
  }));
  // Floor, table top and wall, each with its hull.
  const Eigen::Vector3f normals[3] = {{0, 0, 1}, {0, 0, 1}, {1, 0, 0}};
  const float offsets[3] = {0.0f, 0.75f, 2.0f};
  for (int t = 0; t < 3; ++t) {
    int found = 0;
    for (const PlaneResult& plane : planes) {
      const Eigen::Vector3f n(plane.axisZ[0], plane.axisZ[1], plane.axisZ[2]);
      const Eigen::Vector3f c(plane.center[0], plane.center[1], plane.center[2]);
      // The angle limit is 2 degrees and ignores the sign of the normal, as a plane may be
      // reported facing either way. Floor and table top share a normal, so only the offset along
      // it, 0 against 0.75 with a tolerance of 0.03, tells them apart.
      if (std::fabs(n.dot(normals[t])) > std::cos(2.0f * std::numbers::pi_v<float> / 180.0f) &&
          std::fabs(c.dot(normals[t]) - offsets[t]) < 0.03f) {
        ++found;
        EXPECT_GE(plane.hullPoints.size(), 3u);
        EXPECT_EQ(plane.hullPoints.size(), plane.hullPointsUVs.size());
      }
    }
    // Exactly one match is asked for, so a missed plane fails and so does one that was reported in
    // two pieces.
    EXPECT_EQ(found, 1) << "plane " << t;
  }

  const std::vector<std::array<float, 2>> screenPoints = plane_scene::clearScreenPoints(scene, camera, 9);
  ASSERT_FALSE(screenPoints.empty());
  const auto point3d = [&](float x, float y) {
    std::optional<std::pair<std::optional<Point3D<float>>, std::optional<Point3D<float>>>> hit;
    run(factory->createGetPoint3dCommand(
        kDataset, x, y,
        [&](std::optional<Point3D<float>> point, std::optional<Point3D<float>> normal) {
          hit.emplace(point, normal);
        }));
    EXPECT_TRUE(hit.has_value());
    return hit.value_or(std::make_pair(std::optional<Point3D<float>>(),
                                       std::optional<Point3D<float>>()));
  };
  const auto expectHits = [&](bool withNormal) {
    for (const std::array<float, 2>& screen : screenPoints) {
      SCOPED_TRACE(testing::Message() << screen[0] << ", " << screen[1]);
      // Screen points are fractions of the image and the camera works in pixels, so (0.5, 0.5)
      // becomes pixel (320, 240) of the 640 by 480 image.
      const Eigen::Vector3f ray = camera.ray(640 * screen[0], 480 * screen[1]);
      const plane_scene::SceneHit truth = plane_scene::traceScene(scene, camera.position, ray);
      const Eigen::Vector3f expected = camera.position + truth.t * ray;
      const auto [point, normal] = point3d(screen[0], screen[1]);
      ASSERT_TRUE(point.has_value());
      const Eigen::Vector3f p(point->x, point->y, point->z);
      // The tolerance grows with the distance, half a percent of it: a point 2 units away may be
      // off by 0.01.
      EXPECT_LT((p - expected).norm(), 0.005f * (expected - camera.position).norm());
      EXPECT_EQ(normal.has_value(), withNormal);
      if (withNormal) {
        const Eigen::Vector3f n(normal->x, normal->y, normal->z);
        // A value of 0.999 allows about 2.6 degrees between the normals, and the sign is again
        // ignored.
        EXPECT_GT(std::fabs(n.dot(scene.planes[truth.plane].normal())), 0.999f);
      }
    }
  };
  expectHits(false);

  // A kept frame with the scene's depth at quarter resolution: the depth test answers.
  const std::vector<float> depth = plane_scene::quarterDepth(scene, camera);
  zentavio::sdk::CameraFrame frame;
  frame.metadata = zentavio::sdk::CameraFrameMetadata(
      60.0f, zentavio::sdk::Size<int>(640, 480), zentavio::sdk::CameraPosition::Back, 7, 0);
  // The depth image is a quarter of the camera image in each direction, 160 by 120. With four
  // bytes per value this makes 76800 bytes.
  frame.depthInfo = zentavio::sdk::CameraFrameDepthInfo(
      zentavio::sdk::Size<int>(160, 120), static_cast<int32_t>(depth.size() * sizeof(float)), 0);
  // The frame only points at the vector and does not own the depth, so the vector must stay alive
  // until the managed frame has copied its data in the steps below.
  frame.depthData = depth.data();
  frame.hasCameraTransform = true;
  zentavio::sdk::ManagedCameraFrame kept(frame);
  kept.retainData();
  kept.lock();
  kept.copyRetainedData();
  kept.unlock();
  service.reconstruction().setCameraFrame(kept);
  expectHits(true);
  // A hole in the depth two pixels off a hit: the depth test finds the point but not the
  // samples a normal needs, and the answer says there is no normal.
  const int column = static_cast<int>(std::lround(160.0f * screenPoints[0][0]));
  const int row = static_cast<int>(std::lround(120.0f * screenPoints[0][1]));
  // Keeps the hit at least two pixels away from the image border. The missing normal is then
  // caused by the hole and not by samples falling outside the image.
  ASSERT_TRUE(column >= 2 && column < 158 && row >= 2 && row < 118);
  std::vector<float> holed = depth;
  // Clears the pixel one row up and one column to the left of the hit. For a hit at column 80 and
  // row 60 that is index 59 * 160 + 79 = 9519.
  holed[static_cast<std::size_t>((row - 1) * 160 + column - 1)] = 0.0f;
  frame.depthData = holed.data();
  zentavio::sdk::ManagedCameraFrame holedKept(frame);
  holedKept.retainData();
  holedKept.lock();
  holedKept.copyRetainedData();
  holedKept.unlock();
  service.reconstruction().setCameraFrame(holedKept);
  // Asks at the exact fraction of the chosen depth pixel and not at the original screen point,
  // which could lie between pixels and use other neighbours than the ones prepared.
  const auto [holePoint, holeNormal] =
      point3d(static_cast<float>(column) / 160.0f, static_cast<float>(row) / 120.0f);
  EXPECT_TRUE(holePoint.has_value());
  EXPECT_FALSE(holeNormal.has_value());
}

// --- Points and poses ---

TEST_F(CommandTest, BoundingBoxesAreGivenInCameraPixels) {
  auto a = addTracker(kDataset, "poster_0");
  auto b = addTracker(kDataset, "flyer_0");
  // All four values differ, so swapped elements would be noticed. The second box starts left of
  // the image, which covers a negative coordinate.
  a->box = {11, 21, 101, 51};
  b->box = {-3, 0, 7, 9};
  std::optional<BoundingBoxes> boxes;
  // Executes the command directly, without an update in between, so the image scale the test
  // writes into the frame by hand is the one the command reads.
  const auto ask = [&] {
    boxes.reset();
    service.executeCommand(
        factory->createGetBoundingBoxesCommand([&](BoundingBoxes answer) { boxes = answer; }));
    return boxes.value_or(BoundingBoxes{});
  };
  // The 640-pixel delivery is tracked at full size.
  ASSERT_FALSE(service.trackerManager().frame.levels.empty());
  EXPECT_EQ(service.trackerManager().frame.levels.front()->imageScale, 1.0f);
  EXPECT_EQ(ask().at("poster_0"), (Rectangle<int>(11, 21, 101, 51)));

  // A working level of half the camera width doubles every value; a third keeps the integer
  // part of the product.
  service.trackerManager().frame.levels.front()->imageScale = 0.5f;
  BoundingBoxes doubled = ask();
  EXPECT_EQ(doubled.at("poster_0"), (Rectangle<int>(22, 42, 202, 102)));
  EXPECT_EQ(doubled.at("flyer_0"), (Rectangle<int>(-6, 0, 14, 18)));
  service.trackerManager().frame.levels.front()->imageScale = 0.3f;
  // Position and size are both divided by the scale: -3 / 0.3 is -10, 9 / 0.3 is 30, and 7 / 0.3
  // is 23.33, of which 23 is kept.
  EXPECT_EQ(ask().at("flyer_0"), (Rectangle<int>(-10, 0, 23, 30)));
}

TEST_F(CommandTest, PredictedPoseOfANamedTrackerOrTheIdentity) {
  auto tracker = addTracker(kDataset, "poster_0");
  tracker->trackingResult.targetPose = tracker_manager_test::translationMatrix(1, 2, 3);
  std::optional<std::pair<ReturnStatus, std::array<float, 16>>> answer;
  // The first argument is 42 although the tracker belongs to dataset 4, and the pose is still
  // found. The lookup therefore goes by the tracker's name alone.
  run(factory->createGetPredictedPoseCommand(
      42, "poster_0",
      [&](ReturnStatus s, std::array<float, 16> pose) { answer.emplace(s, pose); }));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->first.success);
  EXPECT_EQ(answer->second, tracker_manager_test::translationMatrix(1, 2, 3));
  answer.reset();
  // The name poster is only the beginning of poster_0. The failure shows that the whole name has
  // to match, suffix included.
  run(factory->createGetPredictedPoseCommand(
      42, "poster", [&](ReturnStatus s, std::array<float, 16> pose) { answer.emplace(s, pose); }));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->first.success);
  EXPECT_EQ(answer->first.message, "Could not find tracker for given targetName");
  // A failed lookup still hands over a usable matrix, the identity, so a caller that ignores the
  // status does not read uninitialised values.
  EXPECT_EQ(answer->second, tracker_manager_test::translationMatrix(0, 0, 0));
}

// The cloud has two sources. While the dataset has no tracker, the points come from its map, but
// only if the current initializer belongs to that dataset and has reached the right mode. Once a
// tracker of the dataset exists, the trackers' clouds are answered instead.
TEST_F(CommandTest, PointCloudOfTheTrackersOrOfTheMapWhileItInitialises) {
  std::optional<std::vector<PointXYZ>> cloud;
  const auto ask = [&](int id) {
    cloud.reset();
    run(factory->createGetPointCloudCommand(
        id, [&](std::vector<PointXYZ>& points) { cloud = points; }));
    EXPECT_TRUE(cloud.has_value());
    return cloud.value_or(std::vector<PointXYZ>{});
  };
  ASSERT_TRUE(service.mapManager()->addDataset(kDataset, mapCollection("room", 5)).success);
  auto initializer = std::make_shared<StateInitializer>(kDataset);
  service.trackerManager().initializer = initializer;
  EXPECT_TRUE(ask(kDataset).empty());  // status not 5
  // The mode is set by hand, since the test initializer does no work of its own. It is the only
  // thing changed between the empty answer above and the five points below.
  initializer->initResult().mode = kInitGenericAfterCancel;
  const std::vector<PointXYZ> mapPoints = ask(kDataset);
  ASSERT_EQ(mapPoints.size(), 5u);
  EXPECT_FLOAT_EQ(mapPoints[2].x, 0.2f);
  EXPECT_TRUE(ask(kOther).empty());  // the initialiser is another dataset's

  // With a tracker of the dataset: the clouds of every active tracker, in list order.
  auto first = addTracker(kOther, "other_0");
  auto second = addTracker(kDataset, "room_0");
  first->cloud = {{1, 1, 1}};
  second->cloud = {{2, 2, 2}, {3, 3, 3}};
  const std::vector<PointXYZ> clouds = ask(kDataset);
  // One point of the first tracker and two of the second. The five map points are not mixed in,
  // although the initializer is still in the same mode.
  ASSERT_EQ(clouds.size(), 3u);
  EXPECT_EQ(clouds[0].x, 1.0f);
  EXPECT_EQ(clouds[2].x, 3.0f);

  // Without depth the hit test falls back to that cloud and answers no normal.
  std::optional<std::pair<std::optional<Point3D<float>>, std::optional<Point3D<float>>>> hit;
  run(factory->createGetPoint3dCommand(
      kDataset, 0.5f, 0.5f,
      [&](std::optional<Point3D<float>> point, std::optional<Point3D<float>> normal) {
        hit.emplace(point, normal);
      }));
  ASSERT_TRUE(hit.has_value());
  EXPECT_FALSE(hit->second.has_value());
}

TEST_F(CommandTest, AlignmentPoseIsReorthonormalisedAndReadByTheRecognizer) {
  // A rotation about z by 30 degrees with its rows scaled and row 1 leaning on row 0.
  const float c = std::cos(std::numbers::pi_v<float> / 6),
              s = std::sin(std::numbers::pi_v<float> / 6);
  // Row 0 is (c, -s, 0) doubled, row 1 is (s, c, 0) plus 0.2 times the unit row 0, and row 2 has
  // length 3. Scaling row 0 to unit length, subtracting its share of 0.2 from row 1 and scaling
  // row 2 gives back the pure rotation by 30 degrees.
  const Matrix4 m = matrixOf({2 * c, -2 * s, 0, s + 0.2f * c, c - 0.2f * s, 0, 0, 0, 3}, 4, 5, 6);
  run(factory->createUpdateAlignmentPoseCommand(m, nullptr));
  const TooN::SE3<float> pose = service.alignmentPose();
  const TooN::Matrix<3, 3, float> r = pose.get_rotation().get_matrix();
  const float expected[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(r(i, j), expected[i][j], 1e-5f) << i << j;
  }
  // The translation must come through as given. It is not scaled along with the rows, although row
  // 0 had twice its proper length.
  EXPECT_EQ(pose.get_translation()[0], 4.0f);
  EXPECT_EQ(pose.get_translation()[2], 6.0f);
  TooN::SE3<float> read;
  // The recognizer does not keep a pose of its own here but asks for it through this callable,
  // which must answer the pose just set.
  service.recognizer().alignmentPoseProvider(read);
  EXPECT_EQ(read.get_translation()[1], 5.0f);
}

// Device pose from orientation readings: what the frame result carries.
class OrientationTest : public CommandTest {
 protected:
  // Runs the reading and answers the device pose.
  TooN::SE3<float> orient(const Matrix4& m) {
    // The completion is expected once for each reading, also for those the service ignores. In
    // that case the returned pose is simply the one held before, so tests of ignored readings look
    // at the validity flag instead.
    int calls = 0;
    run(factory->createUpdateOrientationCommand(std::make_unique<Matrix4>(m), [&] { ++calls; }));
    EXPECT_EQ(calls, 1);
    return service.devicePose();
  }
};

TEST_F(OrientationTest, HeightFollowsThePlaneOrientationAgainstTheRoll) {
  // The height is the reading's z divided by the cosine of the plane angle less the roll, which is
  // 0 for the identity: 1.5 / cos 0 = 1.5 and 1.5 / cos 60 = 3.
  struct Case {
    double planeDegrees;
    float expected;
  };
  for (const Case& c : {Case{0.0, 1.5f}, Case{60.0, 3.0f}}) {
    run(factory->createSetInstantTrackingPlaneOrientationCommand(c.planeDegrees, nullptr));
    EXPECT_NEAR(orient(matrixOf(kIdentityRows, 0, 0, 1.5f)).get_translation()[2], c.expected, 1e-4f)
        << c.planeDegrees;
  }
  // Looking along the plane: the floor keeps the height finite.
  run(factory->createSetInstantTrackingPlaneOrientationCommand(90.0, nullptr));
  // The cosine of 90 degrees is practically 0 and would send the height towards infinity. It is
  // held at kMinHeightCosine instead, so the result is large but finite.
  const float height = orient(matrixOf(kIdentityRows, 0, 0, 1.5f)).get_translation()[2];
  EXPECT_TRUE(std::isfinite(height));
  EXPECT_NEAR(height, 1.5f / DovrelIr3dService::kMinHeightCosine, 1.0f);
}

TEST_F(OrientationTest, ReadingsWithoutRotationChangeNothingAndOthersAreApplied) {
  EXPECT_FALSE(service.devicePoseValid());
  orient(Matrix4(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.5f, 1));
  EXPECT_FALSE(service.devicePoseValid());
  const float nan = std::nanf("");
  // A single element that is not a number is enough to reject the whole reading; the other eight
  // form a valid rotation here.
  orient(matrixOf({nan, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_FALSE(service.devicePoseValid());

  // 90 degrees about z: element 0 is 0, still a rotation. Upright (|g.y| >= |g.x|, gravity
  // along -z): yaw is 90 degrees and the gravity-aligned pose drops it.
  const TooN::SE3<float> pose = orient(matrixOf({0, -1, 0, 1, 0, 0, 0, 0, 1}, 0, 0, 2.0f));
  EXPECT_TRUE(service.devicePoseValid());
  const TooN::Matrix<3, 3, float> r = pose.get_rotation().get_matrix();
  // M Rz(yaw) with M = Rz(90) and yaw = -90 (taken from the transpose): the identity.
  EXPECT_NEAR(r(0, 0), 1.0f, 1e-5f);
  EXPECT_NEAR(r(1, 1), 1.0f, 1e-5f);
  EXPECT_NEAR(r(2, 2), 1.0f, 1e-5f);
  // With plane angle 0 and no roll the cosine is 1, so the height equals the z of the reading.
  EXPECT_NEAR(pose.get_translation()[2], 2.0f, 1e-5f);
}

TEST_F(OrientationTest, SidewaysAndFrontCameraReadings) {
  // Device rotated 90 degrees about x: gravity in device axes along y (upright), roll 90.
  const std::array<float, 9> upright{1, 0, 0, 0, 0, -1, 0, 1, 0};
  TooN::Matrix<3, 3, float> r = orient(matrixOf(upright)).get_rotation().get_matrix();
  // Yaw 0, plane 0: the device pose is the reading.
  EXPECT_NEAR(r(1, 2), -1.0f, 1e-5f);
  EXPECT_NEAR(r(2, 1), 1.0f, 1e-5f);

  // Rotated about y by 90 degrees: gravity along x, held sideways; T is turned by -90 degrees
  // about z before the angles, which makes yaw -90 here (0 without the turn).
  const std::array<float, 9> sideways{0, 0, 1, 0, 1, 0, -1, 0, 0};
  r = orient(matrixOf(sideways)).get_rotation().get_matrix();
  // M Rz(-90): column 0 of the result is -column 1 of M, column 1 is column 0.
  EXPECT_NEAR(r(1, 0), -1.0f, 1e-5f);
  // Column 1 of the result is column 0 of M, (0, 0, -1), which puts -1 at row 2, column 1. Without
  // the turn the result would be M itself, with 0 in both checked places.
  EXPECT_NEAR(r(2, 1), -1.0f, 1e-5f);

  // Front camera, upright at identity with yaw 0 and pitch 0: M Rx(pi), a half turn about x.
  service.trackerManager().frame.cameraPosition = 2;
  r = orient(matrixOf(kIdentityRows, 0, 0, 1.0f)).get_rotation().get_matrix();
  // A half turn about x keeps the x axis and reverses y and z, so the diagonal is 1, -1, -1.
  EXPECT_NEAR(r(0, 0), 1.0f, 1e-5f);
  EXPECT_NEAR(r(1, 1), -1.0f, 1e-5f);
  EXPECT_NEAR(r(2, 2), -1.0f, 1e-5f);
  // Front camera turned about z by 30 degrees: yaw (-30 from the transpose) flips its sign,
  // which after the half turn about x drops the heading: Rz(30) Rx(pi) Rz(30) = Rx(pi).
  // Without the flip element (0, 0) would be cos 60.
  const float c = std::cos(std::numbers::pi_v<float> / 6),
              s = std::sin(std::numbers::pi_v<float> / 6);
  // The half turn reverses the sense of a rotation about z that is moved across it: Rx(pi) Rz(30)
  // equals Rz(-30) Rx(pi). The leading Rz(30) then cancels, which leaves the same diagonal as for
  // the identity reading.
  r = orient(matrixOf({c, -s, 0, s, c, 0, 0, 0, 1})).get_rotation().get_matrix();
  EXPECT_NEAR(r(0, 0), 1.0f, 1e-5f);
  EXPECT_NEAR(r(1, 1), -1.0f, 1e-5f);
  EXPECT_NEAR(r(2, 2), -1.0f, 1e-5f);
}

TEST_F(OrientationTest, FrameResultCarriesTheDevicePoseOnlyWhileNoDatasetIsActive) {
  orient(matrixOf(kIdentityRows, 0, 0, 1.5f));
  service.trackerManager().initializer = std::make_shared<StateInitializer>(kOther);
  deliver(service, image, 20);
  service.update();
  ASSERT_FALSE(callback.results.empty());
  EXPECT_TRUE(callback.results.back().devicePoseValid);
  // Element 14 of the column-major array is row 2 of the fourth column, the z translation, and so
  // the height of 1.5 from the reading.
  EXPECT_NEAR(callback.results.back().devicePose[14], 1.5f, 1e-5f);

  ASSERT_TRUE(setDataset(kDataset, imageCollection({"poster"})).success);
  ASSERT_TRUE(activate(kDataset).success);
  deliver(service, image, 21);
  service.update();
  // No new orientation reading came in between, so the flag in the result drops because of the
  // activated dataset alone.
  EXPECT_FALSE(callback.results.back().devicePoseValid);
}

}  // namespace
}  // namespace velmar
