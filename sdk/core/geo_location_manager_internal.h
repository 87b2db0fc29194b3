#pragma once

namespace zentavio::sdk {

// Switches the delivery of device-orientation readings on and off.
class GeoLocationManager {
 public:
  virtual ~GeoLocationManager() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

class ServiceManager;

// The SDK object's geo-location manager: start registers the "device_motion" service when it
// is missing and acquires its orientation sensor (started at once); stop releases the sensor
// and unregisters the service, which its observers may veto. Application's thread.
class GeoLocationManagerInternal : public sdk::GeoLocationManager {
 public:
  // The service manager is not owned and outlives the manager.
  explicit GeoLocationManagerInternal(ServiceManager* serviceManager)
      : serviceManager_(serviceManager) {}

  void start() override;
  void stop() override;

 private:
  ServiceManager* serviceManager_;
};

}  // namespace zentavio::universal_sdk
