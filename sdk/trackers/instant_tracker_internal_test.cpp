/*
 * Drives the tracker through its public calls and checks the exact order of what comes out. The
 * fixture binds handlers that write to handlerLog_, while LoggingObserver writes each notification
 * to its own log, so a test can tell a request passed to the module from one refused by the
 * tracker. Tests drain both logs after their setup steps and then compare whole sequences, which
 * also catches extra or repeated notifications. State 0 in the logs is Initializing and state 1 is
 * Tracking.
 */
#include "sdk/trackers/instant_tracker_internal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/trackers/tracking_module_common.h"

namespace zentavio::universal_sdk {
namespace {

using Log = std::vector<std::string>;
constexpr auto kInitializing = sdk::InstantTrackingState::Initializing;
constexpr auto kTracking = sdk::InstantTrackingState::Tracking;

// Every notification as a line; targets and poses by address so identity shows.
class LoggingObserver : public sdk::InstantTrackerObserver {
 public:
  void didProcessFrame(const sdk::FrameRecord& frame) override {
    log.push_back("frame " + std::to_string(frame.frameId));
  }
  void didChangeState(sdk::InstantTrackingState state) override {
    log.push_back("state " + std::to_string(static_cast<int>(state)));
  }
  void didFailStateChange(sdk::InstantTrackingState, const sdk::Error& error) override {
    log.push_back("state failed " + std::to_string(error.getCode()));
  }
  void didEncounterError(const sdk::Error& error) override {
    log.push_back("error " + std::to_string(error.getCode()));
  }
  void didChangeInitializationPose(sdk::InitializationPose& pose) override {
    // The address is kept to compare identity between frames; it is not dereferenced later.
    poses.push_back(&pose);
    log.push_back("pose");
  }
  void didStartTracking(sdk::InstantTarget& target) override {
    targets.push_back(&target);
    log.push_back("start");
  }
  void didTrack(sdk::InstantTarget&) override { log.push_back("track"); }
  void didStopTracking() override { log.push_back("stop"); }
  void didRecognizePlane(sdk::Plane& plane) override {
    log.push_back("plane new " + std::to_string(plane.getUniqueId()));
  }
  void didTrackPlane(sdk::Plane& plane) override {
    log.push_back("plane tracked " + std::to_string(plane.getUniqueId()));
  }
  void didLosePlane(sdk::Plane& plane) override {
    log.push_back("plane lost " + std::to_string(plane.getUniqueId()));
  }
  // Hands over the lines and leaves the log empty, so each check covers only what happened since
  // the last one. The poses and targets lists are not reset.
  Log take() { return std::exchange(log, {}); }

  Log log;
  std::vector<sdk::InitializationPose*> poses;
  std::vector<sdk::InstantTarget*> targets;
};

// A tracker with handlers that answer state changes at once and log the rest.
class InstantTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto configuration = std::make_shared<InstantTrackerConfigurationInternal>();
    tracker_ = std::make_unique<InstantTrackerInternal>(kInstantTrackingModuleIdentifier,
                                                        configuration, observer_);
    tracker_->setEnabledChangedHandler([](BaseTracker*, bool) {});
    tracker_->setHandlers(InstantTrackerInternalHandlers(
        [] { return sdk::CallStatus::makeSuccess(); },
        [this](InstantTrackerInternal&, sdk::InstantTrackingState state,
               InstantTrackerInternalHandlers::StateCompletion completion) {
          handlerLog_.push_back("change " + std::to_string(static_cast<int>(state)));
          // Completing inside the handler means the tracker's state has already changed when
          // setState returns, so tests need no waiting.
          completion(sdk::CallStatus::makeSuccess(), state);
          return sdk::CallStatus::makeSuccess();
        },
        [this](InstantTrackerInternal&, const std::string& path,
               InstantTrackerInternalHandlers::Success success,
               InstantTrackerInternalHandlers::Failure) {
          handlerLog_.push_back("save " + path);
          success(path);
        },
        [this](InstantTrackerInternal&, const std::string& path,
               InstantTargetRestorationConfigurationInternal& restoration,
               InstantTrackerInternalHandlers::Success success,
               InstantTrackerInternalHandlers::Failure) {
          handlerLog_.push_back("load '" + path + "' policy " +
                                std::to_string(restoration.restorationPolicy));
          // The answer is held back so that a test can look at the tracker between the start of a
          // load and its success.
          pendingLoad_ = [success, path] { success(path); };
        },
        [this](sdk::Point<float>, std::function<void(bool, sdk::Point3D<float>)>) {
          handlerLog_.push_back("convert");
        },
        [this](std::function<void(const std::vector<sdk::Point3D<float>>&)>) {
          handlerLog_.push_back("cloud");
        }));
    // Registration has already logged a change request and a state notification for Initializing;
    // both are dropped so that tests start from empty logs.
    handlerLog_.clear();
    observer_->take();
  }

