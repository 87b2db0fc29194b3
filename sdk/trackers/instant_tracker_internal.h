#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/trackers/base_tracker.h"
#include "sdk/trackers/display_context.h"
#include "sdk/trackers/instant_result_conversion.h"
#include "sdk/trackers/instant_target_internal.h"
#include "sdk/trackers/instant_tracker.h"
#include "sdk/trackers/instant_tracker_configuration.h"
#include "sdk/trackers/instant_tracker_internal_handlers.h"
#include "sdk/trackers/instant_tracker_observer.h"
#include "sdk/trackers/instant_tracker_state.h"
#include "sdk/trackers/target_collection_resource_internal.h"
#include "sdk/trackers/target_lists.h"

namespace zentavio::universal_sdk {

// What one per-frame step leaves for the computer-vision service: copies of the initialization
// pose (while initializing), the instant target (while tracked) and the planes tracked now.
struct InstantTrackerFrameOutput {
  std::list<InitializationPoseInternal> initializationPoses;
  std::list<InstantTargetInternal> instantTargets;
  std::list<PlaneInternal> planes;
};

// The SDK's instant tracker: starts initializing, with an initialization pose every frame; when
// the application asks for tracking, its module starts an engine map and the tracker reports
// the instant target and the map's planes. A map can be saved to a file and a saved one
// restored through a target-collection resource.
//
// Threads: the per-frame step runs on the render loop, and on the application's thread when
// the tracker is disabled or destroyed; stepMutex_ (recursive: an observer may disable the
// tracker from its notification) guards the target, the pose and the planes. State-change
// completions run on the render loop, restorations on the resource's thread; the state is
// atomic, the handlers and the restoration's resource and callables sit under their own
// mutexes, never held while a handler or callable runs.
class InstantTrackerInternal : public sdk::InstantTracker,
                               public BaseTracker,
                               public TargetCollectionResourceInternalObservable {
 public:
  static constexpr const char* kErrorDomain = "com.zentavio.instant_tracker";
  static constexpr int32_t kSaveInInitializingCode = 1002;
  static constexpr int32_t kRestorationResourceFailedCode = 1003;
  static constexpr int32_t kPlaneOrientationCode = 1005;
  static constexpr int32_t kConvertInInitializingCode = 1009;
  static constexpr int32_t kPointCloudInInitializingCode = 1010;

  InstantTrackerInternal(const std::string& cvEngineIdentifier,
                         std::shared_ptr<InstantTrackerConfigurationInternal> configuration,
                         std::shared_ptr<sdk::InstantTrackerObserver> observer);
  // Reports a tracked target lost, cancels a running load of the restoration resource and
  // leaves its observers.
  ~InstantTrackerInternal() override;
  InstantTrackerInternal(const InstantTrackerInternal&) = delete;
  InstantTrackerInternal& operator=(const InstantTrackerInternal&) = delete;

  // sdk::InstantTracker. The operations that reach the module before registration throw
  // std::bad_function_call.
  void setEnabled(bool enabled) override;
  void setDeviceHeightAboveGround(float height) override;
  void setTrackingPlaneOrientation(float degrees) override;
  bool canStartTracking() override;
  void setState(sdk::InstantTrackingState state) override;
  void saveCurrentInstantTarget(const std::string& path,
                                std::function<void(const std::string&)> success,
                                std::function<void(const sdk::Error&)> failure) override;
  void loadExistingInstantTarget(
      std::shared_ptr<TargetCollectionResourceInternal> resource,
      std::function<void(sdk::InstantTargetRestorationConfiguration&)> configure,
      std::function<void(const std::string&)> success,
      std::function<void(const sdk::Error&)> failure) override;
  void convertScreenCoordinate(sdk::Point<float> point,
                               std::function<void(bool, sdk::Point3D<float>)> callback) override;
  void getPointCloud(
      std::function<void(const std::vector<sdk::Point3D<float>>&)> callback) override;

  // BaseTracker
  std::string getName() override { return "InstantTrackerInternal"; }
  void onEnabledChanged(bool /*enabled*/) override {}

  // Registration by the module: keeps the handlers, tells the module the current state and
  // follows the configured restoration resource.
  void setHandlers(InstantTrackerInternalHandlers handlers);
  sdk::InstantTrackingState getState() const {
    return static_cast<sdk::InstantTrackingState>(trackingState_.load());
  }
  InstantTrackerState& getTrackerState() { return state_; }
  int32_t getTrackerMode() const { return trackerMode_; }
  bool isZovraEnabled() const { return zovraEnabled_; }
  // The per-frame step.
  InstantTrackerFrameOutput processTrackingResults(const InstantFrameResult& results,
                                                   const DisplayContext& context);

  // TargetCollectionResourceInternalObservable
  void resourceLoaded(TargetCollectionResourceInternal& resource) override;
  void resourceFailed(TargetCollectionResourceInternal& resource,
                      const sdk::Error& error) override;
  void resourceReleased() override {}

 private:
  InstantTrackerInternalHandlers handlers() const;
  void followResource(const std::shared_ptr<TargetCollectionResourceInternal>& resource);
  // Under stepMutex_: the target and every plane reported lost when the target is tracked.
  void loseTarget();
  void notifyPlanes();

  std::shared_ptr<sdk::InstantTrackerObserver> observer_;
  mutable std::mutex handlersMutex_;  // guards handlers_
  InstantTrackerInternalHandlers handlers_;
  InstantTrackerState state_;
  std::recursive_mutex stepMutex_;  // guards the four fields below
  std::unique_ptr<InitializationPoseInternal> initializationPose_;
  std::unique_ptr<InstantTargetInternal> instantTarget_;
  TargetLists<PlaneInternal> planes_;
  bool targetTracked_ = false;
  std::atomic<int> trackingState_{static_cast<int>(sdk::InstantTrackingState::Initializing)};
  const bool zovraEnabled_;
  const int32_t trackerMode_;
  mutable std::mutex restorationMutex_;  // guards the four fields below
  std::shared_ptr<TargetCollectionResourceInternal> resource_;
  std::function<void(const std::string&)> loadSuccess_;
  std::function<void(const sdk::Error&)> loadFailure_;
  InstantTargetRestorationConfigurationInternal restoration_;
};

}  // namespace zentavio::universal_sdk
