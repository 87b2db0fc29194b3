#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/core/recognized_targets_bucket.h"
#include "sdk/core/types/call_status.h"
#include "sdk/trackers/ar_bridge.h"
#include "sdk/trackers/cloud_recognition_service_interface.h"
#include "sdk/trackers/image_tracker.h"
#include "sdk/trackers/image_tracker_configuration.h"
#include "sdk/trackers/image_tracker_observer.h"
#include "sdk/trackers/instant_tracker.h"
#include "sdk/trackers/instant_tracker_configuration.h"
#include "sdk/trackers/instant_tracker_observer.h"
#include "sdk/trackers/object_tracker.h"
#include "sdk/trackers/object_tracker_configuration.h"
#include "sdk/trackers/object_tracker_observer.h"
#include "sdk/trackers/target_collection_resource.h"

namespace zentavio::universal_sdk {
class BaseTracker;
class ComputerVisionServiceInterface;
class ImageTrackerInternal;
class ResourceManager;
class ResourceManagerLink;
class SDKInterface;
class Service;
class ServiceManager;
}  // namespace zentavio::universal_sdk

namespace zentavio::sdk {

template <typename T>
using CreationResult = std::pair<std::shared_ptr<T>, CallStatus>;

// The factory of everything that tracks images.
class TrackerManager {
 public:
  virtual ~TrackerManager() = default;
  virtual void queryPlatformTrackingAvailability(std::function<void(int)> callback) = 0;
  virtual CreationResult<TargetCollectionResource> createTargetCollectionResource(
      const std::string& url) = 0;
  virtual CreationResult<ImageTracker> createImageTracker(
      std::shared_ptr<TargetCollectionResource> resource,
      std::shared_ptr<ImageTrackerObserver> observer,
      std::function<void(ImageTrackerConfiguration&)> configure) = 0;
  // The cloud-recognition client; a manager without cloud recognition refuses.
  virtual CreationResult<CloudRecognitionService> createCloudRecognitionService(
      const std::string& clientToken, const std::string& groupId,
      const std::string& targetCollectionId,
      std::function<void(CloudRecognitionServiceConfiguration&)> configure);
  // An image tracker over a cloud-recognition client; a manager without cloud recognition
  // refuses.
  virtual CreationResult<ImageTracker> createCloudImageTracker(
      std::shared_ptr<CloudRecognitionService> service,
      std::shared_ptr<ImageTrackerObserver> observer,
      std::function<void(ImageTrackerConfiguration&)> configure);
  // At most one instant tracker at a time. A manager without instant tracking refuses.
  virtual CreationResult<InstantTracker> createInstantTracker(
      std::shared_ptr<InstantTrackerObserver> observer,
      std::function<void(InstantTrackerConfiguration&)> configure);
  // At most one bridge at a time. A manager without AR bridges refuses.
  virtual CreationResult<ARBridge> createARBridge(
      std::shared_ptr<ARBridgeErrorListener> errorListener,
      std::function<void(ARBridgeConfiguration&)> configure);
  // A manager without object tracking refuses.
  virtual CreationResult<ObjectTracker> createObjectTracker(
      std::shared_ptr<TargetCollectionResource> resource,
      std::shared_ptr<ObjectTrackerObserver> observer,
      std::function<void(ObjectTrackerConfiguration&)> configure);
  virtual RecognizedTargetsBucket* getRecognizedTargetsBucket() = 0;
  virtual CallStatus applyEngineConfiguration(const std::string& json) = 0;
};

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

// The SDK object's tracker factory. It registers "computer_vision" when the first tracker
// comes and unregisters it after the last one went, and makes sure the engine plugin exists.
//
// Trackers may outlive the manager: their deleters share a small state with it (the counter
// and a marker the destructor sets), so a tracker released after the SDK object is gone is only
// deleted. Deleters never throw; they run on the thread that releases the last reference.
class TrackerManagerInternal : public sdk::TrackerManager {
 public:
  static constexpr const char* kErrorDomain = "com.zentavio.tracker_manager";

  TrackerManagerInternal(SDKInterface* sdk, ResourceManager* resourceManager);
  ~TrackerManagerInternal() override;
  TrackerManagerInternal(const TrackerManagerInternal&) = delete;
  TrackerManagerInternal& operator=(const TrackerManagerInternal&) = delete;