  // Builds the three kinds of frame the step distinguishes: a valid record, an invalid record and
  // no record. Without a record, valid has no effect. Plane ids are added in the given order, so a
  // test can pass them unsorted.
  static InstantFrameResult frame(int32_t id, bool hasRecord, bool valid,
                                  std::vector<int> planeIds = {}) {
    InstantFrameResult result;
    result.frameId = id;
    if (hasRecord) result.records.push_back(LocationRecord{sdk::Matrix4(), sdk::Matrix4(), valid});
    for (int planeId : planeIds) {
      PlaneRecord plane;
      plane.planeId = planeId;
      result.planes.push_back(plane);
    }
    return result;
  }

  std::shared_ptr<LoggingObserver> observer_ = std::make_shared<LoggingObserver>();
  std::unique_ptr<InstantTrackerInternal> tracker_;
  Log handlerLog_;
  std::function<void()> pendingLoad_;
};

// What each operation does in each state.
TEST_F(InstantTrackerTest, OperationsFollowTheState) {
  struct Case {
    sdk::InstantTrackingState state;
    Log observed;
    Log handlers;
  };
  // While initializing, the orientation is accepted, saving fails through its own callable with
  // 1002, and only the other two refusals reach the observer. While tracking it is the reverse:
  // the orientation gives 1005 and the other three requests reach the handlers.
  const Case cases[] = {
      {kInitializing, {"error 1009", "error 1010"}, {}},
      {kTracking, {"error 1005"}, {"save /m.zto", "convert", "cloud"}},
  };
  for (const Case& c : cases) {
    tracker_->setState(c.state);
    handlerLog_.clear();
    observer_->take();
    std::vector<float> orientations;
    tracker_->getTrackerState().trackingPlaneOrientation.addHandler(
        this, [&](const float& value) { orientations.push_back(value); }, true);
    tracker_->setTrackingPlaneOrientation(15.0f);
    std::vector<int> failures;
    tracker_->saveCurrentInstantTarget("/m.zto", [](const std::string&) {},
                                       [&](const sdk::Error& e) { failures.push_back(e.getCode()); });
    // The fixture's handlers log without calling back, so these callbacks must stay silent in both
    // states.
    tracker_->convertScreenCoordinate({1.0f, 2.0f}, [](bool, sdk::Point3D<float>) { ADD_FAILURE(); });
    tracker_->getPointCloud([](const std::vector<sdk::Point3D<float>>&) { ADD_FAILURE(); });
    EXPECT_EQ(observer_->take(), c.observed);
    EXPECT_EQ(handlerLog_, c.handlers);
    EXPECT_EQ(orientations, std::vector<float>{15.0f});  // stored in every state
    EXPECT_EQ(failures, c.state == kInitializing ? std::vector<int>{1002} : std::vector<int>{});
    // The handler refers to this pass's local vector and must be gone before the vector is
    // destroyed.
    tracker_->getTrackerState().trackingPlaneOrientation.removeHandler(this);
  }
}

// The instant target and the planes through a lost and a regained target, while tracking.
TEST_F(InstantTrackerTest, TargetAndPlanesAreStartedTrackedAndLost) {
  tracker_->setState(kTracking);
  observer_->take();
  const DisplayContext context;
  struct Step {
    InstantFrameResult result;
    Log expected;
  };
  // Frame 1 passes planes 4 and 2 and expects 2 before 4, which shows the sorting. Frame 3 must
  // report each plane lost once although the plane lists are updated twice in that step. Frame 5
  // has no record, so not even a frame line appears; frame 7 has none either but still reports the
  // loss, because a target was tracked.
  const Step steps[] = {
      {frame(1, true, true, {4, 2}), {"frame 1", "start", "plane new 2", "plane new 4"}},
      {frame(2, true, true, {2, 4}), {"frame 2", "track", "plane tracked 2", "plane tracked 4"}},
      {frame(3, true, false), {"frame 3", "stop", "plane lost 2", "plane lost 4"}},
      {frame(4, true, false), {"frame 4"}},
      {frame(5, false, false), {}},
      {frame(6, true, true, {7}), {"frame 6", "start", "plane new 7"}},
      {frame(7, false, false), {"stop", "plane lost 7"}},
  };
  for (const Step& step : steps) {
    const InstantTrackerFrameOutput output = tracker_->processTrackingResults(step.result, context);
    EXPECT_EQ(observer_->take(), step.expected) << step.result.frameId;
    EXPECT_TRUE(output.initializationPoses.empty());
  }
  // Frames 1 and 6 each start a target; frame 2 only updates the first one and adds no entry.
  ASSERT_EQ(observer_->targets.size(), 2u);
}

