#pragma once

#include <memory>
#include <mutex>

#include "common/observer_manager.h"
#include "sdk/core/plugin_manager.h"
#include "sdk/core/sensor_event.h"
#include "sdk/core/service.h"
#include "sdk/core/universal_device_motion_interface.h"

namespace zentavio::universal_sdk {

class PluginManagerInternal;

// Hears every device-motion event of the service, on the thread that produced it (the
// platform's sensor thread, or a plugin's own).
class DeviceMotionServiceObserver {
 public:
  virtual ~DeviceMotionServiceObserver() = default;
  virtual void willStartObserving() {}
  virtual void didStopObserving() {}
  virtual void rotationEventAvailable(const sdk::DeviceRotationEvent& event) = 0;
  virtual void orientationEventAvailable(const sdk::DeviceOrientationEvent& event) = 0;
};

// The service "device_motion": components acquire and release a sensor kind (rotation,
// orientation) through it; it runs the acquired platform sensors while it is enabled and passes
// every event to its observers. While a plugin with a device-motion input module is registered
// the platform sensors are stopped and the plugin's module feeds the observers instead.
//
// Threads: serviceMutex_ guards the six flags and is held across the sensor calls, which come
// from application threads (acquire, release), the SDK's start and stop (enable, disable) and
// plugin registration. Events do not take it: they go through the observer list's own
// recursive mutex. Start and stop results are ignored; the flags change before the platform
// answers.
class DeviceMotionService : public Service,
                            public common_code::ObserverManager<DeviceMotionServiceObserver>,
                            public sdk::PluginManagerObserver {
 public:
  using MotionObservers = common_code::ObserverManager<DeviceMotionServiceObserver>;

  // The plugin manager (may be null in tests) is not owned and outlives the service.
  DeviceMotionService(ServiceManager* owner, PluginManagerInternal* pluginManager,
                      std::shared_ptr<UniversalDeviceMotionInterface> deviceMotionInterface);
  // Leaves the plugin manager, then releases both kinds.
  ~DeviceMotionService() override;

  void addObserver(DeviceMotionServiceObserver* observer) { MotionObservers::addObserver(observer); }
  void removeObserver(DeviceMotionServiceObserver* observer) {
    MotionObservers::removeObserver(observer);
  }

  // Sets the kind up once; starts it at once when startNow is true and it is not running,
  // whatever the service's own state.
  void acquireRotationSensor(bool startNow);
  // Stops and tears the kind down; doEnable does not start it again until the next acquire.
  void releaseRotationSensor();
  void acquireOrientationSensor(bool startNow);
  void releaseOrientationSensor();

  void notifyRotationEvent(const sdk::DeviceRotationEvent& event);
  void notifyOrientationEvent(const sdk::DeviceOrientationEvent& event);

  bool isRotationInUse() const;
  bool isRotationRunning() const;
  bool isRotationSuspended() const;
  bool isOrientationInUse() const;
  bool isOrientationRunning() const;

  // PluginManagerObserver: a plugin with a device-motion input module feeds the observers and
  // stops the platform sensors until it goes.
  void pluginAdded(sdk::Plugin& plugin) override;
  void pluginRemoved(sdk::Plugin& plugin) override;
  void pluginEnabled(sdk::Plugin& /*plugin*/) override {}
  void pluginDisabled(sdk::Plugin& /*plugin*/) override {}

 protected:
  void doSetup() override;
  void onSetupCompleted() override {}
  bool doEnable() override;
  bool doDisable() override;

 private:
  struct SensorKind {
    bool inUse = false;
    bool running = false;
    bool suspended = false;
  };
  // serviceMutex_ held.
  void startLocked(SensorKind& kind, bool rotation);
  void stopLocked(SensorKind& kind, bool rotation);
  void releaseLocked(SensorKind& kind, bool rotation);

  PluginManagerInternal* pluginManager_;  // not owned
  std::shared_ptr<UniversalDeviceMotionInterface> deviceMotionInterface_;
  mutable std::recursive_mutex serviceMutex_;  // guards the two kinds and the sensor calls
  SensorKind rotation_;
  SensorKind orientation_;
};

}  // namespace zentavio::universal_sdk
