/*
 * Runs the public tracker manager, configuration and object tracker over real core trackers, with
 * hand-made target records in place of the engine's results. A test creates a tracker, attaches an
 * event recorder, feeds a frame of records to the core tracker and then takes the events that came
 * out at the public end. The fake manager keeps the latest core tracker and configuration, so a
 * test can also check what public calls changed in the core. Creating another tracker replaces
 * both, and later frames go to the new one.
 */
#include <gtest/gtest.h>

#include "api/image_tracking_test_support.h"
#include "api/object_tracking_test_support.h"
#include "sdk/trackers/object_tracker_internal.h"

namespace zentavio::sdk::api {
namespace {

using namespace object_tracking_test;
using component::makeObject;
using component::S_OK;
using universal_sdk::ConvertedFrameResult;
using universal_sdk::DisplayContext;
using universal_sdk::ObjectTargetInternal;
using universal_sdk::ObjectTargetRecord;
using universal_sdk::ObjectTrackerConfigurationInternal;
using universal_sdk::ObjectTrackerInternal;

// The contexts differ only in their second value, so a difference between matrices made under them
// comes from the choice of camera.
constexpr DisplayContext kBack{0.0f, 1};
constexpr DisplayContext kFront{0.0f, 2};

// The image harness's core manager, which also makes real core object trackers (without
// module) or refuses them.
class ObjectCoreManager : public image_tracking_test::FakeCoreManager {
 public:
  sdk::CreationResult<sdk::ObjectTracker> createObjectTracker(
      std::shared_ptr<sdk::TargetCollectionResource>,
      std::shared_ptr<sdk::ObjectTrackerObserver> observer,
      std::function<void(sdk::ObjectTrackerConfiguration&)> configure) override {
    // A fresh configuration for every creation, kept in a member so that tests can read what the
    // callback wrote into it.
    objectConfiguration = std::make_shared<ObjectTrackerConfigurationInternal>();
    if (configure) configure(*objectConfiguration);
    if (refuseObjects) {
      // Returns before `objectTracker` is replaced: after a refusal that member still holds the
      // tracker of the last successful creation.
      return {nullptr, sdk::CallStatus(0, sdk::Error(1, "test", "refused", nullptr, true))};
    }
    objectTracker = std::make_shared<ObjectTrackerInternal>(nullptr, objectConfiguration, observer);
    objectTracker->setEnabledChangedHandler([](universal_sdk::BaseTracker*, bool) {});
    // These handlers only record, so a test can tell whether a public call got through to the
    // core. They capture this manager, which therefore has to outlive calls on the core tracker.
    objectTracker->setHandlers(universal_sdk::ObjectTrackerInternalHandlers(
        nullptr, nullptr, [this](ObjectTrackerInternal&, bool on) { enabledCalls.push_back(on); },
        [this] { ++stops; }, nullptr, nullptr));
    return {objectTracker, sdk::CallStatus::makeSuccess()};
  }

  bool refuseObjects = false;
  std::shared_ptr<ObjectTrackerConfigurationInternal> objectConfiguration;
  // Shares ownership with the public tracker. Frames can still be fed after that one is closed or
  // released, and a use count of 1 shows that it has let go.
  std::shared_ptr<ObjectTrackerInternal> objectTracker;
  std::vector<bool> enabledCalls;
  int stops = 0;
};

// The corners span -0.15 to 0.15, -0.1 to 0.1 and -0.075 to 0.075, so the public scale must read
// 0.3, 0.2 and 0.15; three different sizes make swapped axes show. The id tells apart instances
// that share a name.
ObjectTargetRecord record(const std::string& name, int id = 0) {
  ObjectTargetRecord r;
  r.name = name;
  r.uniqueId = id;
  r.valid = true;
  r.minimumCorner = {-0.15f, -0.1f, -0.075f};
  r.maximumCorner = {0.15f, 0.1f, 0.075f};
  r.model.translate(0.1f, 0.0f, -1.0f);
  return r;
}

struct ObjectTrackingFixture : ::testing::Test {
  // Declared before `manager`, which is built with its address and has to be destroyed first.
  ObjectCoreManager core;
  Ref<ITrackerManagerPublicNonVirtuals> manager{makeObject<TrackerManager>(&core)};