  void queryPlatformTrackingAvailability(std::function<void(int)> callback) override;
  sdk::CreationResult<sdk::TargetCollectionResource> createTargetCollectionResource(
      const std::string& url) override;
  sdk::CreationResult<sdk::ImageTracker> createImageTracker(
      std::shared_ptr<sdk::TargetCollectionResource> resource,
      std::shared_ptr<sdk::ImageTrackerObserver> observer,
      std::function<void(sdk::ImageTrackerConfiguration&)> configure) override;
  // The server setting (a region key or an address) is resolved when the client is created.
  sdk::CreationResult<sdk::CloudRecognitionService> createCloudRecognitionService(
      const std::string& clientToken, const std::string& groupId,
      const std::string& targetCollectionId,
      std::function<void(sdk::CloudRecognitionServiceConfiguration&)> configure) override;
  sdk::CreationResult<sdk::ImageTracker> createCloudImageTracker(
      std::shared_ptr<sdk::CloudRecognitionService> service,
      std::shared_ptr<sdk::ImageTrackerObserver> observer,
      std::function<void(sdk::ImageTrackerConfiguration&)> configure) override;
  // Fails with 1007 while an instant tracker is alive.
  sdk::CreationResult<sdk::InstantTracker> createInstantTracker(
      std::shared_ptr<sdk::InstantTrackerObserver> observer,
      std::function<void(sdk::InstantTrackerConfiguration&)> configure) override;
  // Fails with 1008 while a bridge is alive, with 1006 when a platform tracking plugin is
  // registered already. The bridge's deleter removes the platform tracking plugin after the
  // last bridge.
  sdk::CreationResult<sdk::ARBridge> createARBridge(
      std::shared_ptr<sdk::ARBridgeErrorListener> errorListener,
      std::function<void(sdk::ARBridgeConfiguration&)> configure) override;
  sdk::CreationResult<sdk::ObjectTracker> createObjectTracker(
      std::shared_ptr<sdk::TargetCollectionResource> resource,
      std::shared_ptr<sdk::ObjectTrackerObserver> observer,
      std::function<void(sdk::ObjectTrackerConfiguration&)> configure) override;
  sdk::RecognizedTargetsBucket* getRecognizedTargetsBucket() override;
  sdk::CallStatus applyEngineConfiguration(const std::string& json) override;

  // The SDK update brackets its pass with these. A tracker whose last reference goes on the
  // updating thread during the pass (a handler releasing its own tracker) is removed and
  // deleted by endUpdate, after the pass, never inside its own notification.
  void beginUpdate();
  void endUpdate();

  // Registers the engine plugin unless one is registered.
  void ensureEnginePlugin();
  int imageTrackerCount() const;
  int instantTrackerCount() const;
  int arBridgeCount() const;
  int objectTrackerCount() const;

 private:
  struct Shared {
    // Held by a tracker's release while it uses the manager, and by the manager's end: a
    // release either finishes before the manager goes or finds it ended.
    std::recursive_mutex lifetimeMutex;
    bool ended = false;  // guarded by lifetimeMutex
    // Held by a creation from its service check to its count, and by a release from its
    // removal to its decrement and the service's removal: the two never interleave. Nothing
    // under it waits for a tick (the released service is deleted after it).
    std::recursive_mutex registrationMutex;
    std::atomic<int> imageTrackers{0};
    std::atomic<int> instantTrackers{0};
    std::atomic<int> arBridges{0};
    std::atomic<int> objectTrackers{0};
    // No tracker of any kind is alive.
    bool noTrackers() const {
      return imageTrackers.load() == 0 && instantTrackers.load() == 0 && objectTrackers.load() == 0;
    }
    std::atomic<std::thread::id> updatingThread{};
    std::mutex releaseMutex;             // guards released
    std::vector<BaseTracker*> released;  // waiting for the end of the update
  };

  void ensureComputerVisionService();
  // Hands a new image tracker (made by `make` under the registration lock) to the
  // computer-vision service and wraps it in its deleter.
  sdk::CreationResult<sdk::ImageTracker> addImageTracker(
      const std::function<ImageTrackerInternal*(std::shared_ptr<sdk::ImageTrackerObserver>)>& make,
      std::shared_ptr<sdk::ImageTrackerObserver> observer);
  // Under `registration` (held): hands a new tracker to the computer-vision service through
  // `add` and counts it in `count`. A refused tracker is deleted and, with no tracker left, the
  // service detached and deleted after the lock is released; the refusal is returned.
  std::optional<sdk::CallStatus> registerTracker(
      std::unique_lock<std::recursive_mutex>& registration, BaseTracker* tracker,
      std::atomic<int>& count,
      const std::function<sdk::CallStatus(ComputerVisionServiceInterface&)>& add);
  // Image, instant or object, by the tracker's class.
  void releaseTracker(BaseTracker* tracker);
  // Under registrationMutex: takes the tracker off the service, deletes it, and detaches the
  // computer-vision service after the last tracker (returned for deletion outside the lock).
  std::unique_ptr<Service> removeTracker(BaseTracker* tracker);
  // The deleter of a handed-out tracker: deferred to the end of an update on the updating
  // thread, a plain delete after the manager's end, a release otherwise.
  static void releaseHandle(TrackerManagerInternal* manager, const std::shared_ptr<Shared>& shared,
                            BaseTracker* tracker);

  SDKInterface* sdk_;
  ServiceManager* serviceManager_;
  std::shared_ptr<ResourceManagerLink> resourceManager_;  // detached in the destructor
  std::shared_ptr<Shared> shared_;
};

}  // namespace zentavio::universal_sdk
