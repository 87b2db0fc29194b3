#include "sdk/runtime/universal_sdk_service_manager_worker.h"

#include "sdk/core/camera_service.h"
#include "sdk/core/sdk_interface.h"
#include "sdk/core/service_names.h"

namespace zentavio::universal_sdk {

Service* UniversalSDKServiceManagerWorker::createService(const std::string& name,
                                                         ServiceManager& owner) {
  if (sdk_ == nullptr) return nullptr;
  if (name == kCameraServiceName) {
    return new CameraService(&owner, &sdk_->getPluginManager(), sdk_->getCameraInterface());
  }
  return nullptr;
}

}  // namespace zentavio::universal_sdk