  Ref<IObjectTrackerPublicNonVirtuals> createTracker(
      IObjectTrackerConfigurationPublicNonVirtuals* configuration = nullptr) {
    Ref<IObjectTrackerPublicNonVirtuals> tracker;
    // The resource may be null because the fake core ignores it. A refused creation passes this
    // check too and gives a public tracker without a core.
    component::check(manager->CreateObjectTracker(nullptr, configuration, tracker.put()));
    return tracker;
  }
  // The records are the complete content of one frame: a target seen before and now absent counts
  // as lost. Events are raised before this returns, so tests take them right after the call.
  void frame(std::vector<ObjectTargetRecord> records, DisplayContext context = kBack) {
    ConvertedFrameResult<ObjectTargetRecord> f;
    f.frameId = ++frameId;
    f.records = std::move(records);
    core.objectTracker->processTrackingResults(f, sdk::Matrix4(), context);
  }
  int frameId = 0;
};

TEST_F(ObjectTrackingFixture, TheTableFollowsRecognitionsAndLosses) {
  auto tracker = createTracker();
  ObjectEventRecorder events(tracker.get());
  frame({record("box")});
  std::vector<SeenObjectEvent> seen = events.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "recognized");
  const Ref<IObjectTargetPublicNonVirtuals> first = seen[0].target;
  EXPECT_EQ(objectNameOf(first.get()), "box");
  ObjectTargetScale scale;
  ASSERT_EQ(first->get_TargetScale(&scale), S_OK);
  EXPECT_FLOAT_EQ(scale.x, 0.3f);
  EXPECT_FLOAT_EQ(scale.y, 0.2f);
  EXPECT_FLOAT_EQ(scale.z, 0.15f);

  // The same name and id again is a tracked target, and the event must carry the very object
  // handed out at recognition, not a copy.
  frame({record("box")});
  seen = events.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "tracked");
  EXPECT_EQ(seen[0].target, first);

  // Recognised again without a loss (a second instance of the name): a new object replaces
  // the first in the table.
  ObjectTargetInternal again(core.objectTracker.get(), record("box", 1), kBack);
  // Calling the bridge's entry directly leaves the core tracker's own targets alone, so the empty
  // frame below still yields exactly one loss, for the instance that came in through `frame`.
  ObjectTracker& observer = *static_cast<ObjectTracker*>(tracker.get());
  observer.onRecognized(again);
  seen = events.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].target, first);
  EXPECT_EQ(observer.findTarget("box").get(), static_cast<ObjectTarget*>(seen[0].target.get()));

  // Lost: the event carries the stored object, then the name leaves the table; a tracked
  // notification afterwards passes null until the name is recognised again.
  frame({});
  seen = events.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "lost");
  EXPECT_NE(seen[0].target, nullptr);
  observer.onTracked(again);
  seen = events.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "tracked");
  EXPECT_EQ(seen[0].target, nullptr);
  // The application keeps the lost object with its last values.
  EXPECT_EQ(objectNameOf(first.get()), "box");
}

TEST_F(ObjectTrackingFixture, ExtendedTrackingQualityPassesUnchanged) {
  auto tracker = createTracker();
  ObjectEventRecorder events(tracker.get());
  ObjectTargetRecord r = record("box");
  r.extended = true;
  r.extendedTrackingQuality = -1;
  frame({r});
  r.extendedTrackingQuality = 1;
  frame({r});
  std::vector<SeenObjectEvent> seen = events.take();
  // Two events a frame: recognised and quality, then tracked and quality. The quality events sit
  // at 1 and 3, going from -1 to -1 and then from -1 to 1.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].kind, "quality");
  EXPECT_EQ(seen[1].previous, -1);
  EXPECT_EQ(seen[1].current, -1);
  EXPECT_EQ(seen[3].kind, "quality");
  EXPECT_EQ(seen[3].previous, -1);
  EXPECT_EQ(seen[3].current, 1);
  EXPECT_EQ(seen[3].target, seen[0].target);
}

