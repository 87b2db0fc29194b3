// The tracker manager's object trackers: creation over an object-target resource and the
// manager's default refusal.
#include <optional>

#include "sdk/core/computer_vision_service_interface.h"
#include "sdk/core/service_manager.h"
#include "sdk/trackers/object_tracker_internal.h"
#include "sdk/trackers/target_collection_resource_internal.h"
#include "sdk/trackers/tracker_manager_internal.h"

namespace zentavio::sdk {

// Ignores its arguments, so `configure` is not called. The caller gets a null tracker with error
// code 1 and must look at the status before using the tracker.
CreationResult<ObjectTracker> TrackerManager::createObjectTracker(
    std::shared_ptr<TargetCollectionResource> /*resource*/,
    std::shared_ptr<ObjectTrackerObserver> /*observer*/,
    std::function<void(ObjectTrackerConfiguration&)> /*configure*/) {
  return {nullptr,
          CallStatus(0, Error(1, "com.zentavio.tracker_manager",
                              "This tracker manager does not create object trackers", nullptr))};
}

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {
// Reads the counter without taking the registration mutex, so the number may be out of date as
// soon as another thread creates or releases a tracker.
int TrackerManagerInternal::objectTrackerCount() const { return shared_->objectTrackers.load(); }

sdk::CreationResult<sdk::ObjectTracker> TrackerManagerInternal::createObjectTracker(
    std::shared_ptr<sdk::TargetCollectionResource> resource,
    std::shared_ptr<sdk::ObjectTrackerObserver> observer,
    std::function<void(sdk::ObjectTrackerConfiguration&)> configure) {
  auto configuration = std::make_shared<ObjectTrackerConfigurationInternal>();
  // An empty callable leaves the default configuration. The callback runs before the mutex is
  // taken, so slow caller code does not hold up other registrations.
  if (configure) configure(*configuration);
  // Check-register-count is one step against a release of the last tracker, as for image
  // trackers.
  std::unique_lock registration(shared_->registrationMutex);
  ensureComputerVisionService();
  ensureEnginePlugin();
  // Gives null for a null resource and also for one of another class; the tracker is constructed
  // with that null either way.
  auto internalResource = std::dynamic_pointer_cast<TargetCollectionResourceInternal>(resource);
  auto* tracker = new ObjectTrackerInternal(internalResource, configuration, std::move(observer));

  // A filled result is the refusal and is passed on as the status beside a null tracker; an empty
  // one means the tracker is registered.
  if (auto refused = registerTracker(registration, tracker, shared_->objectTrackers,
                                     [&](ComputerVisionServiceInterface& service) {
                                       return service.addObjectTracker(tracker);
                                     })) {
    return {nullptr, std::move(*refused)};
  }
  std::shared_ptr<Shared> shared = shared_;
  // Created only after registration succeeded, so releaseHandle runs for registered trackers only.
  // The deleter owns a reference to the shared state, which therefore survives until the last
  // handle is gone, even past the manager; the captured `this` keeps nothing alive.
  std::shared_ptr<sdk::ObjectTracker> handle(
      tracker, [this, shared](ObjectTrackerInternal* t) { releaseHandle(this, shared, t); });
  return {std::move(handle), sdk::CallStatus::makeSuccess()};
}

}  // namespace zentavio::universal_sdk
