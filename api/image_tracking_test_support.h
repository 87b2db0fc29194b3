#pragma once

// What the tests of the public image-tracking classes share: recorders of their events.

#include <mutex>
#include <string>
#include <vector>

#include "api/component/delegate.h"
#include "api/component/ref.h"
#include "api/image_tracker.h"
#include "api/image_tracking_interface.h"

namespace zentavio::sdk::api::testing {

// One event as the application saw it.
struct SeenEvent {
  std::string kind;  // "recognized", "tracked", "lost", "quality"
  component::Ref<IImageTargetPublicNonVirtuals> target;
  int previous = 0;
  int current = 0;
};

// Registers one handler on each of a tracker's four events and keeps what they receive.
class EventRecorder {
 public:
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

  std::vector<SeenEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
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
