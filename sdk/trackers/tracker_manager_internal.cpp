/*
 * Puts new trackers on the computer vision service, counts them by kind, and takes them off when
 * their last handle goes. Image trackers come in through addImageTracker and registerTracker; a
 * dropped handle runs releaseHandle, which queues the tracker for endUpdate, merely deletes it
 * once the manager has ended, or passes it to releaseTracker and removeTracker. The counters, the
 * queue and the ended flag live in Shared, which the deleters co-own. Where a release needs both
 * locks, lifetimeMutex is taken before registrationMutex.
 */
#include "sdk/trackers/tracker_manager_internal.h"

#include <exception>
#include <iostream>
#include <optional>

#include "engine/foundation/logging/logging.h"
#include "sdk/core/computer_vision_service_interface.h"
#include "sdk/core/platform_component.h"
#include "sdk/core/platform_rendering_module.h"
#include "sdk/core/platform_tracking_interface.h"
#include "sdk/core/platform_tracking_module.h"
#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/sdk_interface.h"
#include "sdk/core/service.h"
#include "sdk/core/service_manager.h"
#include "sdk/trackers/dovrel_ir_plugin.h"
#include "sdk/trackers/image_tracker_internal.h"
#include "sdk/trackers/instant_tracker_internal.h"
#include "sdk/trackers/object_tracker_internal.h"
#include "sdk/trackers/target_collection_resource_internal.h"

