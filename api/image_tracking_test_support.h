/*
 * Lets a test stand on both sides of the public image tracker. The fixture builds a public manager
 * over a fake core manager; createTracker() goes through the public manager into the fake's
 * createImageTracker, which runs the configure callable and stores the observer. The test then
 * calls that observer to play the core, and reads the resulting public events from EventRecorder
 * or the downward calls from the fake's fields. observer() dereferences the stored pointer, so a
 * tracker must have been created first. The recorder guards its list with a mutex; the fakes have
 * no locking.
 */
#pragma once

// What the tests of the public image-tracking classes share: recorders of their events, and
// the classes over a fake core manager that records what reaches it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/component/delegate.h"
#include "api/component/ref.h"
#include "api/image_target.h"
#include "api/image_tracker.h"
#include "api/image_tracker_configuration.h"
#include "api/image_tracking_interface.h"
#include "api/matrix.h"
#include "api/tracker_manager.h"
#include "engine/foundation/logging/logging.h"
#include "sdk/trackers/image_target_internal.h"
#include "sdk/trackers/image_tracker_configuration.h"
#include "sdk/trackers/image_tracker_internal.h"

namespace zentavio::sdk::api::testing {

// One event as the application saw it.
struct SeenEvent {
  std::string kind;  // "recognized", "tracked", "lost", "quality"
  // A counted reference, so the target can still be examined after the handler has returned.
  component::Ref<IImageTargetPublicNonVirtuals> target;
  // Both stay 0 except for "quality" events, where they hold the enum values cast to int.
  int previous = 0;
  int current = 0;
};

// Registers one handler on each of a tracker's four events and keeps what they receive.
class EventRecorder {
 public:
  // One token variable takes all four registrations in turn, because the recorder never
  // unregisters. The handlers capture a bare this, so the recorder must outlive the last event the
  // tracker raises.
  explicit EventRecorder(IImageTrackerPublicNonVirtuals* tracker) {
    EventToken token = 0;
    component::check(tracker->add_RecognizedTarget(
        component::makeDelegate<ImageTrackerRecognizedTargetEventHandler>(
            [this](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals* target) {
              add({"recognized", component::Ref<IImageTargetPublicNonVirtuals>(target)});
            })
            .get(),
        &token));
    component::check(tracker->add_TrackedTarget(
        component::makeDelegate<ImageTrackerTrackedTargetEventHandler>(
            [this](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals* target) {
              add({"tracked", component::Ref<IImageTargetPublicNonVirtuals>(target)});
            })
            .get(),
        &token));
    component::check(tracker->add_LostTarget(
        component::makeDelegate<ImageTrackerLostTargetEventHandler>(
            [this](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals* target) {
              add({"lost", component::Ref<IImageTargetPublicNonVirtuals>(target)});
            })
            .get(),
        &token));
    component::check(tracker->add_UpdatedExtendedTrackingQuality(
        component::makeDelegate<ImageTrackerUpdatedExtendedTrackingQualityEventHandler>(
            [this](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals* target,
                   ExtendedTrackingQuality previous, ExtendedTrackingQuality current) {
              add({"quality", component::Ref<IImageTargetPublicNonVirtuals>(target),
                   static_cast<int>(previous), static_cast<int>(current)});
            })
            .get(),
        &token));
  }

  // Hands over the list and empties it in one step under the lock, so an event arriving meanwhile
  // lands in the next batch instead of being lost.
  std::vector<SeenEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // Drains through take(), so the targets and quality values of these events are gone afterwards.
  // After one recognition and one tracking event it returns {"recognized", "tracked"}, and a
  // second call returns an empty list.
  std::vector<std::string> kinds() {
    std::vector<std::string> result;
    for (const SeenEvent& event : take()) result.push_back(event.kind);
    return result;
  }

 private:
  void add(SeenEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  std::mutex mutex_;
  std::vector<SeenEvent> events_;
};

}  // namespace zentavio::sdk::api::testing

namespace zentavio::sdk::api::image_tracking_test {

using component::E_FAIL;
using component::E_INVALIDARG;
using component::E_POINTER;
using component::makeDelegate;
using component::makeObject;
using component::Ref;
using component::RO_E_CLOSED;
using component::S_OK;
using component::String;
using testing::EventRecorder;
using universal_sdk::DisplayContext;
using universal_sdk::ImageTargetInternal;
using universal_sdk::ImageTargetRecord;
using universal_sdk::ImageTrackerConfigurationInternal;
using universal_sdk::ImageTrackerInternal;

// A core image tracker that records what reaches it.
class RecordingCoreTracker : public sdk::ImageTracker {
 public:
  void setEnabled(bool value) override { enabled = value; }
  bool isEnabled() const override { return enabled; }
  // Replaces the whole set; the counter rises even when the names are unchanged, which lets a test
  // tell a repeated call from a single one.
  void setExtendedTargets(const std::set<std::string>& names) override {
    extended = names;
    ++extendedCalls;
  }
  // Only counts: the recorded set stays, so hasExtendedTargets() can still be true after a stop.
  void stopExtendedTracking() override { ++stops; }
  bool hasExtendedTargets() const override { return !extended.empty(); }
  void setDistanceChangedThreshold(int millimetres) override { threshold = millimetres; }
  void setRotationChangedThreshold(float) override {}
  void setTranslationChangedThreshold(float) override {}

