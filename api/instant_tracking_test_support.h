/*
 * Gives the instant-tracking tests both ends of the public classes. A public tracker is made
 * through the public manager, which calls a fake core manager; the fake hands back a core tracker
 * that stores what it is asked to do. Tests read calls back from that recording, and raise events
 * through the stored core observer to read them from the event recorder. Completion callables stay
 * unanswered until a test invokes them. A tracker has to be created first, because neither the
 * observer nor the recording exists before that.
 */
#pragma once

// What the tests of the public instant-tracking classes share: a recorder of the tracker's
// events, and the classes over a fake core manager whose core tracker records what reaches it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/component/delegate.h"
#include "api/component/ref.h"
#include "api/instant_tracker.h"
#include "api/instant_tracking_interface.h"
#include "api/matrix.h"
#include "api/tracker_manager.h"
#include "sdk/trackers/instant_target_internal.h"
#include "sdk/trackers/instant_tracker_configuration.h"
#include "sdk/trackers/target_collection_resource_internal.h"
#include "sdk/trackers/tracker_manager_internal.h"

namespace zentavio::sdk::api::instant_tracking_test {

using component::makeDelegate;
using component::makeObject;
using component::Ref;

// The 16 values of a public matrix.
inline sdk::Matrix4 valuesOf(IMatrixPublicNonVirtuals* matrix) {
  MatrixValues values{};
  component::check(matrix->get_Values(&values));
  sdk::Matrix4 result;
  for (int i = 0; i < 16; ++i) result.elementAt(i) = values.elements[i];
  return result;
}

// One event as the application saw it.
struct SeenEvent {
  std::string kind;
  Ref<IInstantTrackerPublicNonVirtuals> sender;
  // Set for the "state" and "failed" kinds only; the others leave this default, so Initializing on
  // a "tracked" entry says nothing about the tracker.
  InstantTrackingState state = InstantTrackingState::Initializing;
  Ref<IInstantTargetPublicNonVirtuals> target;
  Ref<IInitializationPosePublicNonVirtuals> pose;
  Ref<IPlanePublicNonVirtuals> plane;
  Ref<IErrorPublicNonVirtuals> error;
};

// Registers one handler on each of the tracker's nine events and keeps what they receive,
// under a mutex (events come on the core's threads).
class InstantEventRecorder {
 public:
  // The handlers capture this and the recorder does not remove them, so it must stay alive for as
  // long as the tracker may raise events.
  explicit InstantEventRecorder(IInstantTrackerPublicNonVirtuals* tracker) {
    using Tracker = IInstantTrackerPublicNonVirtuals;
    // Each registration overwrites the same token, as nothing is unregistered here.
    EventToken token = 0;
    component::check(tracker->add_ChangedState(
        makeDelegate<ChangedStateEventHandler>([this](Tracker* s, InstantTrackingState state) {
          SeenEvent event = made("state", s);
          event.state = state;
          add(std::move(event));
        }).get(),
        &token));
    // Builds the handler shared by the two events that carry a target. The returned lambda copies
    // kind, a pointer to a string literal, so it stays valid after this constructor returns.
    const auto target = [this](const char* kind) {
      return [this, kind](Tracker* s, IInstantTargetPublicNonVirtuals* t) {
        SeenEvent event = made(kind, s);
        event.target = Ref<IInstantTargetPublicNonVirtuals>(t);
        add(std::move(event));
      };
    };
    component::check(tracker->add_StartedTracking(
        makeDelegate<StartedTrackingEventHandler>(target("started")).get(), &token));
    component::check(
        tracker->add_StoppedTracking(makeDelegate<StoppedTrackingEventHandler>([this](Tracker* s) {
                                       add(made("stopped", s));
                                     }).get(),
                                     &token));
    component::check(tracker->add_ChangedInitializationPose(
        makeDelegate<ChangedInitializationPoseEventHandler>(
            [this](Tracker* s, IInitializationPosePublicNonVirtuals* pose) {
              SeenEvent event = made("pose", s);
              event.pose = Ref<IInitializationPosePublicNonVirtuals>(pose);
              add(std::move(event));
            })
            .get(),
        &token));
    component::check(
        tracker->add_DidTrack(makeDelegate<DidTrackEventHandler>(target("tracked")).get(), &token));
    const auto plane = [this](const char* kind) {
      return [this, kind](Tracker* s, IPlanePublicNonVirtuals* p) {
        SeenEvent event = made(kind, s);
        event.plane = Ref<IPlanePublicNonVirtuals>(p);
        add(std::move(event));
      };
    };
    component::check(tracker->add_RecognizedPlane(
        makeDelegate<InstantTrackerRecognizedPlaneEventHandler>(plane("plane recognised")).get(),
        &token));
    component::check(tracker->add_TrackedPlane(
        makeDelegate<InstantTrackerTrackedPlaneEventHandler>(plane("plane tracked")).get(),
        &token));
    component::check(tracker->add_LostPlane(
        makeDelegate<InstantTrackerLostPlaneEventHandler>(plane("plane lost")).get(), &token));
    component::check(tracker->add_FailedStateChange(
        makeDelegate<InstantTrackerFailedStateChangeHandler>([this](
                                                                 Tracker* s,
                                                                 InstantTrackingState state,
                                                                 IErrorPublicNonVirtuals* error) {
          SeenEvent event = made("failed", s);
          event.state = state;
          event.error = Ref<IErrorPublicNonVirtuals>(error);
          add(std::move(event));
        }).get(),
        &token));
  }