namespace zentavio::universal_sdk {

namespace {
constexpr const char* kComputerVisionService = "computer_vision";
}  // namespace

// sdk is dereferenced here and kept as a raw pointer, so it must be non-null and outlive the
// manager. The resource manager sits behind a link shared with the resources, so the destructor
// can cut them all off in one place.
TrackerManagerInternal::TrackerManagerInternal(SDKInterface* sdk, ResourceManager* resourceManager)
    : sdk_(sdk),
      serviceManager_(&sdk->getServiceManager()),
      resourceManager_(std::make_shared<ResourceManagerLink>(resourceManager)),
      shared_(std::make_shared<Shared>()) {}

TrackerManagerInternal::~TrackerManagerInternal() {
  // Releases still queued are carried out first, while the manager can still serve them; after the
  // destructor nothing would empty the queue.
  endUpdate();
  {
    // Waits for a release on another thread that is already using the manager; later ones find
    // ended set and only delete their tracker.
    std::lock_guard lock(shared_->lifetimeMutex);
    shared_->ended = true;
  }
  // Resources the application still holds must not reach the manager once the SDK is gone.
  resourceManager_->detach();
}

void TrackerManagerInternal::queryPlatformTrackingAvailability(std::function<void(int)> callback) {
  sdk::ZentavioPlatformComponent* component = sdk_->getPlatformComponent();
  // Without a platform component or tracking module the callback is dropped uncalled, so a caller
  // must not block on an answer.
  if (component == nullptr || component->getTrackingModule() == nullptr) return;
  component->getTrackingModule()->queryAvailability(std::move(callback));
}

sdk::RecognizedTargetsBucket* TrackerManagerInternal::getRecognizedTargetsBucket() {
  std::shared_ptr<PlatformTrackingInterface> tracking = sdk_->getPlatformTrackingInterface();
  // The returned pointer does not keep the tracking interface alive.
  return tracking ? &tracking->getBucket() : nullptr;
}

sdk::CallStatus TrackerManagerInternal::applyEngineConfiguration(const std::string& json) {
  return applyEngineConfigurationJson(json);
}

sdk::CreationResult<sdk::TargetCollectionResource>
TrackerManagerInternal::createTargetCollectionResource(const std::string& url) {
  // The status is success for any url; a missing file shows only when the resource is loaded.
  return {std::make_shared<TargetCollectionResourceInternal>(resourceManager_, url),
          sdk::CallStatus::makeSuccess()};
}

void TrackerManagerInternal::ensureEnginePlugin() {
  PluginManagerInternal& plugins = sdk_->getPluginManager();
  // An existing plugin is kept as it is, so the rendering API is read when the plugin is first
  // made and not again for later trackers.
  if (plugins.getPlugin(DovrelIrPlugin::kIdentifier)) return;
  auto plugin = std::make_shared<DovrelIrPlugin>();
  plugins.registerPlugin(plugin);
  // Stays in use when there is no platform component or it has no rendering module.
  int renderingApi = 4;
  sdk::ZentavioPlatformComponent* component = sdk_->getPlatformComponent();
  if (component != nullptr && component->getRenderingModule() != nullptr) {
    renderingApi = component->getRenderingModule()->getRenderingApi();
  }
  plugin->createGraphicsProcessingPluginModule(renderingApi);
}

void TrackerManagerInternal::ensureComputerVisionService() {
  if (!serviceManager_->hasService(kComputerVisionService)) {
    serviceManager_->registerService(kComputerVisionService);
  }
}

int TrackerManagerInternal::imageTrackerCount() const { return shared_->imageTrackers.load(); }

sdk::CreationResult<sdk::ImageTracker> TrackerManagerInternal::createImageTracker(
    std::shared_ptr<sdk::TargetCollectionResource> resource,
    std::shared_ptr<sdk::ImageTrackerObserver> observer,
    std::function<void(sdk::ImageTrackerConfiguration&)> configure) {
  auto configuration = std::make_shared<ImageTrackerConfigurationInternal>();
  if (configure) configure(*configuration);
  // A null resource, or one of another class, becomes null here and the creation still goes on.
  auto internalResource = std::dynamic_pointer_cast<TargetCollectionResourceInternal>(resource);
  return addImageTracker(
      [&](std::shared_ptr<sdk::ImageTrackerObserver> o) {
        return new ImageTrackerInternal(internalResource, configuration, std::move(o));
      },
      std::move(observer));
}

sdk::CreationResult<sdk::ImageTracker> TrackerManagerInternal::createCloudImageTracker(
    std::shared_ptr<sdk::CloudRecognitionService> service,
    std::shared_ptr<sdk::ImageTrackerObserver> observer,
    std::function<void(sdk::ImageTrackerConfiguration&)> configure) {
  auto configuration = std::make_shared<ImageTrackerConfigurationInternal>();
  if (configure) configure(*configuration);
  auto cloud = std::dynamic_pointer_cast<CloudRecognitionServiceInterface>(service);
  // configure has already run by now, but the refusal comes before the registration lock is taken
  // and before the service or plugin is created.
  if (!cloud) {
    return {nullptr,
            sdk::CallStatus(0, sdk::Error(1, kErrorDomain,
                                          "The cloud recognition service is missing", nullptr))};
  }
  return addImageTracker(
      [&](std::shared_ptr<sdk::ImageTrackerObserver> o) {
        return new ImageTrackerInternal(cloud, configuration, std::move(o));
      },
      std::move(observer));
}

sdk::CreationResult<sdk::ImageTracker> TrackerManagerInternal::addImageTracker(
    const std::function<ImageTrackerInternal*(std::shared_ptr<sdk::ImageTrackerObserver>)>& make,
    std::shared_ptr<sdk::ImageTrackerObserver> observer) {
  // Check-register-count is one step against a release of the last tracker: a creation never
  // finds the service gone between its check and its registration.
  std::unique_lock registration(shared_->registrationMutex);
  ensureComputerVisionService();
  ensureEnginePlugin();
  // The tracker reports to its observer unconditionally: a missing one becomes a silent one.
  if (!observer) observer = std::make_shared<sdk::ImageTrackerObserver>();
  // The raw pointer is owned by nobody yet: registerTracker deletes it on refusal, otherwise the
  // handle below takes it over.
  ImageTrackerInternal* tracker = make(std::move(observer));

  if (auto refused = registerTracker(registration, tracker, shared_->imageTrackers,
                                     [&](ComputerVisionServiceInterface& service) {
                                       return service.addImageTracker(tracker);
                                     })) {
    return {nullptr, std::move(*refused)};
  }
  std::shared_ptr<Shared> shared = shared_;
  std::shared_ptr<sdk::ImageTracker> handle(
      tracker, [this, shared](ImageTrackerInternal* t) { releaseHandle(this, shared, t); });
  return {std::move(handle), sdk::CallStatus::makeSuccess()};
}

std::optional<sdk::CallStatus> TrackerManagerInternal::registerTracker(
    std::unique_lock<std::recursive_mutex>& registration, BaseTracker* tracker,
    std::atomic<int>& count,
    const std::function<sdk::CallStatus(ComputerVisionServiceInterface&)>& add) {
  // The error is made (and logged) only when the service really is missing.
  std::optional<sdk::CallStatus> added;
  // added stays empty when the callback is not run, which tells a missing service apart from one
  // that refused the tracker.
  serviceManager_->performOnComputerVisionService(
      [&](ComputerVisionServiceInterface& service) { added = add(service); });
  if (!added) {
    added.emplace(0,
                  sdk::Error(1, kErrorDomain, "The computer vision service is missing", nullptr));
  }
  if (added->succeeded()) {
    // Counted before the unlock: a release of the last other tracker could otherwise see zero and
    // detach the service this tracker has just joined.
    count.fetch_add(1);
    registration.unlock();
    return std::nullopt;
  }
  // The refused tracker was never counted, so no counter is lowered.
  delete tracker;
  // Deleted outside every lock a tick needs.
  std::unique_ptr<Service> detached;
  // The service may have been registered just for this tracker: with counts 0, 0, 0 it goes again,
  // while one live tracker of any kind keeps it. AR bridges do not count here.
  if (shared_->noTrackers() && serviceManager_->hasService(kComputerVisionService)) {
    detached = serviceManager_->detachService(kComputerVisionService);
  }
  registration.unlock();
  detached.reset();
  return added;
}

void TrackerManagerInternal::beginUpdate() {
  shared_->updatingThread.store(std::this_thread::get_id());
}

void TrackerManagerInternal::endUpdate() {
  // Cleared before the queue is taken, so a handle dropped while these trackers are being
  // destroyed is released directly instead of landing in a queue that was already emptied. A
  // default id matches no running thread.
  shared_->updatingThread.store(std::thread::id());
  std::vector<BaseTracker*> released;
  {
    std::lock_guard lock(shared_->releaseMutex);
    // Swapped out so that releaseMutex is not held while the trackers are removed and their
    // destructors run.
    released.swap(shared_->released);
  }
  for (BaseTracker* tracker : released) releaseTracker(tracker);
}

void TrackerManagerInternal::releaseHandle(TrackerManagerInternal* manager,
                                           const std::shared_ptr<Shared>& shared,
                                           BaseTracker* tracker) {
  // The update holds the service's locks: no wait for the manager's end there (the manager
  // cannot end during its own update).
  if (shared->updatingThread.load() == std::this_thread::get_id()) {
    std::lock_guard lock(shared->releaseMutex);
    shared->released.push_back(tracker);
    return;
  }
  // Held until the release is complete, so the manager pointer stays valid meanwhile: the
  // destructor needs this lock to set ended.
  std::lock_guard lifetime(shared->lifetimeMutex);
  if (shared->ended) {
    std::cout << "Zentavio SDK detected that tracker '" << static_cast<const void*>(tracker)
              << "' was deleted after the Zentavio SDK itself was destructed. This is ok but "
                 "the situation might be unintentionally.\n";
    delete tracker;
    return;
  }
  manager->releaseTracker(tracker);
}

void TrackerManagerInternal::releaseTracker(BaseTracker* tracker) {
  // Deleted after the step: its destructor may stop the camera, waiting for the frame in
  // progress, whose tick may wait for this step (a deferred release in endUpdate).
  std::unique_ptr<Service> detached;
  {
    std::lock_guard registration(shared_->registrationMutex);
    detached = removeTracker(tracker);
  }
  detached.reset();
}

std::unique_ptr<Service> TrackerManagerInternal::removeTracker(BaseTracker* tracker) {
  // The class must be read before the delete; the same two flags later choose the counter.
  const bool instant = dynamic_cast<InstantTrackerInternal*>(tracker) != nullptr;
  const bool object = dynamic_cast<ObjectTrackerInternal*>(tracker) != nullptr;
  std::unique_ptr<Service> detached;
  // A release runs inside a shared_ptr deleter or the manager's destructor, where an exception
  // must not escape. A failed removal is logged, and the tracker is still deleted and its count
  // lowered.
  try {
    serviceManager_->performOnComputerVisionService(
        [tracker, instant, object](ComputerVisionServiceInterface& service) {
          if (instant) {
            service.removeInstantTracker(tracker);
          } else if (object) {
            service.removeObjectTracker(tracker);
          } else {
            service.removeImageTracker(tracker);
          }
        });
  } catch (const std::exception& e) {
    velmar::logMessage(velmar::LogLevel::Warning, velmar::LogCategory::Recognition,
                       "Removing a tracker failed: %s", e.what());
  }
  delete tracker;
  std::atomic<int>& count = instant  ? shared_->instantTrackers
                            : object ? shared_->objectTrackers
                                     : shared_->imageTrackers;
  count.fetch_sub(1);
  // With one image and one object tracker alive, releasing the image tracker leaves one object
  // tracker and the service stays; releasing that one brings all three counts to 0 and detaches
  // it.
  if (shared_->noTrackers()) {
    try {
      if (serviceManager_->hasService(kComputerVisionService)) {
        detached = serviceManager_->detachService(kComputerVisionService);
      }
    } catch (const std::exception& e) {
      velmar::logMessage(velmar::LogLevel::Warning, velmar::LogCategory::Recognition,
                         "Unregistering the computer vision service failed: %s", e.what());
    }
  }
  // Null while other trackers remain, which makes the caller's reset do nothing.
  return detached;
}

}  // namespace zentavio::universal_sdk
