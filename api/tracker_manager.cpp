/*
 * Makes the public resources, services and trackers by asking the core manager for the core object
 * and wrapping it. Creation runs under mutex_ and fails with ObjectDisposedError once closing has
 * cleared core_. Trackers get an observer that holds a weak reference to them and the shared
 * silenced_ flag, so one store reaches all observers at once. That flag and closed_ have their own
 * mutex, which lets events be silenced while a creation still holds the other. Instant trackers
 * are also remembered weakly, because close must close them itself.
 */
#include "api/tracker_manager.h"

#include <functional>
#include <memory>
#include <utility>

#include "api/cloud_recognition_service.h"
#include "api/cloud_recognition_service_configuration.h"
#include "api/image_tracker.h"
#include "api/image_tracker_configuration.h"
#include "api/instant_tracker.h"
#include "api/instant_tracker_configuration.h"
#include "api/object_tracker.h"
#include "api/object_tracker_configuration.h"
#include "api/target_collection_resource.h"

namespace zentavio::sdk::api {

using component::makeObject;
using component::Ref;

HResult TrackerManager::CreateTargetCollectionResource(
    StringHandle url, ITargetCollectionResourcePublicNonVirtuals** resource) {
  return get(resource, [&] {
    // Held until the core has answered, so close cannot clear core_ between the check and the
    // call.
    std::lock_guard lock(mutex_);
    if (core_ == nullptr) throw component::ObjectDisposedError();
    auto created = core_->createTargetCollectionResource(component::toStdString(url));
    // If the core refuses, the first part of its answer is null and the caller still gets an
    // object, one without a core resource.
    return Ref<ITargetCollectionResourcePublicNonVirtuals>(
        makeObject<TargetCollectionResource>(std::move(created.first)));
  });
}

HResult TrackerManager::CreateCloudRecognitionService(
    StringHandle clientToken, StringHandle groupId, StringHandle targetCollectionId,
    ICloudRecognitionServiceConfigurationPublicNonVirtuals* configuration,
    ICloudRecognitionServicePublicNonVirtuals** service) {
  return get(service, [&] {
    // Stays empty when the application passes no configuration, and the core is then given an
    // empty function.
    std::function<void(sdk::CloudRecognitionServiceConfiguration&)> configure;
    if (configuration != nullptr) {
      // Only this component's class implements the interface.
      configure = [held = Ref<CloudRecognitionServiceConfiguration>(
                       static_cast<CloudRecognitionServiceConfiguration*>(configuration))](
                      sdk::CloudRecognitionServiceConfiguration& core) { held->applyTo(core); };
    }
    std::lock_guard lock(mutex_);
    if (core_ == nullptr) throw component::ObjectDisposedError();
    auto created = core_->createCloudRecognitionService(
        component::toStdString(clientToken), component::toStdString(groupId),
        component::toStdString(targetCollectionId), std::move(configure));
    return Ref<ICloudRecognitionServicePublicNonVirtuals>(
        makeObject<CloudRecognitionService>(std::move(created.first)));
  });
}

HResult TrackerManager::CreateImageTracker(
    ITargetCollectionResourcePublicNonVirtuals* resource,
    IImageTrackerConfigurationPublicNonVirtuals* configuration,
    IImageTrackerPublicNonVirtuals** tracker) {
  std::shared_ptr<sdk::TargetCollectionResource> coreResource;
  if (resource != nullptr) {
    // The cast relies on the resource being this component's own class. A null resource is passed
    // on as a null core resource and left for the core to judge.
    coreResource = static_cast<TargetCollectionResource*>(resource)->coreResource();
  }
  // The two public entries share one path and fill one source each: this one leaves the cloud
  // service null, the cloud one leaves the resource null.
  return createImageTracker(std::move(coreResource), nullptr, configuration, tracker);
}

HResult TrackerManager::CreateCloudImageTracker(
    ICloudRecognitionServicePublicNonVirtuals* service,
    IImageTrackerConfigurationPublicNonVirtuals* configuration,
    IImageTrackerPublicNonVirtuals** tracker) {
  std::shared_ptr<sdk::CloudRecognitionService> coreService;
  if (service != nullptr) coreService = static_cast<CloudRecognitionService*>(service)->coreService();
  return createImageTracker(nullptr, std::move(coreService), configuration, tracker);
}

HResult TrackerManager::createImageTracker(
    std::shared_ptr<sdk::TargetCollectionResource> coreResource,
    std::shared_ptr<sdk::CloudRecognitionService> cloud,
    IImageTrackerConfigurationPublicNonVirtuals* configuration,
    IImageTrackerPublicNonVirtuals** tracker) {
  return get(tracker, [&] {
    // The public tracker is made before the core one because the observer needs something to refer
    // to. If a later step throws, this reference is the last and the tracker goes away.
    Ref<ImageTracker> created = makeObject<ImageTracker>();
    // The reference is weak so that the observer, which is handed to the core tracker, does not
    // keep the public tracker alive in a circle.
    auto observer =
        std::make_shared<InternalImageTrackerObserver>(weakReferenceTo(created.get()), silenced_);
    std::function<void(sdk::ImageTrackerConfiguration&)> configure;
    if (configuration != nullptr) {
      // Only this component's class implements the interface.
      configure = [held = Ref<ImageTrackerConfiguration>(
                       static_cast<ImageTrackerConfiguration*>(configuration))](
                      sdk::ImageTrackerConfiguration& core) { held->applyTo(core); };
    }
    std::lock_guard lock(mutex_);
    if (core_ == nullptr) throw component::ObjectDisposedError();
    auto [core, status] =
        cloud ? core_->createCloudImageTracker(std::move(cloud), std::move(observer),
                                               std::move(configure))
              : core_->createImageTracker(std::move(coreResource), std::move(observer),
                                          std::move(configure));
    created->setCoreTracker(std::move(core));
    return Ref<IImageTrackerPublicNonVirtuals>(created);
  });
}

HResult TrackerManager::CreateInstantTracker(
    IInstantTrackerConfigurationPublicNonVirtuals* configuration,
    IInstantTrackerPublicNonVirtuals** tracker) {
  return get(tracker, [&] {
    Ref<InstantTracker> created = makeObject<InstantTracker>();
    // Kept in a variable because it is used twice, by the observer and by the list that close
    // walks.
    Ref<component::IWeakReference> weak = weakReferenceTo(created.get());
    auto observer = std::make_shared<InternalInstantTrackerObserver>(weak, silenced_);
    std::function<void(sdk::InstantTrackerConfiguration&)> configure;
    if (configuration != nullptr) {
      // Only this component's class implements the interface.
      configure = [held = Ref<InstantTrackerConfiguration>(
                       static_cast<InstantTrackerConfiguration*>(configuration))](
                      sdk::InstantTrackerConfiguration& core) { held->applyTo(core); };
    }
    std::lock_guard lock(mutex_);
    if (core_ == nullptr) throw component::ObjectDisposedError();
    // Trackers already gone need no closing.
    std::erase_if(instantTrackers_, [](const Ref<component::IWeakReference>& entry) {
      return !resolveInstantTracker(entry.get());
    });
    // Makes room before the core tracker exists, so the push_back below cannot fail for lack of
    // memory and leave a live tracker that close does not know. With three entries of which one is
    // gone, two remain and room for three is reserved.
    instantTrackers_.reserve(instantTrackers_.size() + 1);
    auto [core, status] = core_->createInstantTracker(std::move(observer), std::move(configure));
    created->setCoreTracker(std::move(core));
    instantTrackers_.push_back(std::move(weak));
    return Ref<IInstantTrackerPublicNonVirtuals>(created);
  });
}

HResult TrackerManager::CreateObjectTracker(
    ITargetCollectionResourcePublicNonVirtuals* resource,
    IObjectTrackerConfigurationPublicNonVirtuals* configuration,
    IObjectTrackerPublicNonVirtuals** tracker) {
  return get(tracker, [&] {
    Ref<ObjectTracker> created = makeObject<ObjectTracker>();
    auto observer = std::make_shared<InternalMonoscopingObjectTrackerObserver>(
        weakReferenceTo(created.get()), silenced_);
    std::function<void(sdk::ObjectTrackerConfiguration&)> configure;
    if (configuration != nullptr) {
      // Only this component's class implements the interface.
      configure = [held = Ref<ObjectTrackerConfiguration>(
                       static_cast<ObjectTrackerConfiguration*>(configuration))](
                      sdk::ObjectTrackerConfiguration& core) { held->applyTo(core); };
    }
    // Taken out before the lock, since it needs nothing that mutex_ guards.
    std::shared_ptr<sdk::TargetCollectionResource> coreResource;
    if (resource != nullptr) {
      coreResource = static_cast<TargetCollectionResource*>(resource)->coreResource();
    }
    std::lock_guard lock(mutex_);
    if (core_ == nullptr) throw component::ObjectDisposedError();
    auto [core, status] = core_->createObjectTracker(std::move(coreResource), std::move(observer),
                                                     std::move(configure));
    created->setCoreTracker(std::move(core));
    return Ref<IObjectTrackerPublicNonVirtuals>(created);
  });
}

// Works in three steps: silence events, cut off the core manager, then close the instant trackers.
// A second call finds an empty list and changes nothing.
void TrackerManager::close() {
  {
    // Comes first and under its own mutex, so observers are silenced even while a creation is
    // holding mutex_.
    std::lock_guard silence(silenceMutex_);
    closed_ = true;
    silenced_->store(true);
  }
  std::vector<Ref<component::IWeakReference>> instantTrackers;
  {
    std::lock_guard lock(mutex_);
    core_ = nullptr;
    // The swap empties the member and moves the entries into a local list that can be walked
    // without the lock.
    instantTrackers.swap(instantTrackers_);
  }
  // Outside the lock: closing releases the core trackers while the core manager still exists.
  for (const auto& weak : instantTrackers) {
    // The resolved reference keeps the tracker alive while it is closed; one that is already gone
    // resolves to null and is skipped.
    if (Ref<InstantTracker> tracker = resolveInstantTracker(weak.get())) tracker->closeWithSdk();
  }
}

// Does not wait for a creation in progress on mutex_. On false the core pointer is still set, but
// events are already silenced for good, because closed_ stays true.
bool TrackerManager::tryClose() {
  {
    std::lock_guard silence(silenceMutex_);
    closed_ = true;
    silenced_->store(true);
  }
  // Another thread may be inside a core call with this mutex held, and waiting for it is what this
  // method avoids.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  core_ = nullptr;
  return true;
}

// A pause that can be undone: it sets the flag but leaves closed_ alone, which is the difference
// from closing.
void TrackerManager::holdEvents() {
  std::lock_guard silence(silenceMutex_);
  silenced_->store(true);
}

void TrackerManager::releaseEvents() {
  std::lock_guard silence(silenceMutex_);
  // After hold, close and release in that order the flag stays true, since events must not start
  // again on a closed manager. The shared mutex keeps a close from slipping between this check and
  // the store.
  if (!closed_) silenced_->store(false);
}

}  // namespace zentavio::sdk::api