  bool enabled = false;
  std::set<std::string> extended;
  int extendedCalls = 0;
  int stops = 0;
  int threshold = 0;
};

// The core manager the public one calls: applies the configure callable to a fresh core
// configuration, keeps it and the observer, and hands out a recording tracker, a real core
// tracker or nothing.
class FakeCoreManager : public sdk::TrackerManager {
 public:
  enum class Kind { Recording, Real, Refused };

  void queryPlatformTrackingAvailability(std::function<void(int)>) override {}
  sdk::CreationResult<sdk::TargetCollectionResource> createTargetCollectionResource(
      const std::string&) override {
    // A null resource with a success status: creation does not fail here, yet there is no resource
    // behind it.
    return {nullptr, sdk::CallStatus::makeSuccess()};
  }
  sdk::CreationResult<sdk::ImageTracker> createImageTracker(
      std::shared_ptr<sdk::TargetCollectionResource>,
      std::shared_ptr<sdk::ImageTrackerObserver> observer,
      std::function<void(sdk::ImageTrackerConfiguration&)> configure) override {
    // Made anew and stored before the kind is looked at, so even a refused creation leaves its
    // configuration and observer behind for the test.
    configuration = std::make_shared<ImageTrackerConfigurationInternal>();
    if (configure) configure(*configuration);
    // Shared ownership keeps the observer callable after its tracker is gone, so late
    // notifications can be played too.
    lastObserver = observer;
    switch (kind) {
      case Kind::Recording:
        recording = std::make_shared<RecordingCoreTracker>();
        return {recording, sdk::CallStatus::makeSuccess()};
      case Kind::Real:
        // The real tracker gets a null resource, but the configuration just filled in and the same
        // observer the test drives.
        real = std::make_shared<ImageTrackerInternal>(
            std::shared_ptr<universal_sdk::TargetCollectionResourceInternal>(), configuration,
            observer);
        return {real, sdk::CallStatus::makeSuccess()};
      case Kind::Refused:
        break;
    }
    return {nullptr, sdk::CallStatus(0, sdk::Error(1, "test", "refused", nullptr, true))};
  }
  sdk::RecognizedTargetsBucket* getRecognizedTargetsBucket() override { return nullptr; }
  sdk::CallStatus applyEngineConfiguration(const std::string&) override {
    return sdk::CallStatus::makeSuccess();
  }

  // Read at each createImageTracker call, so it must be set before the tracker is created.
  Kind kind = Kind::Recording;
  std::shared_ptr<ImageTrackerConfigurationInternal> configuration;
  std::shared_ptr<sdk::ImageTrackerObserver> lastObserver;
  std::shared_ptr<RecordingCoreTracker> recording;
  std::shared_ptr<ImageTrackerInternal> real;
};

// Builds a record of a 200 by 100 image, with the height given in millimetres. The pose is
// translated by x sideways and by -2 along z: x = 0.5 gives a translation of (0.5, 0, -2).
inline ImageTargetRecord makeRecord(const std::string& name, int32_t id, float x = 0.0f,
                                    int height = 0) {
  ImageTargetRecord record;
  record.targetName = name;
  record.uniqueId = id;
  record.targetImageWidth = 200;
  record.targetImageHeight = 100;
  record.physicalTargetHeight = sdk::Unit<int>::Millimeter(height);
  record.model.translate(x, 0.0f, -2.0f);
  return record;
}

inline constexpr DisplayContext kBack{0.0f, 1};

struct PublicTrackingFixture : ::testing::Test {
  // Declared before the manager, which receives its address: members are destroyed in reverse
  // order, so the fake is still there while the manager's reference is released.
  FakeCoreManager core;
  Ref<ITrackerManagerPublicNonVirtuals> manager{makeObject<TrackerManager>(&core)};

  Ref<IImageTrackerPublicNonVirtuals> createTracker(
      IImageTrackerConfigurationPublicNonVirtuals* configuration = nullptr) {
    Ref<IImageTrackerPublicNonVirtuals> tracker;
    component::check(manager->CreateImageTracker(nullptr, configuration, tracker.put()));
    return tracker;
  }
  // Belongs to the most recently created tracker; a second createTracker() call redirects it.
  sdk::ImageTrackerObserver& observer() { return *core.lastObserver; }
};

}  // namespace zentavio::sdk::api::image_tracking_test
