// The tracker manager's creator of the cloud-recognition client: the client lives in the layer
// above the trackers, so its creator is built with it.
#include <memory>
#include <utility>

#include "sdk/cloud/cloud_recognition_regions.h"
#include "sdk/cloud/cloud_recognition_service_internal.h"
#include "sdk/trackers/tracker_manager_internal.h"

namespace zentavio::universal_sdk {

sdk::CreationResult<sdk::CloudRecognitionService>
TrackerManagerInternal::createCloudRecognitionService(
    const std::string& clientToken, const std::string& groupId,
    const std::string& targetCollectionId,
    std::function<void(sdk::CloudRecognitionServiceConfiguration&)> configure) {
  CloudRecognitionServiceConfigurationInternal configuration;
  if (configure) configure(configuration);
  auto* client = new CloudRecognitionServiceInternal(
      sdk_, clientToken, groupId, targetCollectionId,
      resolveCloudServerAddress(configuration.serverUrl), configuration.getTargetConflictSolver());
  // The application (or a tracker it keeps) may hold the client past the SDK object: released
  // then, it must not reach the SDK's parts.
  std::shared_ptr<sdk::CloudRecognitionService> service(
      client, [shared = shared_](CloudRecognitionServiceInternal* released) {
        std::lock_guard lifetime(shared->lifetimeMutex);
        if (shared->ended) released->forgetSdk();
        delete released;
      });
  return {std::move(service), sdk::CallStatus::makeSuccess()};
}

}  // namespace zentavio::universal_sdk
