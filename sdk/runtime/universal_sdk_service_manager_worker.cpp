/*
 * Turns a service name into a newly allocated service by exact comparison, passing each one its
 * owner and whatever parts of the SDK object it needs. A null result means no service exists for
 * that name.
 */
#include "sdk/runtime/universal_sdk_service_manager_worker.h"

#include "sdk/core/camera_service.h"
#include "sdk/core/device_motion_service.h"
#include "sdk/core/scheduling_service.h"
#include "sdk/core/sdk_interface.h"
#include "sdk/core/service_names.h"
#include "sdk/runtime/computer_vision_service.h"

namespace zentavio::universal_sdk {

Service* UniversalSDKServiceManagerWorker::createService(const std::string& name,
                                                         ServiceManager& owner) {
  // Checked first because the camera, computer-vision and device-motion branches dereference the
  // pointer; without an SDK object even "scheduling" gives null.
  if (sdk_ == nullptr) return nullptr;
  if (name == kCameraServiceName) {
    return new CameraService(&owner, &sdk_->getPluginManager(), sdk_->getCameraInterface());
  }
  if (name == kComputerVisionServiceName) return new ComputerVisionService(&owner, *sdk_);
  if (name == kDeviceMotionServiceName) {
    return new DeviceMotionService(&owner, &sdk_->getPluginManager(),
                                   sdk_->getDeviceMotionInterface());
  }
  if (name == kSchedulingServiceName) return new SchedulingService(&owner);
  return nullptr;
}

}  // namespace zentavio::universal_sdk