  std::vector<SeenEvent> take() {
    std::lock_guard lock(mutex_);
    // Swapping in an empty vector under the lock hands out each event once: one that arrives
    // during the call is either in this result or left for the next.
    return std::exchange(events_, {});
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> result;
    // Goes through take(), so reading the kinds also discards the events: after "state" and
    // "started" the first call gives both and a second gives an empty list. A test that needs
    // senders or payloads must call take() instead. The lock is already released while the loop
    // runs.
    for (const SeenEvent& event : take()) result.push_back(event.kind);
    return result;
  }

 private:
  // Touches no member, so handlers fill in the event outside the lock and hold the mutex only for
  // the append in add().
  static SeenEvent made(const char* kind, IInstantTrackerPublicNonVirtuals* sender) {
    SeenEvent event;
    event.kind = kind;
    event.sender = Ref<IInstantTrackerPublicNonVirtuals>(sender);
    return event;
  }
  void add(SeenEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  std::mutex mutex_;
  std::vector<SeenEvent> events_;
};

// A core instant tracker that records what reaches it and keeps the completion callables for
// the test to answer.
class RecordingCoreInstantTracker : public sdk::InstantTracker {
 public:
  void setEnabled(bool) override {}
  void setDeviceHeightAboveGround(float height) override { heights.push_back(height); }
  void setTrackingPlaneOrientation(float) override {}
  bool canStartTracking() override { return canStart; }
  void setState(sdk::InstantTrackingState state) override { states.push_back(state); }
  void saveCurrentInstantTarget(const std::string& path,
                                std::function<void(const std::string&)> success,
                                std::function<void(const sdk::Error&)> failure) override {
    // Neither callable is run here: the save stays pending until the test calls one. A second save
    // before that replaces both, and the first can no longer be answered from here.
    savedPath = path;
    saveSuccess = std::move(success);
    saveFailure = std::move(failure);
  }
  void loadExistingInstantTarget(
      std::shared_ptr<universal_sdk::TargetCollectionResourceInternal> resource,
      std::function<void(sdk::InstantTargetRestorationConfiguration&)> configure,
      std::function<void(const std::string&)> success,
      std::function<void(const sdk::Error&)> failure) override {
    loadedResource = std::move(resource);
    // The configure callable runs before this method returns, on a local object, so the policy is
    // copied out before that object ends. An empty callable would throw std::bad_function_call
    // here, unlike in createInstantTracker, which tests for one.
    universal_sdk::InstantTargetRestorationConfigurationInternal restoration;
    configure(restoration);
    restorationPolicy = restoration.restorationPolicy;
    loadSuccess = std::move(success);
    loadFailure = std::move(failure);
  }
  void convertScreenCoordinate(sdk::Point<float> point,
                               std::function<void(bool, sdk::Point3D<float>)> callback) override {
    // The points accumulate, but just the latest callback is kept: after two conversions
    // convertedPoints has two entries and conversion answers the second.
    convertedPoints.push_back(point);
    conversion = std::move(callback);
  }
  void getPointCloud(std::function<void(const std::vector<sdk::Point3D<float>>&)>) override {}

