/*
 * Turns geo-location on and off through one named service, which is registered on demand and whose
 * orientation sensor is held between start and stop.
 */
#include "sdk/core/geo_location_manager_internal.h"

#include "sdk/core/device_motion_service.h"
#include "sdk/core/service_manager.h"
#include "sdk/core/service_names.h"

namespace zentavio::universal_sdk {

void GeoLocationManagerInternal::start() {
  // A service that is already registered is reused; a repeated start skips registration but still
  // acquires the sensor again.
  if (!serviceManager_->hasService(kDeviceMotionServiceName)) {
    serviceManager_->registerService(kDeviceMotionServiceName);
  }
  serviceManager_->performOnDeviceMotionService(
      kDeviceMotionServiceName,
      [](DeviceMotionService& service) { service.acquireOrientationSensor(true); });
}

void GeoLocationManagerInternal::stop() {
  serviceManager_->performOnDeviceMotionService(
      kDeviceMotionServiceName,
      [](DeviceMotionService& service) { service.releaseOrientationSensor(); });
  if (serviceManager_->hasService(kDeviceMotionServiceName)) {
    serviceManager_->unregisterService(kDeviceMotionServiceName);
  }
}

}  // namespace zentavio::universal_sdk
