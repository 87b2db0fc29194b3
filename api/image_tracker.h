#pragma once

#include <atomic>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/component/event_source.h"
#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "api/image_target.h"
#include "api/image_tracking_interface.h"
#include "sdk/trackers/image_tracker.h"
#include "sdk/trackers/image_tracker_observer.h"

namespace zentavio::sdk::api {

// The application's image tracker: forwards its calls to the core tracker and raises the
// events its observer bridge receives. Without a core tracker (a refused creation) its calls
// do nothing.
//
// The target table maps each core target's key to the public target that stands for it. Its
// mutex is held while notifications change or read the table and by Close, never while
// handlers run; notifications after Close are dropped.
class ImageTracker final
    : public component::RuntimeClass<ImageTracker, IImageTrackerPublicNonVirtuals,
                                     IImageTrackerProtectedNonVirtuals, component::IClosable> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kImageTrackerClassName;

  ImageTracker() = default;

  HResult add_RecognizedTarget(ImageTrackerRecognizedTargetEventHandler* handler,
                               EventToken* token) override;
  HResult remove_RecognizedTarget(EventToken token) override;
  HResult add_TrackedTarget(ImageTrackerTrackedTargetEventHandler* handler,
                            EventToken* token) override;
  HResult remove_TrackedTarget(EventToken token) override;
  HResult add_LostTarget(ImageTrackerLostTargetEventHandler* handler, EventToken* token) override;
  HResult remove_LostTarget(EventToken token) override;
  HResult add_UpdatedExtendedTrackingQuality(
      ImageTrackerUpdatedExtendedTrackingQualityEventHandler* handler,
      EventToken* token) override;
  HResult remove_UpdatedExtendedTrackingQuality(EventToken token) override;
  HResult SetEnabled(bool enabled) override;
  HResult SetExtendedTargets(component::IVectorView<component::String>* names) override;
  HResult StopExtendedTracking() override;
  HResult get_HasExtendedTargets(bool* has) override;
  HResult SetDistanceChangedThreshold(int32_t millimetres) override;
  HResult Close() override { return closeEntry(); }

  // Given once by the tracker manager (null when the core refused).
  void setCoreTracker(std::shared_ptr<sdk::ImageTracker> core);
  void close();

  // The observer bridge's entries (the core's notifying thread).
  void onRecognized(sdk::ImageTarget& core);
  void onTracked(const sdk::ImageTarget& core);
  void onLost(const sdk::ImageTarget& core);
  void onExtendedTrackingQuality(const sdk::ImageTarget& core, int previous, int current);
  // The public target stored under the key, or null.
  component::Ref<ImageTarget> findTarget(const std::string& key);

 private:
  std::shared_ptr<sdk::ImageTracker> coreTracker();

  component::EventSource<ImageTrackerRecognizedTargetEventHandler> recognized_;
  component::EventSource<ImageTrackerTrackedTargetEventHandler> tracked_;
  component::EventSource<ImageTrackerLostTargetEventHandler> lost_;
  component::EventSource<ImageTrackerUpdatedExtendedTrackingQualityEventHandler> quality_;

  std::mutex mutex_;  // guards core_, targets_ and tableClosed_
  std::shared_ptr<sdk::ImageTracker> core_;
  std::map<std::string, component::Ref<ImageTarget>> targets_;
  bool tableClosed_ = false;
};

// The core tracker's observer: turns its notifications into the tracker's events. Holds the
// tracker weakly, so the core never keeps it alive; a notification for a tracker that is gone
// is dropped.
class InternalImageTrackerObserver final : public sdk::ImageTrackerObserver {
 public:
  // silenced: set while the SDK object stops on a frame's tick and once it is closed;
  // notifications are dropped while it is set.
  explicit InternalImageTrackerObserver(
      component::Ref<component::IWeakReference> tracker,
      std::shared_ptr<const std::atomic<bool>> silenced = nullptr)
      : tracker_(std::move(tracker)), silenced_(std::move(silenced)) {}

  void didRecognizeTarget(sdk::ImageTarget& target) override;
  void didTrackTarget(sdk::ImageTarget& target) override;
  void didLoseTarget(sdk::ImageTarget& target) override;
  void didUpdateExtendedTrackingQuality(sdk::ImageTarget& target, int oldQuality,
                                        int newQuality) override;

 private:
  component::Ref<ImageTracker> resolve() const;

  component::Ref<component::IWeakReference> tracker_;
  const std::shared_ptr<const std::atomic<bool>> silenced_;
};

// A weak reference to a runtime object (null when memory runs out).
template <typename Object>
component::Ref<component::IWeakReference> weakReferenceTo(Object* object) {
  component::Ref<component::IWeakReference> weak;
  if (object != nullptr) object->GetWeakReference(weak.put());
  return weak;
}

// The tracker behind a weak reference, or null once it is gone.
component::Ref<ImageTracker> resolveImageTracker(component::IWeakReference* weak);

class ImageTrackerActivationFactory final
    : public component::ActivationFactory<ImageTrackerActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__ImageTrackerActivationFactory";
};

}  // namespace zentavio::sdk::api
