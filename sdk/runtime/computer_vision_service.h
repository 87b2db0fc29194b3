#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/core/camera_service_observer.h"
#include "sdk/core/computer_vision_service_interface.h"
#include "sdk/core/plugin_manager.h"
#include "sdk/core/plugin_module.h"
#include "sdk/core/recognized_targets_bucket.h"
#include "sdk/core/service.h"
#include "sdk/core/service_manager.h"
#include "sdk/core/types/matrix4.h"
#include "sdk/trackers/display_context.h"
#include "sdk/trackers/image_target_internal.h"
#include "sdk/trackers/instant_tracker_internal.h"
#include "sdk/trackers/object_target_internal.h"

namespace zentavio::sdk {
class CameraParameters;
class RuntimeParameters;
}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

class PlatformTrackingInterface;
class PluginManagerInternal;
class SDKInterface;

// The service "computer_vision": the switchboard between the SDK's trackers and the tracking
// modules of the registered plugins. It registers each tracker with the module whose
// identifier the tracker names, keeps only the trackers running that their modules allow
// beside each other, and once per SDK update hands every tracker its module's latest results
// with the camera pose and display context, fills the recognised-targets bucket and publishes
// the processed frame index. It keeps a camera transform from the camera deliveries and
// decides whether "camera" and "device_motion" may be removed.
//
// Threads: registration, removal and enabled changes on application threads; update on the
// render loop; deliveries on the camera thread. Per kind a module mutex and then a tracker
// mutex (recursive: an observer called from update on the render loop may add or remove
// trackers; others wait for the update). update walks a snapshot of the kind's trackers and
// skips those removed meanwhile. registeredMutex_ guards the registration list and is never
// held while a tracker or module is called. cameraTransformMutex_ guards the camera transform.
class ComputerVisionService : public Service,
                              public ServiceManagerObserver,
                              public sdk::PluginManagerObserver,
                              public CameraServiceObserver,
                              public ComputerVisionServiceInterface {
 public:
  static constexpr const char* kTrackerErrorDomain = "com.zentavio.tracker";

  // The SDK object's plugin manager, platform tracking interface and the platform's camera and
  // runtime parameters.
  ComputerVisionService(ServiceManager* owner, SDKInterface& sdk);
  // The same parts given one by one (not owned, may be null except the owner).
  ComputerVisionService(ServiceManager* owner, PluginManagerInternal* pluginManager,
                        std::shared_ptr<PlatformTrackingInterface> platformTracking,
                        const sdk::CameraParameters* cameraParameters,
                        const sdk::RuntimeParameters* runtimeParameters);
  // Unregisters "camera" while still observing the service manager (so its own answer
  // counts), then leaves the plugin manager and the service manager.
  ~ComputerVisionService() override;

  // ComputerVisionServiceInterface. An add fails with 1110, 1111 or 1112 when no module has the
  // tracker's identifier; addInstantTracker has registered "device_motion" and acquired
  // rotation first. Removing an unknown tracker does nothing.
  sdk::CallStatus addImageTracker(BaseTracker* tracker) override;
  sdk::CallStatus addObjectTracker(BaseTracker* tracker) override;
  sdk::CallStatus addInstantTracker(BaseTracker* tracker) override;
  void removeImageTracker(BaseTracker* tracker) override;
  void removeObjectTracker(BaseTracker* tracker) override;
  void removeInstantTracker(BaseTracker* tracker) override;

  void update() override;
  bool isCameraAvailable() override { return false; }

  // ServiceManagerObserver
  void serviceAdded(const std::string& name, Service* service) override;
  bool canRemoveService(const std::string& name) override;
  void serviceRemoved(const std::string& name, Service* service) override;
  // PluginManagerObserver
  void pluginAdded(sdk::Plugin& plugin) override;
  void pluginRemoved(sdk::Plugin& plugin) override;
  void pluginEnabled(sdk::Plugin& /*plugin*/) override {}
  void pluginDisabled(sdk::Plugin& /*plugin*/) override {}
  // CameraServiceObserver: the camera transform of the delivery's first frame.
  void cameraFramesAvailable(std::vector<sdk::ManagedCameraFrame>& frames) override;

  sdk::Matrix4 getCameraTransform() const;
  std::size_t registeredTrackerCount() const;

 protected:
  void doSetup() override;
  void onSetupCompleted() override {}
  bool doEnable() override { return true; }
  bool doDisable() override { return true; }

 private:
  enum Kind { kImage = 0, kObject = 1, kInstant = 2, kKinds = 3 };
  struct Registration {
    BaseTracker* tracker;
    sdk::TrackingPluginModule* module;
    sdk::Plugin* plugin;
  };
  struct KindRegistry {
    std::recursive_mutex moduleMutex;  // guards modules
    std::unordered_map<sdk::TrackingPluginModule*, sdk::Plugin*> modules;
    std::recursive_mutex trackerMutex;  // guards trackers and snapshot
    std::unordered_map<BaseTracker*, sdk::TrackingPluginModule*> trackers;
    std::vector<std::pair<BaseTracker*, sdk::TrackingPluginModule*>> snapshot;  // update's
  };

  // Calls visit(tracker, module) for each tracker of `registry`, under its module and tracker
  // locks, over a snapshot taken first: an observer called from a tracker may add or remove
  // trackers on this thread, and a tracker removed or moved meanwhile is skipped. The snapshot's
  // buffer is kept for the next frame.
  template <typename Visit>
  void forEachTracker(KindRegistry& registry, Visit&& visit) {
    std::lock_guard moduleLock(registry.moduleMutex);
    std::lock_guard trackerLock(registry.trackerMutex);
    std::vector<std::pair<BaseTracker*, sdk::TrackingPluginModule*>> snapshot;
    snapshot.swap(registry.snapshot);
    snapshot.assign(registry.trackers.begin(), registry.trackers.end());
    for (const auto& [tracker, module] : snapshot) {
      const auto entry = registry.trackers.find(tracker);
      if (entry == registry.trackers.end() || entry->second != module) continue;
      visit(tracker, module);
    }
    snapshot.clear();
    if (registry.snapshot.capacity() < snapshot.capacity()) registry.snapshot.swap(snapshot);
  }
  sdk::CallStatus addTracker(Kind kind, BaseTracker* tracker);
  void removeTracker(Kind kind, BaseTracker* tracker);
  void registerTriple(const Registration& added);
  bool mayStayEnabled(const Registration& added, const Registration& existing) const;
  void onTrackerEnabledChanged(BaseTracker* tracker, bool enabled);
  std::vector<Registration> registeredSnapshot() const;
  bool hasTrackers(Kind kind);
  static sdk::TrackingPluginModule* moduleOf(sdk::Plugin& plugin, Kind kind);
  void updateImageTrackers(RecognizedTargetsBucketInternal::TargetUpdateContext& context,
                           const DisplayContext& display, int32_t& smallestFrameId);
  // The object trackers' step: the module's camera pose when a record is valid, else the
  // service's camera transform.
  void updateObjectTrackers(RecognizedTargetsBucketInternal::TargetUpdateContext& context,
                            const DisplayContext& display, int32_t& smallestFrameId);
  // The instant trackers' step: the initialization pose while initializing (its frame not
  // counted), the instant target and the planes while tracking.
  void updateInstantTrackers(RecognizedTargetsBucketInternal::TargetUpdateContext& context,
                             const DisplayContext& display, int32_t& smallestFrameId);

  ServiceManager* serviceManager_;        // not owned
  PluginManagerInternal* pluginManager_;  // not owned
  std::shared_ptr<PlatformTrackingInterface> platformTracking_;
  const sdk::CameraParameters* cameraParameters_;    // not owned
  const sdk::RuntimeParameters* runtimeParameters_;  // not owned
  std::mutex pluginsMutex_;                          // guards plugins_
  std::vector<sdk::Plugin*> plugins_;
  KindRegistry kinds_[kKinds];
  mutable std::recursive_mutex registeredMutex_;  // guards registered_
  std::vector<Registration> registered_;
  mutable std::mutex cameraTransformMutex_;  // guards cameraTransform_
  sdk::Matrix4 cameraTransform_;
  // How the trackers' enabled-changed handlers reach this service: null once it is gone (a
  // tracker may outlive it). The mutex is held for each call (changes cascade on one thread).
  struct Lifeline {
    std::recursive_mutex mutex;
    ComputerVisionService* service = nullptr;  // guarded by mutex
  };
  std::shared_ptr<Lifeline> lifeline_;
  // The target lists handed to the bucket by the last update; kept until the next one, since
  // the bucket holds their elements' addresses. Render loop only.
  std::list<std::list<ImageTargetInternal>> imageTargetLists_;
  std::list<std::list<ObjectTargetInternal>> objectTargetLists_;  // the same for objects
  std::list<InstantTrackerFrameOutput> instantOutputs_;  // the same for the instant trackers
};

}  // namespace zentavio::universal_sdk
