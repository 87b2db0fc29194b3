#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "api/component/event_source.h"
#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "api/instant_tracking_interface.h"
#include "sdk/trackers/instant_tracker.h"
#include "sdk/trackers/instant_tracker_observer.h"

namespace zentavio::sdk::api {

// The application's instant tracker: forwards its calls to the core tracker and raises the
// events its observer bridge receives, each with fresh public objects. Without a core tracker
// (a refused creation) its calls do nothing. It has no Close of its own: the tracker manager
// closes it when the SDK object closes, and its members then answer RO_E_CLOSED.
class InstantTracker final
    : public component::RuntimeClass<InstantTracker, IInstantTrackerPublicNonVirtuals,
                                     IInstantTrackerProtectedNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kInstantTrackerClassName;

  InstantTracker() = default;

  HResult add_ChangedState(ChangedStateEventHandler* handler, EventToken* token) override;
  HResult remove_ChangedState(EventToken token) override;
  HResult add_StartedTracking(StartedTrackingEventHandler* handler, EventToken* token) override;
  HResult remove_StartedTracking(EventToken token) override;
  HResult add_StoppedTracking(StoppedTrackingEventHandler* handler, EventToken* token) override;
  HResult remove_StoppedTracking(EventToken token) override;
  HResult add_ChangedInitializationPose(ChangedInitializationPoseEventHandler* handler,
                                        EventToken* token) override;
  HResult remove_ChangedInitializationPose(EventToken token) override;
  HResult add_DidTrack(DidTrackEventHandler* handler, EventToken* token) override;
  HResult remove_DidTrack(EventToken token) override;
  HResult add_RecognizedPlane(InstantTrackerRecognizedPlaneEventHandler* handler,
                              EventToken* token) override;
  HResult remove_RecognizedPlane(EventToken token) override;
  HResult add_TrackedPlane(InstantTrackerTrackedPlaneEventHandler* handler,
                           EventToken* token) override;
  HResult remove_TrackedPlane(EventToken token) override;
  HResult add_LostPlane(InstantTrackerLostPlaneEventHandler* handler, EventToken* token) override;
  HResult remove_LostPlane(EventToken token) override;
  HResult add_FailedStateChange(InstantTrackerFailedStateChangeHandler* handler,
                                EventToken* token) override;
  HResult remove_FailedStateChange(EventToken token) override;
  HResult SetState(InstantTrackingState state) override;
  HResult SetDeviceHeightAboveGround(float metres) override;
  HResult CanStartTracking(bool* can) override;
  HResult ConvertScreenCoordinate(Pointf point,
                                  ScreenCoordinateConversionHandler* handler) override;
  HResult SaveCurrentInstantTarget(StringHandle path, InstantTrackerSaveSuccessHandler* success,
                                   InstantTrackerSaveErrorHandler* failure) override;
  HResult LoadExistingInstantTarget(
      ITargetCollectionResourcePublicNonVirtuals* resource,
      IInstantTargetRestorationConfigurationPublicNonVirtuals* restoration,
      InstantTrackerLoadSuccessHandler* success, InstantTrackerLoadErrorHandler* failure) override;

  // Given once by the tracker manager (null when the core refused).
  void setCoreTracker(std::shared_ptr<sdk::InstantTracker> core);
  // The SDK object closes: members answer RO_E_CLOSED, the events are dropped and the core
  // tracker is released.
  void closeWithSdk() { closeEntry(); }
  // closeEntry's clean-up.
  void close();

  // The observer bridge's entries (the core's notifying thread).
  void onChangedState(sdk::InstantTrackingState state);
  void onFailedStateChange(sdk::InstantTrackingState requested, const sdk::Error& error);
  void onChangedInitializationPose(const sdk::InitializationPose& pose);
  void onStartedTracking(const sdk::InstantTarget& target);
  void onDidTrack(const sdk::InstantTarget& target);
  void onStoppedTracking();
  void onRecognizedPlane(const sdk::Plane& plane);
  void onTrackedPlane(const sdk::Plane& plane);
  void onLostPlane(const sdk::Plane& plane);

 private:
  std::shared_ptr<sdk::InstantTracker> coreTracker();
  IInstantTrackerPublicNonVirtuals* self() {
    return static_cast<IInstantTrackerPublicNonVirtuals*>(this);
  }

  component::EventSource<ChangedStateEventHandler> changedState_;
  component::EventSource<StartedTrackingEventHandler> startedTracking_;
  component::EventSource<StoppedTrackingEventHandler> stoppedTracking_;
  component::EventSource<ChangedInitializationPoseEventHandler> changedInitializationPose_;
  component::EventSource<DidTrackEventHandler> didTrack_;
  component::EventSource<InstantTrackerRecognizedPlaneEventHandler> recognizedPlane_;
  component::EventSource<InstantTrackerTrackedPlaneEventHandler> trackedPlane_;
  component::EventSource<InstantTrackerLostPlaneEventHandler> lostPlane_;
  component::EventSource<InstantTrackerFailedStateChangeHandler> failedStateChange_;

  std::mutex mutex_;  // guards core_
  std::shared_ptr<sdk::InstantTracker> core_;
};

// The core tracker's observer: turns its notifications into the tracker's events. Holds the
// tracker weakly, so the core never keeps it alive; a notification for a tracker that is gone
// is dropped, as are the frame and error notifications.
class InternalInstantTrackerObserver final : public sdk::InstantTrackerObserver {
 public:
  // silenced: set while the SDK object stops on a frame's tick and once it is closed;
  // notifications are dropped while it is set.
  explicit InternalInstantTrackerObserver(
      component::Ref<component::IWeakReference> tracker,
      std::shared_ptr<const std::atomic<bool>> silenced = nullptr)
      : tracker_(std::move(tracker)), silenced_(std::move(silenced)) {}

  void didChangeState(sdk::InstantTrackingState state) override;
  void didFailStateChange(sdk::InstantTrackingState requested, const sdk::Error& error) override;
  void didChangeInitializationPose(sdk::InitializationPose& pose) override;
  void didStartTracking(sdk::InstantTarget& target) override;
  void didTrack(sdk::InstantTarget& target) override;
  void didStopTracking() override;
  void didRecognizePlane(sdk::Plane& plane) override;
  void didTrackPlane(sdk::Plane& plane) override;
  void didLosePlane(sdk::Plane& plane) override;

 private:
  component::Ref<InstantTracker> resolve() const;

  component::Ref<component::IWeakReference> tracker_;
  const std::shared_ptr<const std::atomic<bool>> silenced_;
};

// The tracker behind a weak reference, or null once it is gone.
component::Ref<InstantTracker> resolveInstantTracker(component::IWeakReference* weak);

class InstantTrackerActivationFactory final
    : public component::ActivationFactory<InstantTrackerActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__InstantTrackerActivationFactory";
};

}  // namespace zentavio::sdk::api
