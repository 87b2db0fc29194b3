#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/component/event_source.h"
#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "api/object_target.h"
#include "api/object_tracking_interface.h"
#include "sdk/trackers/object_tracker.h"
#include "sdk/trackers/object_tracker_observer.h"

namespace zentavio::sdk::api {

// The application's object tracker: forwards its calls to the core tracker and raises the
// events its observer bridge receives. Without a core tracker (made by activation, or a
// refused creation) its calls do nothing.
//
// The target table maps each core target's name to the public target that stands for it. Its
// mutex is held while notifications change or read the table and by Close, never while
// handlers run; notifications after Close are dropped.
class ObjectTracker final
    : public component::RuntimeClass<ObjectTracker, IObjectTrackerPublicNonVirtuals,
                                     IObjectTrackerProtectedNonVirtuals, component::IClosable> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kObjectTrackerClassName;

  ObjectTracker() = default;

  HResult add_RecognizedTarget(ObjectTrackerRecognizedTargetEventHandler* handler,
                               EventToken* token) override;
  HResult remove_RecognizedTarget(EventToken token) override;
  HResult add_LostTarget(ObjectTrackerLostTargetEventHandler* handler, EventToken* token) override;
  HResult remove_LostTarget(EventToken token) override;
  HResult add_TrackedTarget(ObjectTrackerTrackedTargetEventHandler* handler,
                            EventToken* token) override;
  HResult remove_TrackedTarget(EventToken token) override;
  HResult add_UpdatedExtendedTrackingQuality(
      ObjectTrackerUpdatedExtendedTrackingQualityEventHandler* handler,
      EventToken* token) override;
  HResult remove_UpdatedExtendedTrackingQuality(EventToken token) override;
  HResult SetEnabled(bool enabled) override;
  HResult SetExtendedTargets(component::IVectorView<component::String>* names) override;
  HResult get_HasExtendedTargets(bool* has) override;
  HResult StopExtendedTracking() override;
  HResult Close() override { return closeEntry(); }

  // Given once by the tracker manager (null when the core refused).
  void setCoreTracker(std::shared_ptr<sdk::ObjectTracker> core);
  void close();

  // The observer bridge's entries (the core's notifying thread).
  void onRecognized(const sdk::ObjectTarget& core);
  void onTracked(const sdk::ObjectTarget& core);
  void onLost(const sdk::ObjectTarget& core);
  void onExtendedTrackingQuality(const sdk::ObjectTarget& core, int previous, int current);
  // The public target stored under the name, or null.
  component::Ref<ObjectTarget> findTarget(const std::string& name);

 private:
  std::shared_ptr<sdk::ObjectTracker> coreTracker();
  component::Ref<ObjectTarget> lookUp(const std::string& name);

  component::EventSource<ObjectTrackerRecognizedTargetEventHandler> recognized_;
  component::EventSource<ObjectTrackerLostTargetEventHandler> lost_;
  component::EventSource<ObjectTrackerTrackedTargetEventHandler> tracked_;
  component::EventSource<ObjectTrackerUpdatedExtendedTrackingQualityEventHandler> quality_;

  std::mutex mutex_;  // guards core_, targets_ and tableClosed_
  std::shared_ptr<sdk::ObjectTracker> core_;
  std::map<std::string, component::Ref<ObjectTarget>> targets_;
  bool tableClosed_ = false;
};

// The core tracker's observer: turns its notifications into the tracker's events. Holds the
// tracker weakly, so the core never keeps it alive; a notification for a tracker that is gone
// (or while `silenced` is set: the SDK stops or is closed) is dropped.
class InternalMonoscopingObjectTrackerObserver final : public sdk::ObjectTrackerObserver {
 public:
  explicit InternalMonoscopingObjectTrackerObserver(
      component::Ref<component::IWeakReference> tracker,
      std::shared_ptr<const std::atomic<bool>> silenced = nullptr)
      : tracker_(std::move(tracker)), silenced_(std::move(silenced)) {}

  void didRecognizeTarget(sdk::ObjectTarget& target) override;
  void didTrackTarget(sdk::ObjectTarget& target) override;
  void didLoseTarget(sdk::ObjectTarget& target) override;
  void didUpdateExtendedTrackingQuality(sdk::ObjectTarget& target, int oldQuality,
                                        int newQuality) override;

 private:
  component::Ref<ObjectTracker> resolve() const;

  component::Ref<component::IWeakReference> tracker_;
  const std::shared_ptr<const std::atomic<bool>> silenced_;
};

class ObjectTrackerActivationFactory final
    : public component::ActivationFactory<ObjectTrackerActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__ObjectTrackerActivationFactory";

  // A tracker without core object.
  component::Ref<IInspectable> activate();
};

}  // namespace zentavio::sdk::api
