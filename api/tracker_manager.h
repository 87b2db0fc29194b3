#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "api/component/runtime_object.h"
#include "api/cloud_recognition_interface.h"
#include "api/image_tracking_interface.h"
#include "api/instant_tracking_interface.h"
#include "api/object_tracking_interface.h"
#include "sdk/trackers/tracker_manager_internal.h"

namespace zentavio::sdk::api {

// The application's factory of target-collection resources, cloud-recognition clients and
// image, instant and object trackers over the core tracker manager, which the core SDK object
// owns. The SDK object closes this one before the core manager goes; members then fail with
// RO_E_CLOSED. It keeps nothing of what it creates but weak references to its instant trackers,
// which have no Close of their own and are closed with it; core errors are dropped (a refused
// tracker has no core object).
class TrackerManager final
    : public component::RuntimeClass<TrackerManager, ITrackerManagerPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kTrackerManagerClassName;

  explicit TrackerManager(sdk::TrackerManager* core) : core_(core) {}

  HResult CreateTargetCollectionResource(
      StringHandle url, ITargetCollectionResourcePublicNonVirtuals** resource) override;
  HResult CreateCloudRecognitionService(
      StringHandle clientToken, StringHandle groupId, StringHandle targetCollectionId,
      ICloudRecognitionServiceConfigurationPublicNonVirtuals* configuration,
      ICloudRecognitionServicePublicNonVirtuals** service) override;
  HResult CreateImageTracker(ITargetCollectionResourcePublicNonVirtuals* resource,
                             IImageTrackerConfigurationPublicNonVirtuals* configuration,
                             IImageTrackerPublicNonVirtuals** tracker) override;
  HResult CreateCloudImageTracker(ICloudRecognitionServicePublicNonVirtuals* service,
                                  IImageTrackerConfigurationPublicNonVirtuals* configuration,
                                  IImageTrackerPublicNonVirtuals** tracker) override;
  HResult CreateInstantTracker(IInstantTrackerConfigurationPublicNonVirtuals* configuration,
                               IInstantTrackerPublicNonVirtuals** tracker) override;
  HResult CreateObjectTracker(ITargetCollectionResourcePublicNonVirtuals* resource,
                              IObjectTrackerConfigurationPublicNonVirtuals* configuration,
                              IObjectTrackerPublicNonVirtuals** tracker) override;

  // Waits for a member in progress; afterwards the core manager is never reached, the trackers
  // made here raise no more events and the instant trackers answer RO_E_CLOSED.
  void close();
  // On a frame's tick, where a call in progress may wait for the core's locks: stops the
  // trackers' events at once and drops the core unless a call holds it (false: close later).
  bool tryClose();
  // A stop made on a frame's tick: the trackers raise nothing from holdEvents until
  // releaseEvents (which leaves a closed manager silent).
  void holdEvents();
  void releaseEvents();

 private:
  // An image tracker over a resource or a cloud client (exactly one given).
  HResult createImageTracker(std::shared_ptr<sdk::TargetCollectionResource> resource,
                             std::shared_ptr<sdk::CloudRecognitionService> cloud,
                             IImageTrackerConfigurationPublicNonVirtuals* configuration,
                             IImageTrackerPublicNonVirtuals** tracker);

  // Read by the trackers' observers: set while events are held and once closed.
  const std::shared_ptr<std::atomic<bool>> silenced_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex silenceMutex_;  // orders the writes of silenced_ and closed_
  bool closed_ = false;      // guarded by silenceMutex_
  std::mutex mutex_;         // guards core_ and instantTrackers_, held across core calls
  sdk::TrackerManager* core_;
  std::vector<component::Ref<component::IWeakReference>> instantTrackers_;
};

class TrackerManagerActivationFactory final
    : public component::ActivationFactory<TrackerManagerActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__TrackerManagerActivationFactory";
};

}  // namespace zentavio::sdk::api
