#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sdk/core/types/matrix4.h"
#include "sdk/core/types/unit.h"
#include "sdk/trackers/base_tracker.h"
#include "sdk/trackers/cloud_recognition_service_interface.h"
#include "sdk/trackers/display_context.h"
#include "sdk/trackers/image_target_internal.h"
#include "sdk/trackers/image_target_record.h"
#include "sdk/trackers/image_tracker.h"
#include "sdk/trackers/image_tracker_configuration.h"
#include "sdk/trackers/image_tracker_internal_handlers.h"
#include "sdk/trackers/image_tracker_observer.h"
#include "sdk/trackers/image_tracker_state.h"
#include "sdk/trackers/result_conversion.h"
#include "sdk/trackers/target_collection_resource_internal.h"
#include "sdk/trackers/target_lists.h"

namespace zentavio::universal_sdk {

// The last reported relation of a pair of targets tracked together, keyed by (first name,
// second name, first unique id, second unique id) in tracked-list order. Kept for the
// tracker's lifetime.
struct TargetPairKey {
  std::string firstName;
  std::string secondName;
  int firstUniqueId = 0;
  int secondUniqueId = 0;

  bool operator==(const TargetPairKey&) const = default;
};

struct TargetDistanceRecord {
  TargetPairKey key;
  float distance = 0.0f;  // millimetres; -1 when it could not be known
};

struct TargetRotationRecord {
  TargetPairKey key;
  float x = 0.0f, y = 0.0f, z = 0.0f;  // degrees
};

struct TargetTranslationRecord {
  TargetPairKey key;
  float x = 0.0f, y = 0.0f, z = 0.0f;
};

// The SDK's image tracker over a target-collection resource or a cloud-recognition client. Its
// module binds the handlers at
// registration and feeds it one converted frame result per engine update; the tracker turns
// the records into recognised, tracked and lost targets, reports them, and watches the
// relations of every pair of tracked targets.
//
// Threads: the per-frame step (engine update thread), the disabling step (the thread that
// disables) and the destructor's final step change the target lists and pair records under
// the tracker's mutex. A tracker disabled from one of its own notifications runs its
// disabling step after the current step has returned, on the same thread. Loading events come
// on the resource's threads, cloud events on the cloud client's threads (a cloud result is
// handled under the tracker's mutex).
class ImageTrackerInternal : public sdk::ImageTracker,
                             public BaseTracker,
                             public TargetCollectionResourceInternalObservable,
                             public CloudRecognitionServiceInternalObservable {
 public:
  static constexpr const char* kModuleIdentifier = "com.zentavio.dovrelir_image_tracking_module";
  static constexpr const char* kErrorDomain = "com.zentavio.image_tracker";
  static constexpr int32_t kLoadFailedCode = 6001;
  static constexpr int32_t kExtractionFailedCode = 6002;
  static constexpr int32_t kCloudFailedCode = 6003;

  ImageTrackerInternal(std::shared_ptr<TargetCollectionResourceInternal> resource,
                       std::shared_ptr<ImageTrackerConfigurationInternal> configuration,
                       std::shared_ptr<sdk::ImageTrackerObserver> observer);
  ImageTrackerInternal(std::shared_ptr<CloudRecognitionServiceInterface> service,
                       std::shared_ptr<ImageTrackerConfigurationInternal> configuration,
                       std::shared_ptr<sdk::ImageTrackerObserver> observer);
  // Reports every tracked target lost, cancels a running load of the resource and leaves its
  // observers (or the cloud client's).
  ~ImageTrackerInternal() override;
  ImageTrackerInternal(const ImageTrackerInternal&) = delete;
  ImageTrackerInternal& operator=(const ImageTrackerInternal&) = delete;

  // sdk::ImageTracker. Enabling or disabling, and stopExtendedTracking, before registration
  // throw std::bad_function_call.
  void setEnabled(bool enabled) override;
  bool isEnabled() const override;
  void setExtendedTargets(const std::set<std::string>& names) override;
  void stopExtendedTracking() override;
  bool hasExtendedTargets() const override;
  void setDistanceChangedThreshold(int millimetres) override;
  void setRotationChangedThreshold(float degrees) override;
  void setTranslationChangedThreshold(float threshold) override;

  // BaseTracker
  std::string getName() override { return "ImageTracker"; }
  void onEnabledChanged(bool enabled) override;

  // Registration by the module: keeps the handlers, follows the resource (a loaded resource
  // reports at once) and starts its load when nobody has.
  void setHandlers(ImageTrackerInternalHandlers handlers);
  // The module let go of the tracker (unregistered, or the module itself goes): every handler
  // becomes a no-op, so a tracker that outlives its module or the SDK does nothing when called.
  void unbindHandlers();
  // The per-frame step. Returns the tracked targets as they are after the step (a copy: the
  // lists may change on another thread as soon as the step returns). The camera pose is not
  // used.
  std::list<ImageTargetInternal> processTrackingResults(
      const ConvertedFrameResult<ImageTargetRecord>& results, const sdk::Matrix4& cameraPose,
      const DisplayContext& context);

  ImageTrackerState& getState() { return state_; }
  int32_t getMaxTrackedTargets() const { return maxTrackedTargets_; }
  int32_t getTrackerMode() const { return trackerMode_; }
  // The cloud client of a cloud tracker; empty for a resource tracker.
  std::shared_ptr<CloudRecognitionServiceInterface> getCloudRecognitionService() const {
    return cloudService_;
  }

  // TargetCollectionResourceInternalObservable
  void resourceLoaded(TargetCollectionResourceInternal& resource) override;
  void resourceFailed(TargetCollectionResourceInternal& resource,
                      const sdk::Error& error) override;
  void resourceReleased() override;

  // CloudRecognitionServiceInternalObservable
  void cloudRecognitionInitialized(CloudRecognitionServiceInterface& service) override;
  // Hands the target to the module (which may report a conflict with the cloud target it
  // tracks, resolved by the application's solver), then didLoadTargets.
  void cloudRecognitionRecognized(const CloudRecognitionServiceInterface& service,
                                  const CloudRecognitionData& data) override;
  void cloudRecognitionInitializationFailed(CloudRecognitionServiceInterface& service,
                                            const std::string& message) override;
  void cloudRecognitionServiceDestroyed() override {}

 private:
  // Both under mutex_, with stepThread_ set to the calling thread.
  void runStep(const ConvertedFrameResult<ImageTargetRecord>& results,
               const DisplayContext& context);
  // The tracked pairs (A before B) with B's display pose seen from A, for the three checks.
  void preparePairs();
  void checkDistances();
  void checkRotations();
  void checkTranslations();
  // Empty step, then didStop; repeated while an observer disables the tracker again.
  void runDisablingStep();
  bool insideStep() const { return stepThread_.load() == std::this_thread::get_id(); }
  // A copy of one handler, taken under handlersMutex_ and called outside it.
  template <typename Handler>
  Handler handler(Handler ImageTrackerInternalHandlers::*member) const {
    std::lock_guard lock(handlersMutex_);
    return handlers_.*member;
  }

  std::atomic<bool> enabledByApplication_{true};
  std::shared_ptr<sdk::ImageTrackerObserver> observer_;
  mutable std::mutex handlersMutex_;  // guards handlers_: bound and unbound on the application's
                                      // thread, called from loading completions too
  ImageTrackerInternalHandlers handlers_;
  ImageTrackerState state_;
  mutable std::mutex resourceMutex_;  // guards resource_ only
  std::shared_ptr<TargetCollectionResourceInternal> resource_;
  std::shared_ptr<CloudRecognitionServiceInterface> cloudService_;  // set at construction only
  std::unordered_map<std::string, sdk::Unit<int>::Millimeter> physicalTargetHeights_;
  TargetLists<ImageTargetInternal> targets_;
  int32_t trackerMode_;
  int32_t maxTrackedTargets_;
  std::vector<TargetDistanceRecord> distanceRecords_;
  std::vector<TargetRotationRecord> rotationRecords_;
  std::vector<TargetTranslationRecord> translationRecords_;
  struct TargetPair {
    ImageTargetInternal* first;
    ImageTargetInternal* second;
    sdk::Matrix4 relativePose;
  };
  std::vector<TargetPair> pairs_;              // scratch of the current step
  std::vector<sdk::Matrix4> displayMatrices_;  // scratch of the current step
  std::mutex mutex_;  // guards targets_, the pair records, the scratch and pendingStop_
  std::atomic<std::thread::id> stepThread_{};
  bool pendingStop_ = false;
};

}  // namespace zentavio::universal_sdk