// The records are invalid, yet a pose is expected each time, since the pose does not depend on a
// valid target. The angle goes through 90, 180 and 270, so a context left over from an earlier
// frame would fail the comparison. Plane 5 is passed to show that planes are ignored in this
// state.
TEST_F(InstantTrackerTest, InitializingReportsOnePoseObjectEveryFrame) {
  DisplayContext context;
  for (int32_t id = 1; id <= 3; ++id) {
    context.displayAngle = 90.0f * static_cast<float>(id);
    const InstantTrackerFrameOutput output =
        tracker_->processTrackingResults(frame(id, true, false, {5}), context);
    ASSERT_EQ(output.initializationPoses.size(), 1u);
    EXPECT_EQ(output.initializationPoses.front().getDisplayContext().displayAngle,
              context.displayAngle);
    EXPECT_TRUE(output.planes.empty());  // planes only while tracking
  }
  EXPECT_EQ(observer_->take(), (Log{"frame 1", "pose", "frame 2", "pose", "frame 3", "pose"}));
  ASSERT_EQ(observer_->poses.size(), 3u);
  // Equal addresses in the first and third frame show that the tracker updates one pose in place.
  EXPECT_EQ(observer_->poses[0], observer_->poses[2]);
}

// Disabling reports the loss first, then the state change the module confirms.
TEST_F(InstantTrackerTest, DisablingWhileTrackingReportsTheLossThenInitializing) {
  tracker_->setState(kTracking);
  tracker_->processTrackingResults(frame(1, true, true, {3}), DisplayContext{});
  observer_->take();
  // The empty step inside setEnabled gives the first two lines; the third comes from the state
  // request that the fixture's handler confirms at once.
  tracker_->setEnabled(false);
  EXPECT_EQ(observer_->take(), (Log{"stop", "plane lost 3", "state 0"}));
  EXPECT_EQ(tracker_->getState(), kInitializing);
}

// A restored target switches to tracking as soon as the module has it, before its answer;
// a resource that failed gives 1003 with the resource's error beneath.
TEST_F(InstantTrackerTest, RestorationSwitchesToTrackingAndReportsResourceFailures) {
  auto link = std::make_shared<ResourceManagerLink>(nullptr);
  auto resource = std::make_shared<TargetCollectionResourceInternal>(link, "file:///maps/a.zto");
  std::vector<std::string> loaded;
  std::vector<sdk::Error> failed;
  // The whole failure path runs inside this call: the resource is registered, its load is started,
  // and resourceFailed passes the wrapped error to the callable.
  tracker_->loadExistingInstantTarget(
      resource, [](sdk::InstantTargetRestorationConfiguration& c) { c.setRestorationPolicy(0); },
      [&](const std::string& path) { loaded.push_back(path); },
      [&](const sdk::Error& e) { failed.push_back(e); });
  // The resource manager is gone: the load fails at once.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].getCode(), 1003);
  EXPECT_EQ(failed[0].getDomain(), "com.zentavio.instant_tracker");
  EXPECT_EQ(failed[0].getMessage(),
            "Instant target collection resource failed to load from URL 'file:///maps/a.zto'.");
  ASSERT_NE(failed[0].getUnderlyingError(), nullptr);
  EXPECT_EQ(failed[0].getUnderlyingError()->getDomain(), "com.zentavio.target_collection_resource");

  handlerLog_.clear();
  observer_->take();
  // Called directly to stand for a load that succeeded. The earlier failure did not clear the
  // callables or the settings, so policy 0 chosen above still reaches the handler.
  tracker_->resourceLoaded(*resource);
  EXPECT_EQ(handlerLog_, (Log{"load '' policy 0"}));
  EXPECT_EQ(observer_->take(), (Log{"state 1"}));
  EXPECT_TRUE(loaded.empty());
  ASSERT_TRUE(pendingLoad_);
  // Only now does the success callable run, well after the observer was told of the tracking
  // state.
  pendingLoad_();
  EXPECT_EQ(loaded, (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace zentavio::universal_sdk