TEST_F(ObjectTrackingFixture, ConfigurationAccumulatesNamesAndReachesTheCore) {
  Ref<IObjectTrackerConfigurationPublicNonVirtuals> configuration(
      makeObject<ObjectTrackerConfiguration>());
  ASSERT_EQ(configuration->SetExtendedTargets(objectNames({u"a"}).get()), S_OK);
  ASSERT_EQ(configuration->SetExtendedTargets(objectNames({u"b", u"a"}).get()), S_OK);
  // The refused null vector must not disturb the names gathered so far; the core still receives
  // {a, b} below.
  EXPECT_EQ(configuration->SetExtendedTargets(nullptr), component::E_POINTER);
  EXPECT_EQ(configuration->SetTrackerMode(static_cast<TrackerMode>(5)), component::E_INVALIDARG);
  ASSERT_EQ(configuration->SetTrackerMode(TrackerMode::LowPower), S_OK);
  auto tracker = createTracker(configuration.get());
  EXPECT_EQ(core.objectConfiguration->extendedTargets, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(core.objectConfiguration->trackerMode, 1);
  bool has = false;
  ASSERT_EQ(tracker->get_HasExtendedTargets(&has), S_OK);
  EXPECT_TRUE(has);

  // Without a configuration the core's defaults stay.
  createTracker();
  // The second creation replaced `objectConfiguration`, so these lines read a new object and not
  // the one filled above.
  EXPECT_TRUE(core.objectConfiguration->extendedTargets.empty());
  EXPECT_EQ(core.objectConfiguration->trackerMode, 0);
  EXPECT_EQ(core.objectConfiguration->maxTrackedTargets, 1);
}

TEST_F(ObjectTrackingFixture, MembersReachTheCoreAndATrackerWithoutCoreDoesNothing) {
  auto tracker = createTracker();
  ASSERT_EQ(tracker->SetEnabled(false), S_OK);
  ASSERT_EQ(tracker->SetEnabled(true), S_OK);
  EXPECT_EQ(core.enabledCalls, (std::vector<bool>{false, true}));
  // The duplicate collapses on the way: {x, x} reaches the core as {x}.
  ASSERT_EQ(tracker->SetExtendedTargets(objectNames({u"x", u"x"}).get()), S_OK);
  EXPECT_TRUE(core.objectTracker->hasExtendedTargets());
  EXPECT_EQ(core.objectTracker->getState().extendedTargets(), std::set<std::string>{"x"});
  ASSERT_EQ(tracker->StopExtendedTracking(), S_OK);
  EXPECT_EQ(core.stops, 1);

  struct Case {
    const char* name;
    Ref<IObjectTrackerPublicNonVirtuals> tracker;
  };
  // From here on the core refuses, so the `createTracker` call in the case list below gives a
  // tracker without a core, to be compared with one made by activation.
  core.refuseObjects = true;
  Ref<IInspectable> activated;
  ASSERT_EQ(makeObject<ObjectTrackerActivationFactory>()->ActivateInstance(activated.put()), S_OK);
  Ref<IObjectTrackerPublicNonVirtuals> fromActivation;
  ASSERT_EQ(activated->QueryInterface(IObjectTrackerPublicNonVirtuals::kIid,
                                      fromActivation.putVoid()),
            S_OK);
  for (const Case& c : {Case{"refused", createTracker()}, Case{"activated", fromActivation}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tracker->SetEnabled(false), S_OK);
    EXPECT_EQ(c.tracker->SetExtendedTargets(objectNames({u"a"}).get()), S_OK);
    EXPECT_EQ(c.tracker->StopExtendedTracking(), S_OK);
    // Starts as true so that the check proves the call wrote false instead of leaving the variable
    // untouched.
    bool has = true;
    ASSERT_EQ(c.tracker->get_HasExtendedTargets(&has), S_OK);
    EXPECT_FALSE(has);
  }
  // Still the one stop made through the first tracker: neither case reached the core.
  EXPECT_EQ(core.stops, 1);
}

// The public matrix: the image targets' pose (display rotation, front mirror, view, model,
// Rx(-90)) followed by Rx(90) · Ry(180).
TEST_F(ObjectTrackingFixture, MatrixIsTheViewModelPoseTurnedAndMirroredForTheFrontCamera) {
  auto tracker = createTracker();
  ObjectEventRecorder events(tracker.get());
  ObjectTargetRecord r = record("box");
  r.model.rotateY(30.0f);
  r.view.translate(0.0f, 0.2f, 0.0f);
  frame({r}, kBack);
  const sdk::Matrix4 back = objectMatrixOf(events.take().at(0).target.get());
  // Without display rotation or mirror, the trailing Rx(-90) · Rx(90) cancels, which leaves view ·
  // model · Ry(180).
  const sdk::Matrix4 expected = r.view.multiply(r.model).multiply(sdk::Matrix4().rotateY(180.0f));
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(back.elementAt(i), expected.elementAt(i), 1e-5f) << i;
  // Loses the box and discards that event, so the front camera's frame starts with a new
  // recognition.
  frame({}, kBack);
  events.take();
  frame({r}, kFront);
  const sdk::Matrix4 front = objectMatrixOf(events.take().at(0).target.get());
  // The mirror acts from the left: row 0 changes sign in its four columns, translation included,
  // while rows 1 to 3 stay equal.
  for (int column = 0; column < 4; ++column) {
    EXPECT_NEAR(front.at(0, column), -back.at(0, column), 1e-5f);
    for (int row = 1; row < 4; ++row) EXPECT_NEAR(front.at(row, column), back.at(row, column), 1e-5f);
  }
}

TEST_F(ObjectTrackingFixture, NoEventOnceTheTrackerIsReleasedOrClosed) {
  auto tracker = createTracker();
  ObjectEventRecorder events(tracker.get());
  auto closable = tracker.as<component::IClosable>();
  ASSERT_EQ(closable->Close(), S_OK);
  // The core tracker went with the close; a core still held elsewhere reports to nobody.
  EXPECT_EQ(core.objectTracker.use_count(), 1);
  frame({record("box")});
  EXPECT_TRUE(events.take().empty());

  auto second = createTracker();
  ObjectEventRecorder secondEvents(second.get());
  // Drops the application's reference while the fake manager keeps the core tracker. Its observer
  // holds the public tracker only weakly, so the next notification finds no tracker and is
  // dropped.
  second = nullptr;
  frame({record("box")});
  EXPECT_TRUE(secondEvents.take().empty());
}

}  // namespace
}  // namespace zentavio::sdk::api
