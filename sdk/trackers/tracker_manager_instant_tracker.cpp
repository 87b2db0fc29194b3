// The tracker manager's instant trackers: creation, release and the one-at-a-time rule.
#include <exception>
#include <iostream>

#include "engine/foundation/logging/logging.h"
#include "sdk/core/computer_vision_service_interface.h"
#include "sdk/core/service_manager.h"
#include "sdk/trackers/image_tracker_internal.h"
#include "sdk/trackers/instant_tracker_internal.h"
#include "sdk/trackers/tracker_manager_internal.h"
#include "sdk/trackers/tracking_module_common.h"

namespace zentavio::sdk {

// Answers for managers that do not override it: the pair holds a null tracker and a failed status,
// nothing is thrown, and neither the observer nor the configure callback is used. Callers must
// therefore check the pair before using the handle.
CreationResult<InstantTracker> TrackerManager::createInstantTracker(
    std::shared_ptr<InstantTrackerObserver> /*observer*/,
    std::function<void(InstantTrackerConfiguration&)> /*configure*/) {
  return {nullptr,
          CallStatus(0, Error(1, "com.zentavio.tracker_manager",
                              "This tracker manager does not create instant trackers", nullptr))};
}

CreationResult<CloudRecognitionService> TrackerManager::createCloudRecognitionService(
    const std::string& /*clientToken*/, const std::string& /*groupId*/,
    const std::string& /*targetCollectionId*/,
    std::function<void(CloudRecognitionServiceConfiguration&)> /*configure*/) {
  return {nullptr, CallStatus(0, Error(1, "com.zentavio.tracker_manager",
                                       "This tracker manager does not create cloud recognition "
                                       "services",
                                       nullptr))};
}

CreationResult<ImageTracker> TrackerManager::createCloudImageTracker(
    std::shared_ptr<CloudRecognitionService> /*service*/,
    std::shared_ptr<ImageTrackerObserver> /*observer*/,
    std::function<void(ImageTrackerConfiguration&)> /*configure*/) {
  return {nullptr, CallStatus(0, Error(1, "com.zentavio.tracker_manager",
                                       "This tracker manager does not create cloud image trackers",
                                       nullptr))};
}

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {
// A snapshot taken without the lock: it can be out of date by the time the caller reads it.
// Decisions based on the count belong under registrationMutex, as in createInstantTracker.
int TrackerManagerInternal::instantTrackerCount() const {
  return shared_->instantTrackers.load();
}

sdk::CreationResult<sdk::InstantTracker> TrackerManagerInternal::createInstantTracker(
    std::shared_ptr<sdk::InstantTrackerObserver> observer,
    std::function<void(sdk::InstantTrackerConfiguration&)> configure) {
  // One step against a release of the last tracker, as for image trackers.
  std::unique_lock registration(shared_->registrationMutex);
  // The count falls only in removeTracker, so a tracker dropped on the updating thread during a
  // pass still counts as 1 until endUpdate, and a replacement created in the same pass gets 1007.
  // The check comes before configure runs, so a call refused here never invokes the callback.
  if (shared_->instantTrackers.load() >= 1) {
    return {nullptr, sdk::CallStatus(0, sdk::Error(1007, kErrorDomain,
                                                   "Creating an additional InstantTracker is not "
                                                   "allowed",
                                                   nullptr))};
  }
  auto configuration = std::make_shared<InstantTrackerConfigurationInternal>();
  if (configure) configure(*configuration);
  // Can only be decided after configure has had its chance to set zovraEnabled. With one bridge
  // registered, a tracker without that flag still passes.
  if (configuration->zovraEnabled && shared_->arBridges.load() > 0) {
    return {nullptr,
            sdk::CallStatus(0, sdk::Error(1010, kErrorDomain,
                                          "Creating a ZOVRA enabled Instant Tracker additionally "
                                          "to a registered AR Bridge is not allowed",
                                          nullptr))};
  }
  // Platform-assisted tracking is not available on this platform: every instant tracker runs
  // on the engine.
  ensureComputerVisionService();
  ensureEnginePlugin();
  auto* tracker =
      new InstantTrackerInternal(kInstantTrackingModuleIdentifier, configuration, observer);
  // On refusal registerTracker has already deleted the tracker when it returns the status. It
  // releases the lock on both outcomes, so nothing below runs under registrationMutex.
  if (auto refused = registerTracker(registration, tracker, shared_->instantTrackers,
                                     [&](ComputerVisionServiceInterface& service) {
                                       return service.addInstantTracker(tracker);
                                     })) {
    return {nullptr, std::move(*refused)};
  }
  // The deleter holds its own reference to the shared state, since the tracker may outlive the
  // manager; releaseHandle reads the ended flag there before it uses the manager pointer.
  std::shared_ptr<Shared> shared = shared_;
  std::shared_ptr<sdk::InstantTracker> handle(
      tracker, [this, shared](InstantTrackerInternal* t) { releaseHandle(this, shared, t); });
  return {std::move(handle), sdk::CallStatus::makeSuccess()};
}

}  // namespace zentavio::universal_sdk