  bool canStart = false;
  std::vector<float> heights;
  std::vector<sdk::InstantTrackingState> states;
  std::string savedPath;
  std::function<void(const std::string&)> saveSuccess;
  std::function<void(const sdk::Error&)> saveFailure;
  std::shared_ptr<universal_sdk::TargetCollectionResourceInternal> loadedResource;
  // Stays -1 until a load has run its configure callable.
  int32_t restorationPolicy = -1;
  std::function<void(const std::string&)> loadSuccess;
  std::function<void(const sdk::Error&)> loadFailure;
  std::vector<sdk::Point<float>> convertedPoints;
  std::function<void(bool, sdk::Point3D<float>)> conversion;
};

// The core manager the public one calls: applies the configure callable to a fresh core
// configuration, keeps it and the observer, and hands out a recording tracker or nothing.
class FakeInstantCoreManager : public sdk::TrackerManager {
 public:
  void queryPlatformTrackingAvailability(std::function<void(int)>) override {}
  sdk::CreationResult<sdk::TargetCollectionResource> createTargetCollectionResource(
      const std::string& url) override {
    return {std::make_shared<universal_sdk::TargetCollectionResourceInternal>(
                static_cast<universal_sdk::ResourceManager*>(nullptr), url),
            sdk::CallStatus::makeSuccess()};
  }
  sdk::CreationResult<sdk::ImageTracker> createImageTracker(
      std::shared_ptr<sdk::TargetCollectionResource>, std::shared_ptr<sdk::ImageTrackerObserver>,
      std::function<void(sdk::ImageTrackerConfiguration&)>) override {
    return {nullptr, sdk::CallStatus(0, sdk::Error(1, "test", "refused", nullptr, true))};
  }
  sdk::CreationResult<sdk::InstantTracker> createInstantTracker(
      std::shared_ptr<sdk::InstantTrackerObserver> observer,
      std::function<void(sdk::InstantTrackerConfiguration&)> configure) override {
    // Recorded before the refusal check, so a test can inspect the configuration and observer of a
    // refused creation too.
    configuration = std::make_shared<universal_sdk::InstantTrackerConfigurationInternal>();
    if (configure) configure(*configuration);
    lastObserver = observer;
    // A refusal leaves recording as it was: null if no creation succeeded before, otherwise the
    // earlier tracker.
    if (refuse)
      return {nullptr, sdk::CallStatus(0, sdk::Error(1007, "test", "refused", nullptr, true))};
    // A fresh tracker for each success, shared with the caller, so the test inspects the same
    // object the caller was given.
    recording = std::make_shared<RecordingCoreInstantTracker>();
    return {recording, sdk::CallStatus::makeSuccess()};
  }
  sdk::RecognizedTargetsBucket* getRecognizedTargetsBucket() override { return nullptr; }
  sdk::CallStatus applyEngineConfiguration(const std::string&) override {
    return sdk::CallStatus::makeSuccess();
  }

  bool refuse = false;
  std::shared_ptr<universal_sdk::InstantTrackerConfigurationInternal> configuration;
  std::shared_ptr<sdk::InstantTrackerObserver> lastObserver;
  std::shared_ptr<RecordingCoreInstantTracker> recording;
};

struct PublicInstantTrackingFixture : ::testing::Test {
  // The recording tracker keeps the completion callables, which hold the public tracker.
  void TearDown() override {
    // Null when no tracker was created. Only the last recording is cleared, so callables pending
    // on an earlier one are not released here.
    if (auto* recording = core.recording.get()) {
      recording->saveSuccess = nullptr;
      recording->saveFailure = nullptr;
      recording->loadSuccess = nullptr;
      recording->loadFailure = nullptr;
      recording->conversion = nullptr;
    }
  }

  // Must stay declared before managerObject, which is given its address: members are destroyed in
  // reverse order, so the core outlives the fixture's references to the manager.
  FakeInstantCoreManager core;
  Ref<TrackerManager> managerObject{makeObject<TrackerManager>(&core)};
  Ref<ITrackerManagerPublicNonVirtuals> manager{managerObject};

  Ref<IInstantTrackerPublicNonVirtuals> createTracker(
      IInstantTrackerConfigurationPublicNonVirtuals* configuration = nullptr) {
    Ref<IInstantTrackerPublicNonVirtuals> tracker;
    // A failure result throws here, so a test that expects a refusal has to call
    // CreateInstantTracker on manager itself.
    component::check(manager->CreateInstantTracker(configuration, tracker.put()));
    return tracker;
  }
  // Dereferences without a check: call it after createTracker(), as lastObserver is null before
  // the first creation. It gives the observer of the latest creation, so fetch it again after
  // making another tracker.
  sdk::InstantTrackerObserver& observer() { return *core.lastObserver; }
};

}  // namespace zentavio::sdk::api::instant_tracking_test
