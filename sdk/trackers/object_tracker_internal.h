#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "sdk/core/types/matrix4.h"
#include "sdk/trackers/base_tracker.h"
#include "sdk/trackers/display_context.h"
#include "sdk/trackers/object_target_internal.h"
#include "sdk/trackers/object_target_record.h"
#include "sdk/trackers/object_tracker.h"
#include "sdk/trackers/object_tracker_configuration.h"
#include "sdk/trackers/object_tracker_internal_handlers.h"
#include "sdk/trackers/object_tracker_observer.h"
#include "sdk/trackers/object_tracker_state.h"
#include "sdk/trackers/result_conversion.h"
#include "sdk/trackers/target_collection_resource_internal.h"
#include "sdk/trackers/target_lists.h"

namespace zentavio::universal_sdk {

// The SDK's object tracker over an object-target resource. Its module binds the handlers at
// registration and feeds it one converted frame result per engine update; the tracker turns
// the valid records into recognised, tracked and lost object targets and reports them.
//
// Threads: the per-frame step (engine update thread), the disabling step (the thread that
// disables) and the destructor's final step change the target lists under the tracker's
// mutex. A tracker disabled from one of its own notifications runs its disabling step after
// the current step has returned, on the same thread. Loading events come on the resource's
// and the engine loader's threads.
class ObjectTrackerInternal : public sdk::ObjectTracker,
                              public BaseTracker,
                              public TargetCollectionResourceInternalObservable {
 public:
  static constexpr const char* kModuleIdentifier = "com.zentavio.dovrelir_object_tracking_module";
  static constexpr const char* kErrorDomain = "com.zentavio.object_tracker";
  static constexpr int32_t kLoadFailedCode = 1001;
  static constexpr int32_t kExtractionFailedCode = 1002;

  ObjectTrackerInternal(std::shared_ptr<TargetCollectionResourceInternal> resource,
                        std::shared_ptr<ObjectTrackerConfigurationInternal> configuration,
                        std::shared_ptr<sdk::ObjectTrackerObserver> observer);
  // Reports every tracked target lost, cancels a running load of the resource and leaves its
  // observers.
  ~ObjectTrackerInternal() override;
  ObjectTrackerInternal(const ObjectTrackerInternal&) = delete;
  ObjectTrackerInternal& operator=(const ObjectTrackerInternal&) = delete;

  // sdk::ObjectTracker. Enabling or disabling and the module operations before registration
  // throw std::bad_function_call.
  void setEnabled(bool enabled) override;
  bool isEnabled() const override;
  void setExtendedTargets(const std::set<std::string>& names) override;
  void stopExtendedTracking() override;
  bool hasExtendedTargets() const override;
  void changeRecognitionType(const std::string& targetName, sdk::ObjectTrackerRecognitionType type,
                             std::function<void(sdk::CallStatus)> completion) override;
  void updateAlignmentPose(const sdk::Matrix4& pose) override;

  // BaseTracker
  std::string getName() override { return "ObjectTracker"; }
  void onEnabledChanged(bool enabled) override;

  // Registration by the module: keeps the handlers, follows the resource (a loaded resource
  // reports at once) and starts its load when nobody has.
  void setHandlers(ObjectTrackerInternalHandlers handlers);
  // The module let go of the tracker: every handler becomes a no-op (a completion handed to
  // one is answered with a failure), so a tracker that outlives its module does nothing.
  void unbindHandlers();
  // The per-frame step. Returns the tracked targets as they are after the step (a copy). The
  // camera pose is not used.
  std::list<ObjectTargetInternal> processTrackingResults(
      const ConvertedFrameResult<ObjectTargetRecord>& results, const sdk::Matrix4& cameraPose,
      const DisplayContext& context);

  ObjectTrackerState& getState() { return state_; }
  int32_t getMaxTrackedTargets() const { return maxTrackedTargets_; }
  int32_t getTrackerMode() const { return trackerMode_; }

  // TargetCollectionResourceInternalObservable
  void resourceLoaded(TargetCollectionResourceInternal& resource) override;
  void resourceFailed(TargetCollectionResourceInternal& resource,
                      const sdk::Error& error) override;
  // The tracker keeps its reference.
  void resourceReleased() override {}

 private:
  // Under mutex_, with stepThread_ set to the calling thread.
  void runStep(const ConvertedFrameResult<ObjectTargetRecord>& results,
               const DisplayContext& context);
  // Empty step, then didStop; repeated while an observer disables the tracker again.
  void runDisablingStep();
  bool insideStep() const { return stepThread_.load() == std::this_thread::get_id(); }
  template <typename Handler>
  Handler handler(Handler ObjectTrackerInternalHandlers::*member) const {
    std::lock_guard lock(handlersMutex_);
    return handlers_.*member;
  }

  std::atomic<bool> enabledByApplication_{true};
  std::shared_ptr<sdk::ObjectTrackerObserver> observer_;
  mutable std::mutex handlersMutex_;  // guards handlers_
  ObjectTrackerInternalHandlers handlers_;
  ObjectTrackerState state_;
  std::shared_ptr<TargetCollectionResourceInternal> resource_;  // set at construction only
  TargetLists<ObjectTargetInternal> targets_;
  int32_t trackerMode_;
  int32_t maxTrackedTargets_;
  std::mutex mutex_;  // guards targets_ and pendingStop_
  std::atomic<std::thread::id> stepThread_{};
  bool pendingStop_ = false;
};

}  // namespace zentavio::universal_sdk
