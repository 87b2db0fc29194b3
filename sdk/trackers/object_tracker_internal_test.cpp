/*
 * Drives the object tracker with hand-made frames and compares the exact sequence of observer
 * events and module calls. The fixture binds handlers that log each call as a string, while the
 * recording observer logs each notification the same way, so order and content are checked in one
 * comparison. Further tests cover resource loading, the listeners of the tracker's state and the
 * conversion of engine results into records.
 */
#include "sdk/trackers/object_tracker_internal.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sdk/trackers/object_result_conversion.h"
#include "sdk/trackers/object_tracker_state.h"

namespace zentavio::universal_sdk {
namespace {

using Events = std::vector<std::string>;
using Frame = ConvertedFrameResult<ObjectTargetRecord>;
// No rotation and camera position 1, the same context the tracker gives its own empty steps.
constexpr DisplayContext kBack{0.0f, 1};

// Writes every notification into one list, so the order across different callbacks can be checked.
// Errors are also kept whole, because their event string holds only the code.
class RecordingObserver : public sdk::ObjectTrackerObserver {
 public:
  void didLoadTargets() override { events.push_back("loaded"); }
  void didEncounterError(const sdk::Error& error) override {
    events.push_back("error " + std::to_string(error.getCode()));
    errors.push_back(error);
  }
  void didProcessFrame(const sdk::FrameRecord& frame) override {
    events.push_back("frame " + std::to_string(frame.frameId));
  }
  void didRecognizeTarget(sdk::ObjectTarget& target) override {
    events.push_back("recognize " + target.getName());
    // The event is logged before the hook runs, so whatever the hook sets off appears after it.
    if (onRecognize) onRecognize(target);
  }
  void didTrackTarget(sdk::ObjectTarget& target) override {
    events.push_back("track " + target.getName());
  }
  void didLoseTarget(sdk::ObjectTarget& target) override {
    events.push_back("lose " + target.getName());
  }
  void didUpdateExtendedTrackingQuality(sdk::ObjectTarget& target, int previous,
                                        int current) override {
    events.push_back("quality " + target.getName() + " " + std::to_string(previous) + " " +
                     std::to_string(current));
  }
  void didStop() override { events.push_back("stop"); }
  // Returns the events and leaves the list empty, so each check sees only what happened since the
  // last one.
  Events take() { return std::exchange(events, {}); }

  Events events;
  std::vector<sdk::Error> errors;
  std::function<void(sdk::ObjectTarget&)> onRecognize;
};

// The corners cover three cases for the extent: x runs backwards from 0.1 to -0.2, y forwards from
// 0.2 to 0.5, and z is flat at 0.3.
ObjectTargetRecord record(const std::string& name, bool valid = true, int uniqueId = 0) {
  ObjectTargetRecord r;
  r.name = name;
  r.valid = valid;
  r.uniqueId = uniqueId;
  r.minimumCorner = {0.1f, 0.2f, 0.3f};
  r.maximumCorner = {-0.2f, 0.5f, 0.3f};
  return r;
}

Frame frame(int id, std::vector<ObjectTargetRecord> records) {
  Frame f;
  f.frameId = id;
  f.records = std::move(records);
  return f;
}

class ObjectTrackerTest : public ::testing::Test {
 protected:
  // The tracker gets no resource, so setHandlers() only stores the handlers and no load starts.
  // Tests that need a load report it themselves.
  std::unique_ptr<ObjectTrackerInternal> makeTracker() {
    auto tracker = std::make_unique<ObjectTrackerInternal>(nullptr, configuration_, observer_);
    // Needed before the tests enable or disable the tracker, which otherwise throws
    // std::bad_function_call.
    tracker->setEnabledChangedHandler([](BaseTracker*, bool) {});
    ObjectTrackerInternalHandlers handlers(
        [this](ObjectTrackerInternal&, const std::string& path,
               ObjectTrackerInternalHandlers::Completion completion) {
          calls_.push_back("load " + path);
          // Kept rather than called, so that a test chooses when the load ends and with which
          // status.
          completion_ = std::move(completion);
        },
        [this](ObjectTrackerInternal&) { calls_.push_back("remove"); },
        [this](ObjectTrackerInternal&, bool enabled) {
          calls_.push_back(enabled ? "enabled" : "disabled");
        },
        [this] { calls_.push_back("stop extended"); },
        [this](ObjectTrackerInternal&, const std::string& name,
               sdk::ObjectTrackerRecognitionType type,
               const ObjectTrackerInternalHandlers::Completion&) {
          calls_.push_back("type " + name + " " + std::to_string(static_cast<int>(type)));
        },
        [this](sdk::Matrix4 pose) {
          calls_.push_back("alignment " + std::to_string(pose.elementAt(12)));
        });
    tracker->setHandlers(std::move(handlers));
    return tracker;
  }
  void step(ObjectTrackerInternal& tracker, int id, std::vector<ObjectTargetRecord> records) {
    tracker.processTrackingResults(frame(id, std::move(records)), sdk::Matrix4(), kBack);
  }

