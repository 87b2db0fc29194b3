/*
 * Turns tracker callbacks into a list of plain records that a test can drain and compare, and
 * turns getters with out-parameters into return values. The recorder's handlers run add, which
 * appends under a mutex, and take empties the same list. The handlers capture a bare this pointer
 * and the recorder does not unsubscribe, so it must outlive the last event the tracker raises.
 * Failed results from the API calls go to component::check.
 */
#pragma once

// What the tests of the public object-tracking classes share: a recorder of a tracker's events
// and readers of a target's values.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/component/delegate.h"
#include "api/component/ref.h"
#include "api/matrix.h"
#include "api/object_target.h"
#include "api/object_tracker.h"
#include "api/object_tracker_configuration.h"
#include "api/object_tracking_interface.h"

namespace zentavio::sdk::api::object_tracking_test {

using component::Ref;
using component::String;

// The Ref keeps the target alive after the callback returns, so a test can read its name or matrix
// later. Only a quality event fills previous and current; the other kinds leave both at 0.
struct SeenObjectEvent {
  std::string kind;  // "recognized", "tracked", "lost", "quality"
  Ref<IObjectTargetPublicNonVirtuals> target;
  int previous = 0;
  int current = 0;
};

// Registers one handler on each of a tracker's four events and keeps what they receive.
class ObjectEventRecorder {
 public:
  explicit ObjectEventRecorder(IObjectTrackerPublicNonVirtuals* tracker) {
    using component::makeDelegate;
    // One token serves all four registrations: each call overwrites it, since no handler is
    // removed later.
    EventToken token = 0;
    component::check(tracker->add_RecognizedTarget(
        makeDelegate<ObjectTrackerRecognizedTargetEventHandler>(
            [this](IObjectTrackerPublicNonVirtuals*, IObjectTargetPublicNonVirtuals* target) {
              add({"recognized", Ref<IObjectTargetPublicNonVirtuals>(target)});
            })
            .get(),
        &token));
    component::check(tracker->add_TrackedTarget(
        makeDelegate<ObjectTrackerTrackedTargetEventHandler>(
            [this](IObjectTrackerPublicNonVirtuals*, IObjectTargetPublicNonVirtuals* target) {
              add({"tracked", Ref<IObjectTargetPublicNonVirtuals>(target)});
            })
            .get(),
        &token));
    component::check(tracker->add_LostTarget(
        makeDelegate<ObjectTrackerLostTargetEventHandler>(
            [this](IObjectTrackerPublicNonVirtuals*, IObjectTargetPublicNonVirtuals* target) {
              add({"lost", Ref<IObjectTargetPublicNonVirtuals>(target)});
            })
            .get(),
        &token));
    component::check(tracker->add_UpdatedExtendedTrackingQuality(
        makeDelegate<ObjectTrackerUpdatedExtendedTrackingQualityEventHandler>(
            [this](IObjectTrackerPublicNonVirtuals*, IObjectTargetPublicNonVirtuals* target,
                   ExtendedTrackingQuality previous, ExtendedTrackingQuality current) {
              add({"quality", Ref<IObjectTargetPublicNonVirtuals>(target),
                   static_cast<int>(previous), static_cast<int>(current)});
            })
            .get(),
        &token));
  }

  // Swaps in an empty list under the lock, so an event is handed out once: after two events the
  // first call returns both, and a second returns none unless more have arrived.
  std::vector<SeenObjectEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  void add(SeenObjectEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  std::mutex mutex_;
  std::vector<SeenObjectEvent> events_;
};

inline Ref<component::IVectorView<String>> objectNames(std::vector<std::u16string> items) {
  std::vector<String> converted(items.begin(), items.end());
  Ref<component::IVector<String>> vector = component::makeVector(std::move(converted));
  Ref<component::IVectorView<String>> view;
  component::check(vector->GetView(view.put()));
  return view;
}

inline std::string objectNameOf(IObjectTargetPublicNonVirtuals* target) {
  String name;
  component::check(target->get_Name(name.put()));
  return component::toStdString(name);
}

inline sdk::Matrix4 objectMatrixOf(IObjectTargetPublicNonVirtuals* target) {
  Ref<IMatrixPublicNonVirtuals> matrix;
  component::check(target->get_Matrix(matrix.put()));
  MatrixValues values;
  component::check(matrix->get_Values(&values));
  sdk::Matrix4 result;
  // Both sides use the same linear index, element 12 going to elementAt(12), so the order is kept
  // and nothing is transposed.
  for (int i = 0; i < 16; ++i) result.elementAt(i) = values.elements[i];
  return result;
}

}  // namespace zentavio::sdk::api::object_tracking_test