  std::shared_ptr<ObjectTrackerConfigurationInternal> configuration_ =
      std::make_shared<ObjectTrackerConfigurationInternal>();
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  Events calls_;
  ObjectTrackerInternalHandlers::Completion completion_;
};

// The configuration is filled before makeTracker() because the tracker reads it only while it is
// constructed.
TEST_F(ObjectTrackerTest, ConstructionTakesTheConfigurationAndOperationsReachTheModule) {
  configuration_->setTrackerMode(1);
  configuration_->setMaxTrackedTargets(3);
  configuration_->setExtendedTargets({"box"});
  auto tracker = makeTracker();
  EXPECT_EQ(tracker->getName(), "ObjectTracker");
  EXPECT_EQ(tracker->getCvEngineIdentifier(), "com.zentavio.dovrelir_object_tracking_module");
  EXPECT_EQ(tracker->getTrackerMode(), 1);
  EXPECT_EQ(tracker->getMaxTrackedTargets(), 3);
  EXPECT_TRUE(tracker->hasExtendedTargets());
  // Changes the tracker's state alone: the call log checked at the end has no entry for it.
  tracker->setExtendedTargets({});
  EXPECT_FALSE(tracker->hasExtendedTargets());
  tracker->stopExtendedTracking();
  tracker->changeRecognitionType("box", sdk::ObjectTrackerRecognitionType::Recognition, {});
  sdk::Matrix4 pose;
  // Element 12 is the x translation of a column-major matrix; the float 2 is logged by
  // std::to_string as 2.000000.
  pose.elementAt(12) = 2.0f;
  tracker->updateAlignmentPose(pose);
  EXPECT_EQ(calls_, (Events{"stop extended", "type box 0", "alignment 2.000000"}));
}

TEST_F(ObjectTrackerTest, OperationsBeforeRegistrationThrow) {
  // Built without makeTracker(), so every handler is still an empty std::function.
  auto tracker = std::make_unique<ObjectTrackerInternal>(nullptr, configuration_, observer_);
  EXPECT_THROW(tracker->stopExtendedTracking(), std::bad_function_call);
  EXPECT_THROW(tracker->updateAlignmentPose(sdk::Matrix4()), std::bad_function_call);
}

// Frames and the events they give: records without their valid flag are not reported.
TEST_F(ObjectTrackerTest, EachFrameReportsValidRecordsInOrder) {
  auto tracker = makeTracker();
  struct Step {
    std::vector<ObjectTargetRecord> records;
    Events events;
  };
  // In frame 1 the new target c is announced before the tracked a and b. In frame 2 b is missing
  // and c is present without its valid flag, and both count as lost. The last frame has no targets
  // at all and still gives its frame event.
  const std::vector<Step> steps = {
      {{record("a"), record("b"), record("x", false)}, {"frame 0", "recognize a", "recognize b"}},
      {{record("a"), record("b"), record("c")}, {"frame 1", "recognize c", "track a", "track b"}},
      {{record("a"), record("c", false)}, {"frame 2", "track a", "lose b", "lose c"}},
      // Every flag clear: nothing recognised, every tracked target lost.
      {{record("a", false)}, {"frame 3", "lose a"}},
      {{}, {"frame 4"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Adds the index of the step to a failure message, as all steps share the same check.
    SCOPED_TRACE(i);
    step(*tracker, static_cast<int>(i), steps[i].records);
    EXPECT_EQ(observer_->take(), steps[i].events);
  }
}

TEST_F(ObjectTrackerTest, TargetsCarryTheirRecordAndIdentity) {
  auto tracker = makeTracker();
  ObjectTargetRecord r = record("box", true, 4);
  r.trackingValue = 0.75f;
  r.model.elementAt(12) = 0.5f;
  const std::list<ObjectTargetInternal> tracked =
      tracker->processTrackingResults(frame(1, {r}), sdk::Matrix4(), kBack);
  EXPECT_TRUE(tracked.empty());  // recognised, not yet tracked
  // The same record comes with another display context, so the checks below show that a tracked
  // target takes over the context of the newest frame.
  const std::list<ObjectTargetInternal> next =
      tracker->processTrackingResults(frame(2, {r}), sdk::Matrix4(), {90.0f, 2});
  ASSERT_EQ(next.size(), 1u);
  const ObjectTargetInternal& target = next.front();
  EXPECT_EQ(target.getUniqueId(), 4);
  EXPECT_EQ(target.getTracker(), tracker.get());
  EXPECT_FLOAT_EQ(target.getTrackingValue(), 0.75f);
  // A minimum above the maximum still gives a positive extent.
  EXPECT_FLOAT_EQ(target.getTargetExtent().x, 0.3f);
  // |0.5 - 0.2| = 0.3, while equal z corners give an extent of 0.
  EXPECT_FLOAT_EQ(target.getTargetExtent().y, 0.3f);
  EXPECT_FLOAT_EQ(target.getTargetExtent().z, 0.0f);
  EXPECT_EQ(target.getDisplayContext().cameraPosition, 2);
  EXPECT_EQ(target.getMatrix(),
            displayMatrix({90.0f, 2}, target.getViewMatrix(), target.getModelMatrix()));

  // The same name and id from another tracker, or another id, is another target.
  auto other = makeTracker();
  const ObjectTargetInternal foreign(other.get(), r, kBack);
  // Only the tracker differs here: name and id are the same.
  EXPECT_FALSE(target.equals(foreign));
  EXPECT_FALSE(target.equals(ObjectTargetInternal(tracker.get(), record("box", true, 5), kBack)));
  // Equal although the display contexts differ, since identity covers only name, id and tracker.
  EXPECT_TRUE(target.equals(ObjectTargetInternal(tracker.get(), r, kBack)));
  // The names tie, so the ids decide: 4 < 5.
  EXPECT_TRUE(target.isLessThan(ObjectTargetInternal(tracker.get(), record("box", true, 5), kBack)));
}

TEST_F(ObjectTrackerTest, ExtendedTargetsReportTheirQualityWhenItChanges) {
  auto tracker = makeTracker();
  // The flag is a parameter so that p can change its quality without being extended, which must
  // give no quality event.
  auto extended = [](const std::string& name, int quality, bool flag = true) {
    ObjectTargetRecord r = record(name);
    r.extended = flag;
    r.extendedTrackingQuality = quality;
    return r;
  };
  step(*tracker, 1, {extended("a", 0), extended("p", 0, false)});
  // The first sight of an extended target reports its quality with the same value twice.
  EXPECT_EQ(observer_->take(), (Events{"frame 1", "recognize a", "recognize p", "quality a 0 0"}));
  step(*tracker, 2, {extended("a", 0), extended("p", 1, false)});
  // Quality a stays at 0, and p goes from 0 to 1 but is not extended, so neither is reported.
  EXPECT_EQ(observer_->take(), (Events{"frame 2", "track a", "track p"}));
  step(*tracker, 3, {extended("a", 1), extended("p", 0, false)});
  // Now a goes from 0 to 1 and is reported with both values, after the tracking events of the
  // whole frame.
  EXPECT_EQ(observer_->take(), (Events{"frame 3", "track a", "track p", "quality a 0 1"}));
}

TEST_F(ObjectTrackerTest, DisablingReportsEveryTargetLostThenStops) {
  auto tracker = makeTracker();
  step(*tracker, 1, {record("a"), record("b")});
  // The second frame moves both targets from recognised to tracked before the tracker is disabled.
  step(*tracker, 2, {record("a"), record("b")});
  observer_->take();
  tracker->setEnabled(false);
  EXPECT_FALSE(tracker->isEnabled());
  // The empty step carries no engine frame, so its frame event shows the default id -1.
  EXPECT_EQ(observer_->take(), (Events{"frame -1", "lose a", "lose b", "stop"}));
  EXPECT_EQ(calls_, Events{"disabled"});
  tracker->setEnabled(true);
  EXPECT_TRUE(tracker->isEnabled());
  EXPECT_EQ(calls_, (Events{"disabled", "enabled"}));
}

// An observer that disables the tracker from a notification: the step finishes first.
TEST_F(ObjectTrackerTest, DisablingFromANotificationFinishesTheStepFirst) {
  auto tracker = makeTracker();
  // Disables the tracker while it is still inside the step for frame 1, with its mutex held.
  observer_->onRecognize = [&](sdk::ObjectTarget&) { tracker->setEnabled(false); };
  step(*tracker, 1, {record("a")});
  // The disable is only noted during frame 1. The empty step then follows and reports a lost,
  // although a was recognised but never tracked, and didStop comes once at the end.
  EXPECT_EQ(observer_->take(), (Events{"frame 1", "recognize a", "frame -1", "lose a", "stop"}));
}

TEST_F(ObjectTrackerTest, DestructionReportsTheTrackedTargetsLost) {
  auto tracker = makeTracker();
  step(*tracker, 1, {record("a")});
  observer_->take();
  tracker.reset();
  // No stop event: the destructor runs the empty step but does not call didStop.
  EXPECT_EQ(observer_->take(), (Events{"frame -1", "lose a"}));
}

// A resource that cannot load (its manager is gone): the registration starts its load, which
// fails once with 1001 over the resource's error; nothing is loaded.
TEST_F(ObjectTrackerTest, AResourceThatFailsReportsOneLoadError) {
  auto resource = std::make_shared<TargetCollectionResourceInternal>(
      std::make_shared<ResourceManagerLink>(nullptr), "file:///nowhere/box.zto");
  auto tracker = std::make_unique<ObjectTrackerInternal>(resource, configuration_, observer_);
  tracker->setEnabledChangedHandler([](BaseTracker*, bool) {});
  // The two null arguments leave their members empty, which is fine as long as this test never
  // calls them. The load handler logs, so the check on calls_ can show that it was not reached.
  tracker->setHandlers(ObjectTrackerInternalHandlers(
      [this](ObjectTrackerInternal&, const std::string& path,
             ObjectTrackerInternalHandlers::Completion) { calls_.push_back("load " + path); },
      [](ObjectTrackerInternal&) {}, [](ObjectTrackerInternal&, bool) {}, [] {}, nullptr,
      nullptr));
  EXPECT_EQ(observer_->take(), Events{"error 1001"});
  ASSERT_EQ(observer_->errors.size(), 1u);
  const sdk::Error& error = observer_->errors.front();
  EXPECT_EQ(error.getDomain(), "com.zentavio.object_tracker");
  EXPECT_EQ(error.getMessage(), "The associated object target collection failed to load");
  // The cause reported by the resource must survive inside the tracker's own error.
  EXPECT_NE(error.getUnderlyingError(), nullptr);
  EXPECT_TRUE(calls_.empty());
  tracker.reset();
  // Nothing was ever tracked, so destruction gives only the event of the empty frame.
  EXPECT_EQ(observer_->take(), Events{"frame -1"});
}

// A loaded resource's dataset: a failed extraction reports 1002 over the module's error, a
// successful one didLoadTargets and then the activation of an enabled tracker.
TEST_F(ObjectTrackerTest, LoadCompletionsReportExtractionAndActivate) {
  auto tracker = makeTracker();
  auto resource = std::make_shared<TargetCollectionResourceInternal>(
      std::make_shared<ResourceManagerLink>(nullptr), "file:///box.zto");
  // Called directly in place of a resource's report, because this tracker has no resource of its
  // own.
  tracker->resourceLoaded(*resource);
  ASSERT_TRUE(completion_);
  // The inner error has code 1002 as well, but in another domain; the checks on the messages tell
  // it from the tracker's own error.
  completion_(sdk::CallStatus(0, sdk::Error(1002, "com.zentavio.computer_vision_interface",
                                            "unreadable", nullptr, true)));
  EXPECT_EQ(observer_->take(), Events{"error 1002"});
  ASSERT_NE(observer_->errors.back().getUnderlyingError(), nullptr);
  EXPECT_EQ(observer_->errors.back().getUnderlyingError()->getMessage(), "unreadable");
  EXPECT_EQ(observer_->errors.back().getMessage(),
            "The associated object target collection failed extraction");
  // Drops the logged load call, so that only the activation remains to be compared.
  calls_.clear();
  // The kept completion is called a second time, now with success, which saves a second load. The
  // tracker is enabled by default, so activation follows at once.
  completion_(sdk::CallStatus::makeSuccess());
  EXPECT_EQ(observer_->take(), Events{"loaded"});
  EXPECT_EQ(calls_, Events{"enabled"});
}

TEST(ObjectTrackerStateTest, ListenersSeeTheNamesBeforeAndAfterEachChange) {
  ObjectTrackerState state;
  std::vector<std::pair<std::set<std::string>, std::set<std::string>>> seen;
  state.setExtendedTargets({"a", "b"});
  // The address of the list serves as the listener's key. Adding the listener reports the current
  // names at once, with an empty set as the previous one.
  state.addListener(&seen, [&](const std::set<std::string>& previous,
                               const std::set<std::string>& next) {
    seen.emplace_back(previous, next);
  });
  // A second listener of the same key is dropped; the kept one hears again.
  state.addListener(&seen, [](const std::set<std::string>&, const std::set<std::string>&) {
    ADD_FAILURE() << "a second listener of one key was kept";
  });
  state.setExtendedTargets({"b", "c"});
  // One call for the first add, one for the repeated add and one for the change to b and c.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<std::set<std::string>, std::set<std::string>>{{}, {"a", "b"}}));
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2].first, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(seen[2].second, (std::set<std::string>{"b", "c"}));
  EXPECT_TRUE(state.hasExtendedTargets());
  state.removeListener(&seen);
  state.setExtendedTargets({});
  EXPECT_FALSE(state.hasExtendedTargets());
  // Still three: after its removal the listener does not hear the names being cleared.
  EXPECT_EQ(seen.size(), 3u);
}

// The engine's result as object records: the pose pair in the SDK's axes, the target's box,
// the result's flag; dataset and name order.
TEST(ObjectResultConversionTest, RecordsFollowTheEngineResults) {
  velmar::FrameResult result;
  result.frameId = 12;
  result.timestamp = 99;
  velmar::TrackingResult box;
  box.valid = true;
  box.trackerNumber = 3;
  box.pointRatio = 0.5f;
  box.trackingState = 1;
  box.target.name = "box";
  box.target.extended = 1;
  box.target.boxMin = {-0.15f, -0.1f, -0.075f};
  box.target.boxMax = {0.15f, 0.1f, 0.075f};
  // An x translation in the target pose, so the model matrix differs from the default one when it
  // is compared below.
  box.targetPose[12] = 0.25f;
  velmar::TrackingResult other = box;
  // An invalid result must still become a record, because the conversion keeps the flag and does
  // not filter by it.
  other.valid = false;
  other.target.name = "other";
  // Dataset 7 is inserted before dataset 2, yet the records must come out with 2 first. The map
  // keys also differ from the target names, which shows that the name is taken from the target.
  result.trackingResults[7]["b"] = box;
  result.trackingResults[2]["a"] = other;
  ConvertedFrameResult<ObjectTargetRecord> converted;
  // Five leftover records stand for an earlier frame; they must be gone after the conversion,
  // leaving exactly two.
  converted.records.resize(5);
  convertObjectResults(converted, result);
  EXPECT_EQ(converted.frameId, 12);
  EXPECT_EQ(converted.timestamp, 99);
  ASSERT_EQ(converted.records.size(), 2u);
  EXPECT_EQ(converted.records[0].name, "other");
  EXPECT_EQ(converted.records[0].datasetId, 2);
  EXPECT_FALSE(converted.records[0].valid);
  const ObjectTargetRecord& r = converted.records[1];
  EXPECT_EQ(r.datasetId, 7);
  EXPECT_TRUE(r.valid);
  EXPECT_TRUE(r.extended);
  EXPECT_EQ(r.extendedTrackingQuality, 1);
  EXPECT_EQ(r.uniqueId, 3);
  EXPECT_FLOAT_EQ(r.trackingValue, 0.5f);
  EXPECT_EQ(r.minimumCorner, box.target.boxMin);
  EXPECT_EQ(r.maximumCorner, box.target.boxMax);
  sdk::Matrix4 model;
  model.elementAt(12) = 0.25f;
  sdk::Matrix4 view;
  // The expected pair goes through the same axis conversion, so this checks that the record holds
  // the converted poses, not the conversion's own numbers.
  convertTrackingPose(model, view);
  EXPECT_EQ(r.model, model);
  EXPECT_EQ(r.view, view);
}

}  // namespace
}  // namespace zentavio::universal_sdk
